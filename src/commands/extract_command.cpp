// The extract (x, e), print (p) and test (t) commands.
//
// Here are the rules alone; the decode pool decodes.  Each selected member goes through
// extract_one, which builds the output path and decides, in archive order, what the member
// becomes (a file, standard output, a test, nothing: the names, the questions before an
// overwrite, the directories, the temporary file).  It hands the member to the pool, which
// decodes it at once or, with several threads (KIV_THREADS), on a worker; either way the pool
// hands it back to finish_member in its turn, which puts the file in place and checks the CRC.
// So the output, the messages and the tree are those of one thread.  The member reader moves
// past what each member left of its data (on standard input by reading it).
//
// No path is handed to the system whole: the target directory (TargetDirectory) opens each
// member's directories one at a time without following a link, and every file is made, named,
// stamped and given its owner relative to its directory's descriptor or through its own.  A
// member whose path meets a link is refused.  The archive's own links are made last, after
// every other member and before the directories get their times, so that none of its members
// can be written through one of them.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/file.h"
#include "base/settings.h"
#include "base/text.h"
#include "codecs/methods.h"
#include "commands/commands.h"
#include "commands/extract_mode.h"
#include "format/header.h"
#include "base/shown_name.h"
#include "pipeline/decode_pool.h"
#include "stream/indicator.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/inquire.h"
#include "services/member_reader.h"
#include "services/target_directory.h"
#include "services/tempfile.h"

namespace kiv {
namespace {

constexpr std::size_t OUTPUT_PATH = 260;

// Access and modification time alike, in whole seconds: what a member's time stamp gives a file.
std::array<timespec, 2> stamp_times(std::int64_t stamp) {
    const timespec t{static_cast<std::time_t>(stamp), 0};
    return {t, t};
}

// The interrupt handler stands for the span of one member's writing, and for as long as files of
// members decoded on other threads are in flight; the default handling comes back also when a
// fatal error unwinds through the decode.
class ExtractingFile {
public:
    ExtractingFile() { CleanupRegistry::install_interrupt_handler(); }
    ~ExtractingFile() {
        if (!cleanup_registry().remove_extracting_file_when_interrupt) CleanupRegistry::default_interrupts();
    }
    ExtractingFile(const ExtractingFile&) = delete;
    ExtractingFile& operator=(const ExtractingFile&) = delete;
};

// Whether the member carries the UNIX fields (mode, owner) that extraction restores.
bool is_unix_member(const MemberHeader& header) {
    return (header.os_id == 'U' || header.os_id == 'K' || header.os_id == 'X') && header.has_unix_mode;
}

// Whether the name can neither climb out of the extraction directory nor start at the root.
bool is_safe_name(const char* name) { return name[0] != '/' && !has_parent_component(name); }

// The member name (a link's own name) after the directory rules (ignore_directory, a leading
// "/", OS-9 device).
const char* output_name(const char* name, const MemberHeader& header, bool ignore_directory) {
    if (ignore_directory) {
        if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
        return name;
    }
    if (name[0] == '/') {
        ++name;
        if (header.os_id == 'K' || header.os_id == 'X') {
            const char* slash = std::strchr(name, '/');
            name = (slash && slash[1]) ? slash + 1 : ".";
        }
    }
    return name;
}

// The user and group a member's file is given: those stored, in a run by root; else none (the
// file stays the extracting user's).
struct Owner {
    bool restored = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The stdio buffer of a file being extracted (the size stdio itself gives most file systems).
constexpr std::size_t WRITE_BUFFER = 4096;

// A member's bytes go into a temporary file beside its output path, which takes the path's name
// only once it is whole: until then whatever stood at the path stays, and a failure, a fatal
// error unwinding through the decode, or an interrupt removes the temporary file alone.
//
// Where the file system allows it the temporary file has no name while it is written: a process
// killed outright leaves nothing of it.  The reading thread prepares it (its directory, its
// clean-up entry); the thread that decodes the member makes, writes and stamps it.  Only in
// commit, on the reading thread, does it get a name: the path's own where nothing stands there,
// else a fresh "kvXXXXXX" right before the rename, so that at most one such name exists at a
// time.  Elsewhere it is a named file from the start.  The clean-up entry holds the name either
// way (for an unnamed file the one it is to get), and is marked linked once a file bears it.
class PendingFile final : public DecodeTarget {
public:
    // unnamed: the run's unnamed files; owner, mode and stamp: the ids, permission bits and time
    // the finished file is given.
    PendingFile(UnnamedFiles& unnamed, Owner owner, mode_t mode, std::int64_t stamp)
        : unnamed_(unnamed), owner_(owner), mode_(mode), stamp_(stamp) {}
    ~PendingFile() override { discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Takes path's directory as the caller found it (place), or makes it where it was not
    // found, and reserves the temporary file's clean-up entry there;
    // the file itself is made by make(), on the thread that decodes the member.  vacant: nothing
    // stands at path, so that the finished file can take the name without a rename.  Failures
    // are reported to run.
    bool prepare(RunContext& run, TargetDirectory& target, const ParentDirectory& place, const char* path, bool vacant,
                 bool verbose, std::FILE* out) {
        vacant_ = vacant;
        if (place.result == ParentDirectory::found && reserve(place, path)) return true;
        errno = 0;
        const ParentDirectory parent = target.make_parent(run, path, verbose, out);
        if (parent.result == ParentDirectory::found && reserve(parent, path)) return true;
        if (parent.result != ParentDirectory::link) run.error("Cannot extract", path);
        errno = 0;
        return false;
    }

    // An unnamed file where the directory allows one; on the reading thread, else a unique name
    // in the path's directory, created exclusively, never through a link.  Readable by its owner
    // alone until it is finished.  A worker makes unnamed files only (a named one is the
    // clean-up entry's to remove, which is the reading thread's to change).
    Made make(RunContext& run, const char* path, bool on_worker) override {
        if (fp_) return Made::ready;
        const int saved = errno;
        int fd = unnamed_.open(parent_->get());
        if (fd < 0 && on_worker) {
            errno = saved;
            return Made::elsewhere;
        }
        if (fd < 0) {
            const InterruptsDeferred held;
            char* const name = cleanup_registry().extracting_temporary_names[entry_];
            fd = create_named(parent_->get(), name + base_at_, name + std::strlen(name) - TEMPORARY_LETTERS);
            if (fd < 0) {
                run.error("Cannot extract", path);
                errno = 0;
                return Made::failed;
            }
            // The handler removes a file under the entry's name only once one exists.
            named_ = true;
            cleanup_registry().extracting_temporary_linked[entry_] = 1;
        }
        fp_.reset(::fdopen(fd, "wb"));
        if (!fp_) {
            ::close(fd);
            if (named_) {
                const InterruptsDeferred held;
                ::unlinkat(parent_->get(), temporary_base(), 0);
                named_ = false;
                cleanup_registry().extracting_temporary_linked[entry_] = 0;
            }
            if (on_worker) return Made::elsewhere;
            run.error("Cannot extract", path);
            errno = 0;
            return Made::failed;
        }
        // A buffer of our own: stdio would ask the file's status to size one.
        buffer_ = std::make_unique<char[]>(WRITE_BUFFER);
        std::setvbuf(fp_.get(), buffer_.get(), _IOFBF, WRITE_BUFFER);
        errno = saved;  // a refused unnamed file is no failure of the member's
        return Made::ready;
    }

    std::FILE* stream() const override { return fp_.get(); }

    // Flushes and closes the file (a failure ends run, naming its writing_name), after giving it
    // its permission bits and time stamp; those two are not reported when they fail.  An unnamed
    // file stays open: commit names it by its descriptor, then closes it (no second descriptor,
    // so that a run on one thread needs no more of them than with named files).
    void finish(RunContext& run) override {
        errno = 0;
        if (std::fflush(fp_.get()) != 0 || std::ferror(fp_.get())) {
            if (errno == 0) errno = EIO;
            run.write_error();
        }
        const int fd = ::fileno(fp_.get());
        give_owner_and_mode(fd);
        give_time(fd);
        if (named_ && std::fclose(fp_.release()) != 0) run.write_error();
        errno = 0;
    }

    // Moves the finished file to path; false (the file removed) when naming it or the rename
    // fails.  An unnamed file whose close fails ends the run as a failed close in finish does.
    bool commit(RunContext& run, const char* path) override {
        const InterruptsDeferred held;
        if (!named_ && vacant_ && unnamed_.link(::fileno(fp_.get()), parent_->get(), base_.c_str())) {
            // Nothing stood at the path: the file takes its name at once, and no rename is needed.
            const bool closed = std::fclose(fp_.release()) == 0;
            if (!closed) {
                const int reason = errno;
                ::unlinkat(parent_->get(), base_.c_str(), 0);
                discard();
                errno = reason;
                run.fatal_error(path);
            }
            release_entry();
            return true;
        }
        if (!named_) {
            const bool linked = give_name();
            int reason = errno;
            const bool closed = std::fclose(fp_.release()) == 0;
            if (linked && !closed) {
                reason = errno;
                discard();
                errno = reason;
                run.fatal_error(path);
            }
            if (!linked) {
                discard();
                errno = reason;
                return false;
            }
        }
        if (rename_at(parent_->get(), temporary_base(), parent_->get(), base_.c_str()) != 0) {
            const int reason = errno;
            discard();
            errno = reason;
            return false;
        }
        release_entry();
        return true;
    }

    void discard() {
        if (entry_ < 0 && !fp_) return;
        const InterruptsDeferred held;
        fp_.reset();
        if (named_) ::unlinkat(parent_->get(), temporary_base(), 0);
        if (entry_ >= 0) release_entry();
    }

private:

    // The clean-up entry, holding the whole path of the name the file is to bear (for the
    // interrupt handler, which names it and, once a file bears it, removes it).
    bool reserve(const ParentDirectory& parent, const char* path) {
        const char* slash = std::strrchr(path, '/');
        const std::size_t dir = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
        if (dir + sizeof TEMPORARY_PATTERN > NAME_BUFFER) return false;
        const InterruptsDeferred held;
        entry_ = free_entry();
        if (entry_ < 0) return false;  // callers keep fewer files in flight than there are entries
        char* const name = cleanup_registry().extracting_temporary_names[entry_];
        std::memcpy(name, path, dir);
        std::memcpy(name + dir, TEMPORARY_PATTERN, sizeof TEMPORARY_PATTERN);
        fill_unique_letters(name + dir + sizeof TEMPORARY_PATTERN - 1 - TEMPORARY_LETTERS);
        cleanup_registry().extracting_temporary_linked[entry_] = 0;
        parent_ = parent.dir;
        base_ = parent.base;
        base_at_ = dir;
        if (static_cast<std::size_t>(entry_) >= static_cast<std::size_t>(cleanup_registry().extracting_temporary_count))
            cleanup_registry().extracting_temporary_count = entry_ + 1;
        cleanup_registry().remove_extracting_file_when_interrupt = 1;
        return true;
    }

    // A file created exclusively under a fresh name "kvXXXXXX" (base, with the letters at
    // `letters`) in the directory open as dir.
    static int create_named(int dir, const char* base, char* letters) {
        return under_fresh_name(
            letters, [&] { return ::openat(dir, base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
    }

    // With signals held: the unnamed file takes the entry's name, or another fresh one where a
    // file stands under it.  Where no name can be given to it, its bytes go to a named file.
    bool give_name() {
        char* const name = cleanup_registry().extracting_temporary_names[entry_];
        char* const letters = name + std::strlen(name) - TEMPORARY_LETTERS;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (attempt > 0) fill_unique_letters(letters);
            if (unnamed_.link(::fileno(fp_.get()), parent_->get(), name + base_at_)) {
                named_ = true;
                cleanup_registry().extracting_temporary_linked[entry_] = 1;
                return true;
            }
            if (errno != EEXIST) break;
        }
        return copy_to_named_file(letters);
    }

    // The bytes of the unnamed file copied into a file created under a unique name, with the
    // same permission bits and time.
    bool copy_to_named_file(char* letters) {
        const int fd = create_named(parent_->get(), temporary_base(), letters);
        if (fd < 0) return false;
        named_ = true;
        cleanup_registry().extracting_temporary_linked[entry_] = 1;
        std::vector<char> buffer(1 << 16);
        bool copied = true;
        for (off_t at = 0; copied;) {
            const ssize_t got = ::pread(::fileno(fp_.get()), buffer.data(), buffer.size(), at);
            if (got <= 0) {
                copied = got == 0;
                break;
            }
            at += got;
            copied = write_all(fd, buffer.data(), static_cast<std::size_t>(got));
        }
        if (copied) {
            give_owner_and_mode(fd);
            give_time(fd);
        }
        const int reason = errno;
        const bool closed = ::close(fd) == 0;
        if (copied) return closed;
        errno = reason;
        return false;
    }

    static bool write_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t put = ::write(fd, data, size);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }

    // The owner first: a change of owner takes the set-id bits away, and the mode has none.
    void give_owner_and_mode(int fd) const {
        if (owner_.restored) ::fchown(fd, owner_.uid, owner_.gid);
        ::fchmod(fd, mode_);
    }

    void give_time(int fd) const { ::futimens(fd, stamp_times(stamp_).data()); }

    static int free_entry() {
        for (std::size_t i = 0; i < CleanupRegistry::EXTRACTING_FILES; ++i)
            if (cleanup_registry().extracting_temporary_names[i][0] == '\0') return static_cast<int>(i);
        return -1;
    }
    const char* temporary_base() const { return cleanup_registry().extracting_temporary_names[entry_] + base_at_; }
    // With signals held: the entry is free again, and the handler has nothing to do once no
    // entry names a file.
    void release_entry() {
        cleanup_registry().extracting_temporary_names[entry_][0] = '\0';
        cleanup_registry().extracting_temporary_linked[entry_] = 0;
        entry_ = -1;
        named_ = false;
        std::size_t count = static_cast<std::size_t>(cleanup_registry().extracting_temporary_count);
        while (count > 0 && cleanup_registry().extracting_temporary_names[count - 1][0] == '\0') --count;
        cleanup_registry().extracting_temporary_count = static_cast<std::sig_atomic_t>(count);
        if (count == 0) cleanup_registry().remove_extracting_file_when_interrupt = 0;
    }

    UnnamedFiles& unnamed_;
    std::unique_ptr<char[]> buffer_;  // fp_'s: freed after it is closed
    File fp_;
    std::shared_ptr<const Descriptor> parent_;  // the directory of the file and its path
    std::string base_;                          // the name it is to take there
    std::size_t base_at_ = 0;                   // where the temporary name's base begins in the entry
    int entry_ = -1;      // the clean-up entry, held from the creation on
    bool named_ = false;  // a file of ours bears the entry's name
    bool vacant_ = false;  // nothing stood at the path when the member was prepared
    const Owner owner_;
    const mode_t mode_;
    const std::int64_t stamp_;
};

bool is_directory(const ParentDirectory& place) {
    struct stat st;
    return place.status(st) && S_ISDIR(st.st_mode);
}

// After the answer All: a file or link cannot take a directory's place.
bool refused_for_directory(RunContext& run, const ParentDirectory& place, const char* path) {
    if (!is_directory(place)) return false;
    errno = EISDIR;
    run.error("Cannot extract", path);
    errno = 0;
    return true;
}

// The key of the place a path names: the path without empty and "." components (unlike
// plain_path, a leading "/" goes too and no path becomes "."), so two members name the same
// place when their keys are equal (no component of either is a link, see settle_path).
std::string place_key(const char* path) {
    std::string plain;
    for (const char* p = path; *p;) {
        const char* end = std::strchr(p, '/');
        const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len > 0 && !(len == 1 && p[0] == '.')) {
            if (!plain.empty()) plain += '/';
            plain.append(p, len);
        }
        if (!end) break;
        p = end + 1;
    }
    return plain;
}

// Skips a directory member whose name is the extraction directory itself (".", "./", "/"): its
// mode and time are not the archive's to give.
bool names_the_target(RunContext& run, const char* name, const MemberHeader& header) {
    if (!place_key(name).empty()) return false;
    errno = 0;
    run.warning("Directory member names the target directory, skipped", header.member_name);
    return true;
}

// Refuses a member whose path meets a symbolic link.
bool refused_for_link(RunContext& run, const ParentDirectory& place, const char* path) {
    if (place.result != ParentDirectory::link) return false;
    report_link_in_path(run, path);
    return true;
}

mode_t read_umask() {
    const mode_t bits = ::umask(0);
    ::umask(bits);
    return bits;
}

// One run of x, e, p or t: the extraction rules.  The pool decodes each member the rules let
// through and hands it back for its closing step (finish_member) in its turn.
class ExtractRun final : private DecodeSteps {
public:
    ExtractRun(RunContext& run, const RunSettings& settings)
        : interrupts_(),
          run_(run),
          settings_(settings),
          archive_{settings.archive_name},
          force_(settings.force),
          indicator_(run, stdout, indicator_quiet(settings), settings.quiet_mode),
          decoder_(run, indicator_, TextOptions{settings.text_mode, settings.euc_mode}, settings.verify_mode),
          uid_(::geteuid()),
          umask_(read_umask()),
          target_(settings.extract_directory ? settings.extract_directory->size() + 1 : 0),
          pool_(run, settings, decoder_, indicator_, *this) {}

    void run();

private:
    bool inquire_extract(const char* path, const ParentDirectory& place, bool link_member);
    bool kept_after_skip(const ParentDirectory& place, const MemberHeader& header) const;
    bool may_replace(const char* path, const ParentDirectory& place, const MemberHeader& header,
                     bool link_member = false);
    void decode_to_stdout(std::FILE* afp, const MemberHeader& header, int method, std::int64_t& taken);
    void decode_to_file(std::FILE* afp, const MemberHeader& header, int method, std::int64_t& taken);
    void finish_member(DecodeJob& job, std::uint16_t crc) override;
    std::int64_t extract_one(std::FILE* afp, const MemberHeader& header);
    bool is_the_archive(const ParentDirectory& place) const;
    ParentDirectory place_of(const char* path);
    mode_t file_mode(const MemberHeader& header) const;
    Owner owner_of(const MemberHeader& header) const;
    void adjust_info(const char* path, const MemberHeader& header, bool made = false);
    void adjust_directories();
    void make_links();
    void make_link(const char* path, const std::string& target, const MemberHeader& header);
    void settle_path();
    std::FILE* out() { return pool_.out(); }

    // First: the handler stays set until every file of the run is gone.
    const InterruptsForRun interrupts_;
    RunContext& run_;
    const RunSettings& settings_;
    OldArchive archive_;
    // Raised by the answer All: no more questions, every existing file is replaced.
    bool force_;
    // Set by the answer Skip: no more questions, and only newer members replace existing files.
    int skip_flg_ = 0;
    // The output path of the member in hand; a fatal write error names it through
    // the run's writing_name.
    char extract_path_[OUTPUT_PATH] = {};
    Indicator indicator_;
    MemberDecoder decoder_;
    const uid_t uid_;
    const mode_t umask_;
    // The archive as a file on disk, which no member may replace.
    bool archive_on_disk_ = false;
    dev_t archive_dev_ = 0;
    ino_t archive_ino_ = 0;
    TargetDirectory target_;
    // Directories extracted: their time and mode are given after the last member, since writing
    // their contents would change the time, and a mode without write permission would stop it.
    struct Directory {
        std::string path;
        MemberHeader header;
    };
    std::vector<Directory> directories_;
    // Links to make once every other member is in place: their output paths and targets.
    struct Link {
        std::string path;
        std::string target;
        MemberHeader header;
    };
    std::vector<Link> links_;
    UnnamedFiles unnamed_;  // before the pool, whose members in flight use it
    DecodePool pool_;
};

// Whether the place holds the archive being read (also under another name for the same file).
bool ExtractRun::is_the_archive(const ParentDirectory& place) const {
    struct stat st;
    return archive_on_disk_ && place.status(st) && st.st_dev == archive_dev_ && st.st_ino == archive_ino_;
}

// Where the entry that path names stands: a directory's path ("dir/") names the directory.
ParentDirectory ExtractRun::place_of(const char* path) {
    std::string entry(path);
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    return target_.find_parent(entry.c_str());
}

// The permission bits of an extracted file: a UNIX member's own, else those of a new file.
mode_t ExtractRun::file_mode(const MemberHeader& header) const {
    return is_unix_member(header) ? extracted_mode(header.unix_mode, uid_, umask_) : created_mode(umask_);
}

// Owners are restored by root alone, as only root can give a file away.
Owner ExtractRun::owner_of(const MemberHeader& header) const {
    return {uid_ == 0 && is_unix_member(header), header.unix_uid, header.unix_gid};
}

// The closing step for what is not written through a PendingFile (directories and members of
// no known kind): the time stamp and, from a UNIX member, the permission bits and, for what the
// run made (a directory), the owner.
void ExtractRun::adjust_info(const char* path, const MemberHeader& header, bool made) {
    const ParentDirectory place = place_of(path);
    struct stat st;
    if (!place.status(st) || is_the_archive(place)) return;
    // Never through a link: what we stamp is what we made (or what stands at the path).
    ::utimensat(place.fd(), place.base.c_str(), stamp_times(header.unix_stamp).data(), AT_SYMLINK_NOFOLLOW);
    if (is_unix_member(header) && !S_ISLNK(st.st_mode)) {
        const Owner owner = owner_of(header);
        if (made && owner.restored)
            ::fchownat(place.fd(), place.base.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW);
        ::fchmodat(place.fd(), place.base.c_str(), file_mode(header), AT_SYMLINK_NOFOLLOW);
    }
    errno = 0;
}

bool ExtractRun::inquire_extract(const char* path, const ParentDirectory& place, bool link_member) {
    skip_flg_ = 0;
    struct stat st;
    if (!place.status(st)) {
        if (settings_.noexec) std::fprintf(out(), "EXTRACT %s\n", path);
        return true;
    }
    // A link member meets the link an earlier run made as a file member meets a file: the rename
    // that puts it in place replaces the old link itself, never what it points to.
    if (!S_ISREG(st.st_mode) && !(link_member && S_ISLNK(st.st_mode))) {
        errno = 0;  // a condition, not a failed call: no stale system text
        run_.error("Already exist (not a file)", path);
        return false;
    }
    if (settings_.noexec) {
        std::fprintf(out(), "EXTRACT %s but file is exist.\n", path);
        return false;
    }
    if (force_) return true;
    const bool terminal = ::isatty(STDIN_FILENO);
    errno = 0;
    if (!terminal) return false;
    switch (inquire("OverWrite ?(Yes/[No]/All/Skip)", path, "YyNnAaSs\n")) {
    case 0:
    case 1:
        return true;
    case 4:
    case 5:
        force_ = true;
        return true;
    case 6:
    case 7:
        skip_flg_ = 1;
        return true;
    default:  // N, n, an empty line, the end of input
        return false;
    }
}

// The question and the Skip rule: whether the member may replace what stands at its path.
bool ExtractRun::may_replace(const char* path, const ParentDirectory& place, const MemberHeader& header,
                             bool link_member) {
    if (skip_flg_ == 0 && !inquire_extract(path, place, link_member) && !force_) return false;
    if (skip_flg_ == 1 && kept_after_skip(place, header)) {
        if (!settings_.quiet) std::fprintf(out(), "%s : Skipped...\n", path);
        return false;
    }
    return true;
}

// Deepest first, so that giving a directory its time changes no time already given.
void ExtractRun::adjust_directories() {
    const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    std::stable_sort(directories_.begin(), directories_.end(),
                     [&](const Directory& a, const Directory& b) { return depth(a.path) > depth(b.path); });
    for (const Directory& d : directories_) adjust_info(d.path.c_str(), d.header, true);
    directories_.clear();
}

// An existing file that is not older than the member is kept after the answer Skip.
bool ExtractRun::kept_after_skip(const ParentDirectory& place, const MemberHeader& header) const {
    struct stat st;
    if (!place.status(st)) return false;
    return !force_ && static_cast<std::int64_t>(st.st_mtime) >= header.unix_stamp;
}

// Decodes to standard output for print or test.
void ExtractRun::decode_to_stdout(std::FILE* afp, const MemberHeader& header, int method, std::int64_t& taken) {
    if (!settings_.verify_mode && !settings_.quiet) std::fprintf(out(), "::::::::\n%s\n::::::::\n", extract_path_);
    pool_.decode(afp, DecodeJob{header, method, extract_path_, nullptr}, taken);
}

// Writes the member to extract_path, unless the rules keep what stands there or refuse it.
void ExtractRun::decode_to_file(std::FILE* afp, const MemberHeader& header, int method, std::int64_t& taken) {
    const bool directory_entry = method == KVD;
    const ParentDirectory place = directory_entry ? place_of(extract_path_) : target_.find_parent(extract_path_);
    if (refused_for_link(run_, place, extract_path_)) return;
    if (!settings_.noexec && !directory_entry && is_the_archive(place)) {
        run_.error("Would overwrite the archive, not extracted", extract_path_);
        return;
    }
    // A directory entry meets its directory already made (by an earlier member): no question.
    if (!(directory_entry && is_directory(place)) && !may_replace(extract_path_, place, header)) return;
    if (settings_.noexec) return;

    ExtractingFile guard;
    if (directory_entry) {  // made here, in its parent (when that exists), never through a link
        if (place.result == ParentDirectory::found) ::mkdirat(place.fd(), place.base.c_str(), 0777);
        errno = 0;  // the outcome is not examined
        pool_.decode_here(afp, nullptr, header, method, extract_path_, taken);
        return;
    }
    if (refused_for_directory(run_, place, extract_path_)) return;
    pool_.make_room(header.packed_size);  // also a free name for the temporary file
    auto pending = std::make_unique<PendingFile>(unnamed_, owner_of(header), file_mode(header), header.unix_stamp);
    struct stat st;
    const bool vacant = !place.status(st);
    if (!pending->prepare(run_, target_, place, extract_path_, vacant, settings_.verbose, out())) return;
    pool_.decode(afp, DecodeJob{header, method, extract_path_, std::move(pending)}, taken);
}

// The closing step of a decoded member, in its turn: its file takes its place, and its CRC is
// checked.
void ExtractRun::finish_member(DecodeJob& job, std::uint16_t crc) {
    const char* path = job.path.c_str();
    if (job.target && !job.target->commit(run_, path)) {
        run_.error("Cannot extract", path);
        errno = 0;
        return;
    }
    errno = 0;
    if (job.header.has_crc && crc != job.header.data_crc) run_.error("CRC error", path);
}

// The links of the run, in archive order, each put in place as any member's file is: after the
// question, replacing what stands at its path only by a rename, never through a link.
void ExtractRun::make_links() {
    target_.forget();
    for (const Link& l : links_) make_link(l.path.c_str(), l.target, l.header);
    links_.clear();
}

void ExtractRun::make_link(const char* path, const std::string& target, const MemberHeader& header) {
    ParentDirectory place = target_.find_parent(path);
    if (refused_for_link(run_, place, path)) return;
    if (is_the_archive(place)) {
        errno = 0;
        run_.error("Would overwrite the archive, not extracted", path);
        return;
    }
    if (!may_replace(path, place, header, true) || refused_for_directory(run_, place, path)) return;
    if (place.result != ParentDirectory::found) place = target_.make_parent(run_, path, settings_.verbose, out());
    if (place.result != ParentDirectory::found) {
        if (place.result != ParentDirectory::link) run_.error("Cannot extract", path);
        errno = 0;
        return;
    }
    // Made under a fresh name, then renamed over whatever stands at the path; an interrupt waits.
    const InterruptsDeferred held;
    char temporary[sizeof TEMPORARY_PATTERN];
    std::memcpy(temporary, TEMPORARY_PATTERN, sizeof temporary);
    bool made = under_fresh_name(temporary + sizeof temporary - 1 - TEMPORARY_LETTERS, [&] {
                    return ::symlinkat(target.c_str(), place.fd(), temporary);
                }) == 0;
    if (made) {
        if (const Owner owner = owner_of(header); owner.restored)
            ::fchownat(place.fd(), temporary, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW);
        ::utimensat(place.fd(), temporary, stamp_times(header.unix_stamp).data(), AT_SYMLINK_NOFOLLOW);
        if (rename_at(place.fd(), temporary, place.fd(), place.base.c_str()) != 0) {
            const int reason = errno;
            ::unlinkat(place.fd(), temporary, 0);
            errno = reason;
            made = false;
        }
    }
    if (!made) run_.error("Cannot extract", path);
    errno = 0;
}

// Handles one selected member standing at its data; returns the number of data bytes read.
std::int64_t ExtractRun::extract_one(std::FILE* afp, const MemberHeader& header) {
    const bool printing = settings_.output_to_stdout;
    const bool testing = settings_.verify_mode;
    // A link is made where its own name says; its target is stored as it is, whatever it says.
    const bool link_member = mode_type(header.unix_mode) == MODE_SYMLINK && is_unix_member(header);
    const LinkName link = link_member ? split_link_name(header.member_name) : LinkName{};
    const bool making_link = link.has_target;
    const std::string own_name = making_link ? std::string(link.name) : std::string();
    const char* name = output_name(making_link ? own_name.c_str() : header.member_name, header, settings_.ignore_directory);
    if (!is_safe_name(name)) {
        errno = 0;
        run_.error("Unsafe path, not extracted", header.member_name);
        return 0;
    }
    const std::size_t n = settings_.extract_directory
                              ? join_into(extract_path_, OUTPUT_PATH, {*settings_.extract_directory, "/", name})
                              : join_into(extract_path_, OUTPUT_PATH, {name});
    if (n >= OUTPUT_PATH) {
        // The output path holds 259 bytes: a longer one is refused, never cut.
        extract_path_[0] = '\0';
        errno = 0;
        run_.error("Path too long, not extracted", header.member_name);
        return 0;
    }
    const char* path = extract_path_;
    if (making_link) {
        // Nothing to test or print.  Made after every other member, so that none can be
        // written through it.
        if (testing || printing) return 0;
        if (settings_.noexec) {
            if (!settings_.quiet) std::fprintf(out(), "EXTRACT %s|%s (directory)\n", path, std::string(link.target).c_str());
            return 0;
        }
        links_.push_back({path, std::string(link.target), header});
        return 0;
    }
    std::int64_t taken = 0;
    const unsigned kind = mode_type(header.unix_mode);
    if (!printing && !testing && !pool_.in_order()) settle_path();

    if (kind == MODE_REGULAR) {
        const int method = find_method(header.method_tag);
        if (method < 0) {
            run_.error("Unknown method skiped ...", path);
            return 0;
        }
        // A directory entry has nothing to print and no place in a flat extraction.
        if (method == KVD && ((printing && !testing) || (settings_.ignore_directory && !testing))) return 0;
        if (method == KVD && !testing && names_the_target(run_, name, header)) return 0;
        run_.reading_name = archive_.name.c_str();
        // A print writes to standard output: a failed write names that, not the member.
        run_.writing_name = printing && !testing ? "standard output" : extract_path_;
        if (printing || testing) {
            if (settings_.noexec) {
                std::fprintf(out(), "%s %s\n", testing ? "VERIFY" : "EXTRACT", path);
                return 0;
            }
            decode_to_stdout(afp, header, method, taken);
        } else {
            decode_to_file(afp, header, method, taken);
        }
    } else if (kind == MODE_DIRECTORY || kind == MODE_SYMLINK) {
        // A flat extraction has no place for directories: nothing is made or stamped.
        if (testing || settings_.ignore_directory) return 0;
        if (kind == MODE_DIRECTORY && !printing && names_the_target(run_, name, header)) return 0;
        if (settings_.noexec) {
            if (!settings_.quiet) std::fprintf(out(), "EXTRACT %s (directory)\n", path);
            return 0;
        }
        if (kind == MODE_SYMLINK) {  // a generic member's, or one without a target
            const LinkName link = split_link_name(path);
            const std::string shown =
                link.has_target ? std::string(link.name) + " -> " + std::string(link.target) : std::string(path);
            run_.warning("Can't make Symbolic Link", shown.c_str());
            return 0;
        }
        if (printing || target_.make_parent(run_, path, settings_.verbose, out()).result != ParentDirectory::found)
            return 0;
        directories_.push_back({path, header});
        return 0;
    } else {
        run_.error("Unknown information", path);
    }
    if (!printing && !testing && kind != MODE_REGULAR) adjust_info(path, header);
    return taken;
}

// Before a member touches the tree: what it finds there must be what the members before it
// left, so a member whose place is that of a member still in flight (the same file, a file
// where it wants a directory, a directory it stamps with files still to come into it) waits
// for them.  No component of a member's path is followed when it is a link (the member is
// refused, which changes nothing) and links are made last, so the place's key says all.
void ExtractRun::settle_path() {
    const ErrnoKept kept;  // the member's handling goes on with the code as one thread leaves it
    pool_.settle(place_key(extract_path_));
}

void ExtractRun::run() {
    const File afp = open_old_archive(archive_, CMD_EXTRACT);
    if (!afp) run_.fatal_error(archive_.name.c_str());
    struct stat st;
    if (::fstat(::fileno(afp.get()), &st) == 0 && S_ISREG(st.st_mode)) {
        archive_on_disk_ = true;
        archive_dev_ = st.st_dev;
        archive_ino_ = st.st_ino;
    }
    errno = 0;
    MemberReader reader(run_, afp.get(), archive_.name.c_str());
    PatternUse patterns(settings_.cmd_filev, settings_.exclude_patterns);
    MemberHeader header;

    // One output stream (p), a question that may be asked, an archive that is read as it comes,
    // or nothing to decode (a dry run): one thread.
    const bool stdout_terminal = is_terminal_stream(stdout);
    is_terminal_stream(stderr);  // asked here, once, before any other thread may ask
    const bool extracting = !settings_.verify_mode && !settings_.output_to_stdout;
    // Testing and printing show no time and set none.
    if (!extracting) reader.leave_times_packed();
    const bool may_ask = extracting && !force_ && ::isatty(STDIN_FILENO);
    const bool may_share =
        !reader.from_pipe() && !settings_.noexec && (settings_.verify_mode || !settings_.output_to_stdout) && !may_ask;
    pool_.start(afp.get(), archive_.name.c_str(), reader.archive_size(), may_share, stdout_terminal);
    // A run that ends early leaves threads at work on members never to be shown: they stop
    // before the archive they read is closed.
    struct StopPool {
        DecodePool& pool;
        ~StopPool() { pool.stop(); }
    } const stop{pool_};

    try {
        for (;;) {
            pool_.begin_member();
            const HeaderRead got = reader.next(header);
            // A file whose very first header has no known shape is no archive.
            if (reader.not_an_archive()) {
                reader.report_not_an_archive();
                pool_.end_member();
                pool_.finish_all();
                return;
            }
            if (got != HeaderRead::member) {
                pool_.end_member();
                break;
            }
            // extract_one reports the data bytes it read, so the rest of the member is skipped
            // from where the stream stands (a member read whole needs no seek).
            if (patterns.select(header.member_name)) reader.consumed(extract_one(afp.get(), header));
            reader.skip_rest();
            pool_.end_member();
        }
    } catch (const RunEnded&) {
        // A fatal error here comes after everything before it.
        pool_.fail_member(std::current_exception());
        throw;
    }
    pool_.finish_all();  // every file written, by whichever thread
    make_links();        // now no member can be written through a link
    adjust_directories();  // and no time of a directory can change
    patterns.report_unused(run_);
}

}  // namespace

void cmd_extract(RunContext& run, const RunSettings& settings) { ExtractRun(run, settings).run(); }

}  // namespace kiv

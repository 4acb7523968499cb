// The add, update, move and create commands: one front-to-back merge of the old archive with the
// names to add, written into a temporary archive that then replaces the old one.
//
// The order of the merge.  The archive stores base names only, in capitals (the writer drops the
// directory part), and the reader lowers a name in capitals alone.  So both sides are compared in
// the stored form: the new file's base name in capitals, and the archived name in capitals.  A
// file that is already archived then compares equal to its own member (replacement, the time
// test of u, "REPLACE").  Because a directory tree's paths do not sort like their base names
// (a/z and b/a), every name, directories expanded, is gathered first and sorted by its stored
// form, so that the new archive grows in strcmp_filename order whatever the input was.  Two
// paths with one stored form cannot both be members: the first is kept and the other is
// reported with both paths.
//
// With option U members are written in the UNIX form, which stores the whole path as given.  Its
// merge key is that path, letter case kept, a directory's with its "/" appended and a link's
// without the "|target"; keys compare as unsigned bytes (strcmp), so that a directory sorts
// before everything in it ("d/" is a prefix of each path below it, and no byte sorts before the
// end of a name).  A member is compared in its own form: a generic member (any OS id but 'U')
// by its stored form, a 'U' member by its path.  An archive holding both keeps one order: every
// generic member first, in strcmp_filename order of the stored forms, then every 'U' member in
// key order.
#include "commands/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/file.h"
#include "base/shown_name.h"
#include "base/settings.h"
#include "base/thread_count.h"
#include "codecs/methods.h"
#include "commands/rebuild.h"
#include "format/header.h"
#include "pipeline/encode_pool.h"
#include "pipeline/member_encode.h"
#include "pipeline/split_encode.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/tempfile.h"
#include "stream/indicator.h"

namespace kiv {

namespace {

constexpr std::int64_t MEMBER_SIZE_LIMIT = std::int64_t{1} << 32;  // sizes on disk are 32-bit

constexpr std::size_t NO_DIRECTORY = static_cast<std::size_t>(-1);

// The files to add, their paths in one block: a tree of thousands of files costs a few bytes
// per file besides its path.  `starts` holds where each path begins, in merge order once sorted;
// `directories` the directories expanded, in the order met (each before the ones inside it),
// which a dry run names before their first file.
struct Candidates {
    struct Entry {
        std::size_t start;
        std::size_t directory;  // the directory it was found in, or NO_DIRECTORY
        std::size_t key;        // UNIX form: where its merge key (the path to store) begins
    };
    struct Directory {
        std::size_t start;
        std::size_t parent;  // or NO_DIRECTORY
    };
    std::string pool;
    std::vector<Entry> starts;
    std::vector<Directory> directories;
    std::size_t store(const char* path) {
        const std::size_t at = pool.size();
        pool.append(path, std::strlen(path) + 1);
        return at;
    }
    void add(const char* path, std::size_t directory) { starts.push_back({store(path), directory, 0}); }
    void add_unix(const char* path, const std::string& key, std::size_t directory) {
        const std::size_t at = store(path);
        starts.push_back({at, directory, store(key.c_str())});
    }
    std::size_t add_directory(const char* path, std::size_t parent) {
        directories.push_back({store(path), parent});
        return directories.size() - 1;
    }
    const char* path(std::size_t i) const { return pool.data() + starts[i].start; }
    const char* key(std::size_t i) const { return pool.data() + starts[i].key; }
    const char* directory_path(std::size_t d) const { return pool.data() + directories[d].start; }
};

std::string to_stored_form(const char* name) {
    std::string s(name);
    for (char& c : s) c = ascii_upper(c);
    return s;
}

// The part the header stores: the writer takes "/", "\\" and 0xFF alike as delimiters.
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (is_path_delimiter(*p)) base = p + 1;
    return base;
}

// The stored form of a path: its base name in capitals (at most 255 bytes, as a header holds).
struct StoredKey {
    char text[MEMBER_NAME];
    explicit StoredKey(const char* path) {
        const char* base = base_name(path);
        std::size_t n = 0;
        for (; base[n] && n + 1 < sizeof text; ++n) text[n] = ascii_upper(base[n]);
        text[n] = '\0';
    }
};

// The path a UNIX-form member stores: relative (a leading "/" is dropped, as extraction drops it
// too), without "." components or repeated "/".  Empty for "." and "/" themselves.
std::string unix_stored_path(const char* path) {
    std::string plain = plain_path(path);
    std::size_t from = 0;
    while (from < plain.size() && plain[from] == '/') ++from;
    plain.erase(0, from);
    if (plain == ".") plain.clear();
    return plain;
}

// The merge key of an archived member in the UNIX form: its path, a link's without its target.
std::string unix_member_key(const MemberHeader& member) {
    if (!is_symlink_mode(member.unix_mode)) return member.member_name;
    return std::string(split_link_name(member.member_name).name);
}

// The record holds 255 bytes of name; a longer path is given by its base name, which is all
// the archive stores of it anyway.
const char* header_name(const char* path) { return std::strlen(path) < MEMBER_NAME ? path : base_name(path); }

// The archive being rebuilt and its temporary file never become members (a name given on the
// command line is not filtered by the directory listing that leaves them out).  Their identities
// are read once, before the walk.
using FileIds = std::vector<std::pair<dev_t, ino_t>>;

FileIds archive_and_temporary_ids(const char* archive_name) {
    FileIds ids;
    for (const char* name : {archive_name, static_cast<const char*>(cleanup_registry().temporary_name)}) {
        struct stat st;
        if (::stat(name, &st) == 0) ids.emplace_back(st.st_dev, st.st_ino);
    }
    errno = 0;
    return ids;
}

bool is_archive_itself(const struct stat& st, const FileIds& self) {
    return std::find(self.begin(), self.end(), std::pair<dev_t, ino_t>{st.st_dev, st.st_ino}) != self.end();
}

// A file's time as the member can hold it: packed local time (levels 0 and 1, but for the UNIX
// fields of another writer) keeps even seconds, so an odd-second file is not newer than its copy.
std::int64_t stamp_as_held(std::int64_t t, const MemberHeader& member) {
    if (member.level == 2 || member.os_id == 'U') return t;
    return t - ((t % 2) + 2) % 2;
}

off_t tell_or_fail(RunContext& run, std::FILE* fp, const char* name) {
    const off_t pos = ::ftello(fp);
    if (pos < 0) run.fatal_error(name);
    return pos;
}

void seek_or_fail(RunContext& run, std::FILE* fp, off_t pos, const char* name) {
    if (::fseeko(fp, pos, SEEK_SET) != 0) run.fatal_error(name);
}

// A file about to be merged: its status (taken when it was prepared) and header, and, when it
// is being compressed ahead on a worker thread, that job.
struct Prepared {
    bool stat_ok = false;
    int stat_errno = 0;
    const char* refusal = nullptr;  // why the file cannot become a member (an error)
    struct stat st {};
    bool has_header = false;
    MemberHeader header;
    std::shared_ptr<EncodeJob> job;
};

// One run of a, u, m or c: the merge's own state, created by cmd_add and dropped with it.
class AddRun {
public:
    AddRun(RunContext& run, const RunSettings& settings)
        : run_(run),
          settings_(settings),
          archive_{settings.archive_name},
          rebuild_(run, settings, archive_),
          indicator_(run, stdout, settings.quiet, settings.quiet_mode),
          encoder_(run, indicator_, TextOptions{settings.text_mode, settings.euc_mode}, settings.compress_method),
          files_(settings.cmd_filev),
          unix_form_(!settings.generic_format),
          threads_(run_thread_count()) {}

    void run();

private:
    void refuse(const char* subject, const char* path, bool is_error = true);
    void gather(const char* name, const struct stat& st, Candidates& out, FileIds& open_dirs, const FileIds& self,
                std::size_t directory);
    void gather_unix(const char* name, const struct stat& st, Candidates& out, const FileIds& self);
    bool unix_name_refused(const char* member_name, const char* path);
    int compare_to_member(const MemberHeader& member, const char* key) const;
    void write_member_header(std::FILE* newfp, MemberHeader& header) const;
    Candidates gather_candidates(const std::vector<char*>& names, const std::vector<struct stat>& status);
    enum class Added { whole, changed, too_large };
    Added add_one(std::FILE* fp, std::FILE* newfp, MemberHeader& header, const char* path, const struct stat& st,
                  EncodeJob* job);
    void append_it(const char* path, const char* key, File& oldfp, std::FILE* newfp, std::size_t directory,
                   Prepared& prepared);
    Prepared prepare(const Candidates& files, std::size_t i) const;
    Prepared take_prepared(const Candidates& files);
    bool may_split(const Candidates& files) const;
    bool worth_compressing_ahead(const Prepared& p) const;
    void print_directories_before(std::size_t directory);
    void find_update_files(std::FILE* oldfp);

    RunContext& run_;
    const RunSettings& settings_;
    OldArchive archive_;
    ArchiveRebuild rebuild_;
    Indicator indicator_;
    MemberEncoder encoder_;
    // The file arguments, cleaned; for an update without names, the archive's files on disk,
    // whose names live in update_list_.
    std::vector<char*> files_;
    FileList plain_list_;
    FileList update_list_;
    // Option U: members in the UNIX form, links kept as links.
    const bool unix_form_;
    // New or replacing members written: none, and the old archive is left as it was.
    std::size_t members_added_ = 0;
    // The dry run's "ADD" lines of directories: the candidates, and which lines were printed.
    const Candidates* candidates_ = nullptr;
    std::vector<bool> directory_shown_;
    // Compression ahead of the merge (more than one thread): the files prepared and not yet
    // merged, in merge order, and how many of them are being compressed.
    unsigned threads_;
    std::unique_ptr<EncodePool> pool_;
    std::size_t descriptor_budget_ = 0;  // the workers' (EncodePool::Options::descriptors)
    std::deque<Prepared> ahead_;
    std::size_t next_prepared_ = 0;
    std::size_t jobs_ahead_ = 0;
    std::int64_t job_bytes_ahead_ = 0;  // their weights (job_weight)
    // The old archive's modification time: u expects a file newer than it to be added.
    bool old_archive_at_start_ = false;
    std::int64_t old_archive_mtime_ = 0;
};

// A file that is not archived in this run: reported, and never removed by a move.
void AddRun::refuse(const char* subject, const char* path, bool is_error) {
    errno = 0;
    if (is_error)
        run_.error(subject, path);
    else
        run_.warning(subject, path);
    rebuild_.keep_on_disk(path);
}

// Gathers the files below name (a directory is expanded, never archived itself), `st` being
// its status as the listing took it.  `open_dirs` holds the directories being expanded, so that
// a link back to one of them is not followed.
void AddRun::gather(const char* name, const struct stat& st, Candidates& out, FileIds& open_dirs,
                    const FileIds& self, std::size_t directory) {
    if (S_ISDIR(st.st_mode)) {
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end()) {
            errno = 0;
            run_.warning("Directory loop, not followed:", name);
            return;
        }
        FileList list;
        if (!find_files(run_, name, list, archive_.name.c_str())) return;  // passed over silently
        open_dirs.push_back(id);
        const std::size_t listed = out.add_directory(name, directory);
        for (std::size_t k = 0; k < list.names.size(); ++k)
            gather(list.names[k], list.status[k], out, open_dirs, self, listed);
        open_dirs.pop_back();
        return;
    }
    if (!S_ISREG(st.st_mode)) return;  // reported by cleaning_files already
    if (is_archive_itself(st, self)) {
        refuse("Cannot add the archive to itself:", name, false);
        return;
    }
    if (!header_name_fits(settings_.header_level, header_name(name))) {
        refuse("Name too long for the header level:", name);
        return;
    }
    out.add(name, directory);
}

// A member name that the header level cannot hold is refused with an error (and the run goes on).
bool AddRun::unix_name_refused(const char* member_name, const char* path) {
    switch (unix_name_fit(settings_.header_level, member_name)) {
    case UnixNameFit::fits: return false;
    case UnixNameFit::too_long: refuse("Name too long for the header level:", path); return true;
    case UnixNameFit::unstorable:
        refuse("Directory name with \"\\\" or byte 0xFF, not storable at this header level:", path);
        return true;
    }
    return true;
}

// Gathers name for the UNIX form: a directory becomes a member of its own and its entries are
// gathered after it; a symbolic link is a member itself, never followed (`st` is its link status).
void AddRun::gather_unix(const char* name, const struct stat& st, Candidates& out, const FileIds& self) {
    const std::string stored = unix_stored_path(name);
    if (S_ISDIR(st.st_mode)) {
        // "." and "/" have no name to store: only what is inside them becomes members.
        if (!stored.empty()) {
            const std::string key = stored + "/";
            if (!unix_name_refused(key.c_str(), name)) out.add_unix(name, key, NO_DIRECTORY);
        }
        FileList list;
        if (!find_files(run_, name, list, archive_.name.c_str(), LinkRule::keep)) return;  // its contents passed over
        for (std::size_t k = 0; k < list.names.size(); ++k) gather_unix(list.names[k], list.status[k], out, self);
        return;
    }
    if (S_ISREG(st.st_mode) && is_archive_itself(st, self)) {
        refuse("Cannot add the archive to itself:", name, false);
        return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;  // reported by cleaning_files already
    if (stored.empty() || unix_name_refused(stored.c_str(), name)) return;
    out.add_unix(name, stored, NO_DIRECTORY);
}

// Every file to add, in merge order (stored form, then the order found), one per stored name.
Candidates AddRun::gather_candidates(const std::vector<char*>& names, const std::vector<struct stat>& status) {
    Candidates files;
    FileIds open_dirs;
    const FileIds self = archive_and_temporary_ids(archive_.name.c_str());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char* const name = names[i];
        if (!unix_form_) {
            gather(name, status[i], files, open_dirs, self, NO_DIRECTORY);
        } else if (has_parent_component(name)) {  // refused whole rather than stored without its ".."
            refuse("Unsafe path, not archived", name);
        } else {
            gather_unix(name, status[i], files, self);
        }
    }
    if (unix_form_) {
        std::sort(files.starts.begin(), files.starts.end(),
                  [&files](const Candidates::Entry& a, const Candidates::Entry& b) {
                      const int c = std::strcmp(files.pool.data() + a.key, files.pool.data() + b.key);
                      return c != 0 ? c < 0 : a.start < b.start;
                  });
    } else {
        std::sort(files.starts.begin(), files.starts.end(),
                  [&files](const Candidates::Entry& a, const Candidates::Entry& b) {
                      const int c = strcmp_filename(StoredKey(files.pool.data() + a.start).text,
                                                    StoredKey(files.pool.data() + b.start).text);
                      return c != 0 ? c < 0 : a.start < b.start;
                  });
    }
    const auto same_key = [&](std::size_t i, std::size_t j) {
        return unix_form_ ? std::strcmp(files.key(i), files.key(j)) == 0
                          : std::strcmp(StoredKey(files.path(i)).text, StoredKey(files.path(j)).text) == 0;
    };
    std::size_t kept = 0;
    for (std::size_t i = 0; i < files.starts.size(); ++i) {
        if (kept > 0 && same_key(kept - 1, i)) {
            // Asked for and not archived: an error, so that the exit status tells it.
            const std::string subject = std::string("Same stored name as ") + files.path(kept - 1) + ", skipped";
            refuse(subject.c_str(), files.path(i));
            continue;
        }
        files.starts[kept++] = files.starts[i];
    }
    files.starts.resize(kept);
    return files;
}

// The sign of the order of an archived member and a new file's key, each in its own form.
int AddRun::compare_to_member(const MemberHeader& member, const char* key) const {
    const bool member_unix = member.os_id == 'U';
    if (member_unix != unix_form_) return member_unix ? 1 : -1;  // generic members come first
    if (unix_form_) return std::strcmp(unix_member_key(member).c_str(), key);
    return strcmp_filename(to_stored_form(member.member_name).c_str(), key);
}

void AddRun::write_member_header(std::FILE* newfp, MemberHeader& header) const {
    if (unix_form_)
        write_unix_header(run_, newfp, header);
    else
        write_header(run_, newfp, header);
}

// Writes one new member: header, data (compressed, or stored when that does not pay), header
// again with the final tag, sizes and CRC.  `st` is the status the header was built from; the
// member holds what was read, and a file that changed meanwhile is told by the result.
AddRun::Added AddRun::add_one(std::FILE* fp, std::FILE* newfp, MemberHeader& header, const char* path,
                              const struct stat& st, EncodeJob* job) {
    run_.reading_name = path;
    run_.writing_name = cleanup_registry().temporary_name;
    // A directory or link of the UNIX form is its header alone; the generic form has none.
    const bool header_only = unix_form_ && !S_ISREG(st.st_mode);
    if (!fp && !job && !header_only) return Added::whole;

    const off_t header_pos = tell_or_fail(run_, newfp, cleanup_registry().temporary_name);
    write_member_header(newfp, header);
    if (is_symlink_mode(header.unix_mode) && !settings_.quiet) {
        const LinkName link = split_link_name(header.member_name);
        const bool escape = is_terminal_stream(stdout);
        std::printf("%s -> %s\t- Symbolic Link\n", shown_name(link.name.data(), link.name.size(), escape).c_str(),
                    shown_name(link.target.data(), link.target.size(), escape).c_str());
    }
    if (header_only) return Added::whole;
    if (header.original_size == 0) return changed_while_read(fp, st, 0) ? Added::changed : Added::whole;

    // A file compressed ahead was read through a stream of its worker's: this one is still at its start.
    const off_t read_pos = job ? 0 : tell_or_fail(run_, fp, path);
    const off_t data_pos = tell_or_fail(run_, newfp, cleanup_registry().temporary_name);
    std::int64_t original = 0, packed = 0;
    if (job) {
        // What the encoder would have written and printed here, in the same order.
        job->replay(run_, newfp, stdout);
        header.data_crc = job->crc;
        original = job->original;
        packed = job->packed;
        std::memcpy(header.method_tag, job->method_tag, 5);
    } else {
        header.data_crc = encoder_.encode_kvzuf(fp, newfp, header.original_size, &original, &packed,
                                                header.member_name, header.method_tag);
    }
    off_t end_pos;
    bool changed;
    if (packed < original) {
        end_pos = tell_or_fail(run_, newfp, cleanup_registry().temporary_name);
        // Taken before the header is written again, so that nothing else has touched the file.
        changed = job ? job->changed : changed_while_read(fp, st, encoder_.bytes_read());
    } else {
        seek_or_fail(run_, fp, read_pos, path);
        seek_or_fail(run_, newfp, data_pos, cleanup_registry().temporary_name);
        header.data_crc = encoder_.encode_stored_crc(fp, newfp, header.original_size, &original, &packed);
        if (std::fflush(newfp) != 0) run_.fatal_error(cleanup_registry().temporary_name);
        end_pos = tell_or_fail(run_, newfp, cleanup_registry().temporary_name);
        // No byte of the failed attempt may stay behind the stored copy.
        if (::ftruncate(fileno(newfp), end_pos) != 0) run_.fatal_error(cleanup_registry().temporary_name);
        std::memcpy(header.method_tag, methods[KV0].tag, 5);
        changed = changed_while_read(fp, st, encoder_.bytes_read());
    }
    if (original >= MEMBER_SIZE_LIMIT || packed >= MEMBER_SIZE_LIMIT) {
        // Text conversion made it too large: the member is the archive's last bytes, so cut it off.
        if (std::fflush(newfp) != 0 || ::ftruncate(fileno(newfp), header_pos) != 0)
            run_.fatal_error(cleanup_registry().temporary_name);
        seek_or_fail(run_, newfp, header_pos, cleanup_registry().temporary_name);
        return Added::too_large;
    }
    header.original_size = original;
    header.packed_size = packed;
    seek_or_fail(run_, newfp, header_pos, cleanup_registry().temporary_name);
    write_member_header(newfp, header);
    seek_or_fail(run_, newfp, end_pos, cleanup_registry().temporary_name);
    return changed ? Added::changed : Added::whole;
}

// Merges one file: copies the old members that come before it, then adds, replaces or keeps.
// The old archive stream is dropped once its end was reached.
void AddRun::append_it(const char* path, const char* key, File& oldfp, std::FILE* newfp, std::size_t directory,
                       Prepared& prepared) {
    if (!prepared.stat_ok) {
        errno = prepared.stat_errno;
        run_.error("Cannot access", path);
        rebuild_.keep_on_disk(path);
        return;
    }
    const struct stat& st = prepared.st;
    if (prepared.refusal) {
        refuse(prepared.refusal, path);
        return;
    }
    if (!prepared.has_header) {
        refuse("File too large for an archive member (4 GiB or more):", path);
        return;
    }
    MemberHeader& header = prepared.header;

    File fp;
    if (EncodeJob* job = prepared.job.get()) {
        pool_->wait(*job);
        // The worker had not the memory or the descriptor for it: done here, as on one thread.
        if (job->failure == EncodeJob::Failure::redo) prepared.job.reset();
    }
    if (EncodeJob* job = prepared.job.get()) {
        // The worker opened the file where the single-threaded run opens it: here.
        if (job->open_failed) {
            errno = job->open_errno;
            run_.fatal_error(path);
        }
        fp = pool_->take_file(*job);  // none when the worker needed it no more
    } else if (!settings_.noexec && (!unix_form_ || S_ISREG(st.st_mode))) {
        fp = xfopen(run_, path, "rb");
    }

    MemberHeader member;
    off_t member_pos = -1;
    int c = 1;  // > 0: the name is new
    while (oldfp) {
        member_pos = rebuild_.tell_old_archive(oldfp.get());
        run_.reading_name = archive_.name.c_str();  // a damaged header names the archive
        if (!read_old_header(run_, oldfp.get(), member)) {
            oldfp.reset();
            c = 1;
            break;
        }
        c = compare_to_member(member, key);
        if (c < 0) {
            if (settings_.noexec)
                rebuild_.skip_old_data(oldfp.get(), member);
            else
                rebuild_.copy_member(oldfp.get(), member_pos, newfp, member);
            continue;
        }
        if (c == 0)
            rebuild_.skip_old_data(oldfp.get(), member);
        else
            seek_or_fail(run_, oldfp.get(), member_pos, archive_.name.c_str());
        break;
    }

    const bool same = oldfp && c == 0;
    bool add = true;
    if (settings_.update_if_newer && same)
        add = static_cast<std::uint32_t>(member.unix_stamp) <
              static_cast<std::uint32_t>(stamp_as_held(static_cast<std::int64_t>(st.st_mtime), member));
    if (add) {
        if (settings_.noexec) {
            print_directories_before(directory);
            // u adds a newer file (its line is "ADD" whether or not it replaces); a replaces.
            if (same && !settings_.update_if_newer)
                std::printf("REPLACE\n");
            else
                std::printf("ADD %s\n", shown_name(path, is_terminal_stream(stdout)).c_str());
            rebuild_.mark_archived(path);
            return;
        }
        switch (add_one(fp.get(), newfp, header, path, st, prepared.job.get())) {
        case Added::whole:
            ++members_added_;
            rebuild_.mark_archived(path);
            break;
        case Added::changed:
            // The member holds what was read, which may be neither the old file nor the new one:
            // the file itself stays on disk.
            ++members_added_;
            refuse("Changed while being read", path);
            break;
        case Added::too_large:
            refuse("File too large for an archive member after text conversion:", path);
            if (same) rebuild_.copy_member(oldfp.get(), member_pos, newfp, member);  // the old member stays
            break;
        }
    } else {
        // The archived copy is not older: the file is archived all the same.
        if (!settings_.noexec) rebuild_.copy_member(oldfp.get(), member_pos, newfp, member);
        rebuild_.mark_archived(path);
    }
}

// The status and header of a file, taken when it is about to be merged (or compressed ahead).
Prepared AddRun::prepare(const Candidates& files, std::size_t i) const {
    const char* const path = files.path(i);
    Prepared p;
    if ((unix_form_ ? ::lstat(path, &p.st) : ::stat(path, &p.st)) != 0) {
        p.stat_errno = errno;
        return p;
    }
    p.stat_ok = true;
    if (p.st.st_size >= MEMBER_SIZE_LIMIT) return p;
    if (!unix_form_) {
        init_header(run_, header_name(path), p.st, p.header, settings_.compress_method, settings_.header_level);
        p.has_header = true;
        return p;
    }
    std::string target;
    if (S_ISLNK(p.st.st_mode)) {
        char buffer[MEMBER_NAME];
        const ssize_t n = ::readlink(path, buffer, sizeof buffer);
        if (n < 0) {
            p.stat_ok = false;
            p.stat_errno = errno;
            return p;
        }
        if (static_cast<std::size_t>(n) >= sizeof buffer ||
            std::strlen(files.key(i)) + 1 + static_cast<std::size_t>(n) >= MEMBER_NAME) {
            p.refusal = "Name too long for the header level:";
            return p;
        }
        target.assign(buffer, static_cast<std::size_t>(n));
        const std::string whole = std::string(files.key(i)) + "|" + target;
        if (unix_name_fit(settings_.header_level, whole.c_str()) != UnixNameFit::fits) {
            p.refusal = "Name too long for the header level:";
            return p;
        }
    }
    init_unix_header(run_, files.key(i), p.st, target.c_str(), p.header, settings_.compress_method,
                     settings_.header_level);
    p.has_header = true;
    return p;
}

// Whether a file is expected to become a member, so that compressing it ahead pays: always for
// a, m and c; for u when it is newer than the old archive itself (an older file is most likely
// kept).  A wrong guess costs time, never a byte: a file not compressed ahead is compressed by
// the merge itself, and one compressed for nothing is dropped.
bool AddRun::worth_compressing_ahead(const Prepared& p) const {
    if (!p.stat_ok || !p.has_header || !S_ISREG(p.st.st_mode) || p.header.original_size <= 0) return false;
    if (!settings_.update_if_newer || !old_archive_at_start_) return true;
    return static_cast<std::int64_t>(p.st.st_mtime) > old_archive_mtime_;
}

// Descriptors the workers may hold: those the process may still open, less what the writer
// may open beside the ones it holds now (the file it stores or compresses itself), and a few
// that the C library and its tools open for a moment on their own (the time zone file, a pipe).
std::size_t spare_descriptors() {
    constexpr std::size_t WRITER_OWN = 4;
    constexpr std::size_t PLENTY = std::size_t{1} << 16;
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > PLENTY) return PLENTY / 4;
    const auto limit = static_cast<std::size_t>(rl.rlim_cur);
    // Every descriptor below the limit polled at once: a closed one answers POLLNVAL.
    std::vector<pollfd> all(limit);
    for (std::size_t fd = 0; fd < limit; ++fd) all[fd] = {static_cast<int>(fd), 0, 0};
    if (::poll(all.data(), all.size(), 0) < 0) return 0;
    const auto open = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const pollfd& p) { return (p.revents & POLLNVAL) == 0; }));
    errno = 0;
    return limit > open + WRITER_OWN ? limit - open - WRITER_OWN : 0;
}

// What a job may hold in memory: its compressed bytes up to the budget (the rest waits in a
// file), and something for its record however small the file.
std::int64_t job_weight(std::int64_t size) {
    return std::clamp<std::int64_t>(size, 4096, static_cast<std::int64_t>(SpillBuffer::MEMORY_BUDGET));
}

// The next file to merge, prepared, after preparing (and submitting) the files behind it while
// the queue has room.  Jobs in flight are bounded by their memory (four jobs' budgets per
// thread, a megabyte: four large files, or many small ones, so that a large file far behind a
// run of small ones is still compressed beside them), by their number, and by the descriptors
// they may hold (a job being compressed, or done with its file kept for a stored copy); files
// prepared ahead by their number.
Prepared AddRun::take_prepared(const Candidates& files) {
    const std::int64_t byte_limit = std::int64_t{4} * static_cast<std::int64_t>(SpillBuffer::MEMORY_BUDGET) * threads_;
    // Small files done ahead hold little memory and no descriptor: many may wait for the writer,
    // so that a large file at the head of the merge does not leave the workers idle.
    const std::size_t job_limit = std::min<std::size_t>(256 * static_cast<std::size_t>(threads_), 4096);
    // Half the workers' descriptors: a job may hold two (its file and its spill file).
    const std::size_t descriptor_limit = std::max<std::size_t>(1, std::min(job_limit, descriptor_budget_ / 2));
    const std::size_t prepared_limit = 4 * job_limit;
    while (next_prepared_ < files.starts.size() &&
           (ahead_.empty() || (jobs_ahead_ < job_limit && job_bytes_ahead_ < byte_limit &&
                               ahead_.size() < prepared_limit && pool_->descriptors_owed() < descriptor_limit))) {
        const std::size_t i = next_prepared_++;
        const char* path = files.path(i);
        Prepared p = prepare(files, i);
        if (worth_compressing_ahead(p)) {
            p.job = std::make_shared<EncodeJob>();
            p.job->path = path;
            // The name as the line shows it: after the header was written, with "/" delimiters.
            p.job->name = p.header.member_name;
            if (!unix_form_) convdelim(p.job->name.data(), '/');
            p.job->st = p.st;
            p.job->size = p.header.original_size;
            pool_->submit(p.job);
            ++jobs_ahead_;
            job_bytes_ahead_ += job_weight(p.job->size);
        }
        ahead_.push_back(std::move(p));
    }
    // ahead_ holds the files from the one to merge now on, in merge order.
    Prepared p = std::move(ahead_.front());
    ahead_.pop_front();
    if (p.job) {
        --jobs_ahead_;
        job_bytes_ahead_ -= job_weight(p.job->size);
    }
    return p;
}

// Whether one of the (fewer than threads) files is large enough to be compressed on several.
bool AddRun::may_split(const Candidates& files) const {
    const TextOptions text{settings_.text_mode, settings_.euc_mode};
    if (!run_may_split(settings_.compress_method, text)) return false;
    for (std::size_t i = 0; i < files.starts.size(); ++i) {
        struct stat st;
        // Few files (fewer than threads): a look of its own at each costs little.  A link of the
        // UNIX form is a member of its own, not its target.
        const int got = unix_form_ ? ::lstat(files.path(i), &st) : ::stat(files.path(i), &st);
        if (got == 0 && S_ISREG(st.st_mode) && file_splits(settings_.compress_method, text, st.st_size)) return true;
    }
    return false;
}

// A dry run names a directory once, before the first line of a file inside it (and of every
// directory between), outermost first.
void AddRun::print_directories_before(std::size_t directory) {
    if (!candidates_) return;
    std::vector<std::size_t> unshown;
    for (std::size_t d = directory; d != NO_DIRECTORY && !directory_shown_[d]; d = candidates_->directories[d].parent)
        unshown.push_back(d);
    const bool escape = is_terminal_stream(stdout);
    for (auto d = unshown.rbegin(); d != unshown.rend(); ++d) {
        directory_shown_[*d] = true;
        std::printf("ADD %s\n", shown_name(candidates_->directory_path(*d), escape).c_str());
    }
}

// Replaces the file list by the archive's regular files and directories that exist on disk.
void AddRun::find_update_files(std::FILE* oldfp) {
    const off_t start = rebuild_.tell_old_archive(oldfp);
    StringPool sp;
    init_sp(run_, sp);
    MemberHeader member;
    struct stat st;
    while (read_old_header(run_, oldfp, member)) {
        const unsigned type = mode_type(member.unix_mode);
        if (type == MODE_REGULAR) {
            if (::stat(member.member_name, &st) == 0)
                add_sp(run_, sp, member.member_name, std::strlen(member.member_name) + 1);
        } else if (type == MODE_DIRECTORY) {
            std::string name(member.member_name);
            if (!name.empty() && name.back() == '/') name.pop_back();
            if (::stat(name.c_str(), &st) == 0) add_sp(run_, sp, name.c_str(), name.size() + 1);
        }
        rebuild_.skip_old_data(oldfp, member);
    }
    seek_or_fail(run_, oldfp, start, archive_.name.c_str());
    finish_sp(sp, update_list_);
    files_ = update_list_.names;
}

void AddRun::run() {
    // "./a", "a/./b", "a//b" are compared, stored and removed as "a", "a/b", "a/b".
    plain_paths(run_, files_, plain_list_);
    files_ = plain_list_.names;
    if (!settings_.update_if_newer && files_.empty()) {
        errno = 0;
        run_.error("No files given in argument, do nothing.", "");
        return;
    }
    File oldfp = rebuild_.open_old_archive(CMD_ADD);
    if (settings_.update_if_newer && files_.empty() && !oldfp) run_.fatal_error(archive_.name.c_str());
    const bool old_archive_exists = oldfp != nullptr;
    if (struct stat ast; oldfp && ::fstat(fileno(oldfp.get()), &ast) == 0) {
        old_archive_at_start_ = true;
        old_archive_mtime_ = static_cast<std::int64_t>(ast.st_mtime);
    }
    errno = 0;
    if (settings_.new_archive && oldfp) oldfp.reset();
    rebuild_.choose_new_archive_name(oldfp.get());

    std::FILE* const newfp = settings_.noexec ? nullptr : rebuild_.build_temporary_file();
    run_.reading_name = archive_.name.c_str();
    if (settings_.update_if_newer && files_.empty()) find_update_files(oldfp.get());
    std::vector<struct stat> status;  // each name's status, taken once for the whole walk
    cleaning_files(run_, files_, unix_form_ ? LinkRule::keep : LinkRule::follow, &status);
    // Nothing to add (every name dropped or refused): the archive stays exactly as it was.
    const Candidates files = gather_candidates(files_, status);
    if (files.starts.empty()) {
        if (newfp) rebuild_.discard_temporary_file();
        return;
    }

    // The UNIX form has a line of its own for each directory: no line is printed ahead of one.
    candidates_ = unix_form_ ? nullptr : &files;
    directory_shown_.assign(files.directories.size(), false);
    // More than one thread: files are compressed ahead of the merge, which writes each member
    // in its turn.  Nothing to compress (a dry run, option z) or a single file: as on one thread.
    // A large file is split among the threads, so then every thread is wanted however few files.
    const bool splitting = threads_ > files.starts.size() && may_split(files);
    if (threads_ > 1 && !settings_.noexec && settings_.compress_method > 0 &&
        (files.starts.size() > 1 || splitting)) {
        EncodePool::Options options;
        options.threads =
            splitting ? threads_ : std::min<unsigned>(threads_, static_cast<unsigned>(files.starts.size()));
        options.text = TextOptions{settings_.text_mode, settings_.euc_mode};
        options.compress_method = settings_.compress_method;
        options.quiet = settings_.quiet;
        options.quiet_mode = settings_.quiet_mode;
        options.line_on_terminal = is_terminal_stream(stdout);
        descriptor_budget_ = options.descriptors = spare_descriptors();
        // The writer's encoder first: a file left to it (not compressed ahead, or one that a
        // worker had no memory for) must find what a single-threaded run would.
        if (encoder_.try_prepare()) {
            options.block_size = encoder_.block_size();
            try {
                pool_ = std::make_unique<EncodePool>(run_, options);
                threads_ = pool_->threads();
            } catch (const std::bad_alloc&) {
                threads_ = 0;
            }
            if (threads_ == 0) pool_.reset();  // none could be started: the writer does it all
        }
    }
    for (std::size_t i = 0; i < files.starts.size(); ++i) {
        Prepared p = pool_ ? take_prepared(files) : prepare(files, i);
        const StoredKey stored(files.path(i));
        append_it(files.path(i), unix_form_ ? files.key(i) : stored.text, oldfp, newfp, files.starts[i].directory, p);
    }
    pool_.reset();

    if (oldfp) {
        MemberHeader member;
        for (;;) {
            const off_t pos = rebuild_.tell_old_archive(oldfp.get());
            run_.reading_name = archive_.name.c_str();
            if (!read_old_header(run_, oldfp.get(), member)) break;
            if (settings_.noexec)
                rebuild_.skip_old_data(oldfp.get(), member);
            else
                rebuild_.copy_member(oldfp.get(), pos, newfp, member);
        }
        oldfp.reset();
    }

    if (newfp && members_added_ == 0) {
        // Every file was refused or kept as archived: no archive is created, none rewritten.
        rebuild_.discard_temporary_file();
    } else {
        const std::int64_t size = settings_.noexec ? 0 : rebuild_.finish_temporary_file();
        if (old_archive_exists) rebuild_.build_backup_file();
        rebuild_.report_archive_name_if_different();
        if (!settings_.noexec) rebuild_.put_new_archive_in_place(size);
    }

    if (settings_.delete_after_append) rebuild_.remove_files(files_);
}

}  // namespace

void cmd_add(RunContext& run, const RunSettings& settings) { AddRun(run, settings).run(); }

}  // namespace kiv

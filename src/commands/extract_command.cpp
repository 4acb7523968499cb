// The extract (x, e), print (p) and test (t) commands.
//
// Each selected member goes through extract_one, which builds the output path, decides whether
// the member may be written (asking before an overwrite), decodes it and restores its time stamp
// and permission bits.  The archive is repositioned by the caller after every member; when the
// archive is standard input it cannot seek, so the caller reads past whatever the member left.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <algorithm>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/file.h"
#include "base/settings.h"
#include "codecs/methods.h"
#include "commands/commands.h"
#include "commands/extract_mode.h"
#include "format/header.h"
#include "pipeline/member_decode.h"
#include "stream/indicator.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/inquire.h"

namespace kiv {
namespace {

constexpr std::size_t OUTPUT_PATH = 260;

// The interrupt handler stands for the span of one member's writing; the default handling comes
// back also when a fatal error unwinds through the decode.
class ExtractingFile {
public:
    ExtractingFile() { install_interrupt_handler(); }
    ~ExtractingFile() { default_interrupts(); }
    ExtractingFile(const ExtractingFile&) = delete;
    ExtractingFile& operator=(const ExtractingFile&) = delete;
};

void discard_bytes(std::FILE* fp, std::int64_t count) {
    char buffer[4096];
    while (count > 0) {
        const std::size_t want = count < static_cast<std::int64_t>(sizeof buffer) ? static_cast<std::size_t>(count)
                                                                                 : sizeof buffer;
        const std::size_t got = std::fread(buffer, 1, want, fp);
        if (got == 0) return;  // the end of the archive: get_header then reports it
        count -= static_cast<std::int64_t>(got);
    }
}

// Whether the name can neither climb out of the extraction directory nor start at the root.
bool is_safe_name(const char* name) {
    if (name[0] == '/') return false;
    for (const char* p = name; *p;) {
        const char* end = std::strchr(p, '/');
        const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        if (!end) break;
        p = end + 1;
    }
    return true;
}

// The member name after the directory rules (ignore_directory, a leading "/", OS-9 device).
const char* output_name(const MemberHeader& header, bool ignore_directory) {
    const char* name = header.member_name;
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

bool make_parent_path(const char* path, bool verbose) {
    char buffer[NAME_BUFFER];
    if (!copy_name(buffer, path)) {
        errno = 0;
        error("Path too long, not extracted", path);  // refused, never cut
        return false;
    }
    char* slash = std::strrchr(buffer, '/');
    if (!slash || slash == buffer) {
        message("Why?", "ROOT");
        return false;
    }
    *slash = '\0';
    struct stat st;
    if (::stat(buffer, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error("Not a directory", buffer);
        return false;
    }
    errno = 0;
    if (verbose) std::printf("Making directory \"%s\".", buffer);
    if (::mkdir(buffer, 0777) == 0) return true;
    errno = 0;
    if (!make_parent_path(buffer, verbose)) return false;
    if (::mkdir(buffer, 0777) != 0) {
        message("Cannot make directory", buffer);
        return false;
    }
    return true;
}

// A member's bytes go into a temporary file beside its output path, which takes the path's name
// only once it is whole: until then whatever stood at the path stays, and a failure, a fatal
// error unwinding through the decode, or an interrupt removes the temporary file alone.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file in path's directory, making the directory when it is missing.
    bool create(const char* path, bool verbose) {
        if (try_create(path)) return true;
        errno = 0;
        if (make_parent_path(path, verbose) && try_create(path)) return true;
        error("Cannot extract", path);
        errno = 0;
        return false;
    }
    std::FILE* stream() const { return fp_.get(); }

    // Flushes and closes the file (a failure is fatal, naming writting_filename), after giving it
    // its permission bits and time stamp; those two are not reported when they fail.
    void finish(mode_t mode, std::int64_t stamp) {
        errno = 0;
        if (std::fflush(fp_.get()) != 0 || std::ferror(fp_.get())) {
            if (errno == 0) errno = EIO;
            write_error();
        }
        const int fd = ::fileno(fp_.get());
        ::fchmod(fd, mode);
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<std::time_t>(stamp);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::futimens(fd, times);
        if (std::fclose(fp_.release()) != 0) write_error();
        errno = 0;
    }

    // Moves the finished file to path; false (the file removed) when the rename fails.
    bool commit(const char* path) {
        const InterruptsHeld held;
        if (::rename(extracting_temporary_name, path) != 0) {
            const int reason = errno;
            discard();
            errno = reason;
            return false;
        }
        remove_extracting_file_when_interrupt = 0;
        named_ = false;
        return true;
    }

    void discard() {
        if (!named_ && !fp_) return;
        const InterruptsHeld held;
        fp_.reset();
        if (named_) ::unlink(extracting_temporary_name);
        remove_extracting_file_when_interrupt = 0;
        named_ = false;
    }

private:
    // A unique name in the path's directory, created exclusively, never through a link, and
    // readable by its owner alone until it is finished.
    bool try_create(const char* path) {
        const char* slash = std::strrchr(path, '/');
        const std::size_t dir = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
        static constexpr char PATTERN[] = "kvXXXXXX";
        if (dir + sizeof PATTERN > NAME_BUFFER) return false;
        const InterruptsHeld held;
        std::memcpy(extracting_temporary_name, path, dir);
        std::memcpy(extracting_temporary_name + dir, PATTERN, sizeof PATTERN);
        const int fd = ::mkostemp(extracting_temporary_name, O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        named_ = true;
        remove_extracting_file_when_interrupt = 1;
        fp_.reset(::fdopen(fd, "wb"));
        if (!fp_) {
            ::close(fd);
            discard();
            return false;
        }
        return true;
    }

    File fp_;
    bool named_ = false;  // extracting_temporary_name names a file that is ours to remove
};

bool is_directory(const char* path) {
    struct stat st;
    const bool dir = ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    errno = 0;
    return dir;
}

// The indicator's quiet for the run: the test shows its progress line whatever the options, a
// print never shows one (its bytes go to standard output).
bool indicator_quiet(const RunSettings& s) { return s.verify_mode ? false : s.output_to_stdout ? true : s.quiet; }

mode_t read_umask() {
    const mode_t bits = ::umask(0);
    ::umask(bits);
    return bits;
}

// One run of x, e, p or t.
class ExtractRun {
public:
    explicit ExtractRun(const RunSettings& settings)
        : settings_(settings),
          archive_{settings.archive_name},
          force_(settings.force),
          indicator_(stdout, indicator_quiet(settings), settings.quiet_mode),
          decoder_(indicator_, TextOptions{settings.text_mode, settings.euc_mode}, settings.verify_mode),
          uid_(::geteuid()),
          umask_(read_umask()) {}

    void run();

private:
    bool inquire_extract(const char* path);
    bool kept_after_skip(const char* path, const MemberHeader& header) const;
    std::uint16_t decode_to_stdout(std::FILE* afp, const MemberHeader& header, int method, std::int64_t& taken);
    bool decode_to_file(std::FILE* afp, const MemberHeader& header, int method, std::uint16_t& crc,
                        std::int64_t& taken);
    std::int64_t extract_one(std::FILE* afp, const MemberHeader& header);
    bool is_the_archive(const char* path) const;
    mode_t file_mode(const MemberHeader& header) const;
    void adjust_info(const char* path, const MemberHeader& header) const;
    void adjust_directories();

    const RunSettings& settings_;
    OldArchive archive_;
    // Raised by the answer All: no more questions, every existing file is replaced.
    bool force_;
    // Set by the answer Skip: no more questions, and only newer members replace existing files.
    int skip_flg_ = 0;
    // The output path of the member in hand; a fatal write error names it through
    // writting_filename.
    char extract_path_[OUTPUT_PATH] = {};
    Indicator indicator_;
    MemberDecoder decoder_;
    const uid_t uid_;
    const mode_t umask_;
    // The archive as a file on disk, which no member may replace.
    bool archive_on_disk_ = false;
    dev_t archive_dev_ = 0;
    ino_t archive_ino_ = 0;
    // Directories extracted: their time and mode are given after the last member, since writing
    // their contents would change the time, and a mode without write permission would stop it.
    struct Directory {
        std::string path;
        MemberHeader header;
    };
    std::vector<Directory> directories_;
};

// Whether path names the archive being read (also through another name for the same file).
bool ExtractRun::is_the_archive(const char* path) const {
    struct stat st;
    const bool same = archive_on_disk_ && ::lstat(path, &st) == 0 && st.st_dev == archive_dev_ &&
                      st.st_ino == archive_ino_;
    errno = 0;
    return same;
}

// The permission bits of an extracted file: a UNIX member's own, else those of a new file.
mode_t ExtractRun::file_mode(const MemberHeader& header) const {
    const bool unix_member = header.os_id == 'U' || header.os_id == 'K' || header.os_id == 'X';
    return unix_member && header.has_unix_mode ? extracted_mode(header.unix_mode, uid_, umask_) : created_mode(umask_);
}

// The closing step for what is not written through a PendingFile (directories and members of
// no known kind): the time stamp and, from a UNIX member, the permission bits.
void ExtractRun::adjust_info(const char* path, const MemberHeader& header) const {
    if (is_the_archive(path)) return;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<std::time_t>(header.unix_stamp);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // Never through a link: what we stamp is what we made (or what stands at the path).
    ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
    if ((header.os_id == 'U' || header.os_id == 'K' || header.os_id == 'X') && header.has_unix_mode) {
        struct stat st;
        if (::lstat(path, &st) == 0 && !S_ISLNK(st.st_mode)) ::chmod(path, file_mode(header));
    }
    errno = 0;
}

bool ExtractRun::inquire_extract(const char* path) {
    skip_flg_ = 0;
    struct stat st;
    if (::lstat(path, &st) != 0) {
        errno = 0;
        if (settings_.noexec) std::printf("EXTRACT %s\n", path);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = 0;  // a condition, not a failed call: no stale system text
        error("Already exist (not a file)", path);
        return false;
    }
    if (settings_.noexec) {
        std::printf("EXTRACT %s but file is exist.\n", path);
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

// Deepest first, so that giving a directory its time changes no time already given.
void ExtractRun::adjust_directories() {
    const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    std::stable_sort(directories_.begin(), directories_.end(),
                     [&](const Directory& a, const Directory& b) { return depth(a.path) > depth(b.path); });
    for (const Directory& d : directories_) adjust_info(d.path.c_str(), d.header);
    directories_.clear();
}

// An existing file that is not older than the member is kept after the answer Skip.
bool ExtractRun::kept_after_skip(const char* path, const MemberHeader& header) const {
    struct stat st;
    if (::stat(path, &st) != 0) {
        errno = 0;
        return false;
    }
    return !force_ && static_cast<std::int64_t>(st.st_mtime) >= header.unix_stamp;
}

// Decodes to stdout for print or test.
std::uint16_t ExtractRun::decode_to_stdout(std::FILE* afp, const MemberHeader& header, int method,
                                           std::int64_t& taken) {
    if (!settings_.verify_mode && !settings_.quiet) std::printf("::::::::\n%s\n::::::::\n", extract_path_);
    return decoder_.decode_kvzuf(afp, stdout, header.original_size, header.packed_size, extract_path_, method, &taken);
}

// Writes the member to extract_path.  Returns false when nothing was written (the CRC check
// and the closing step do not run).
bool ExtractRun::decode_to_file(std::FILE* afp, const MemberHeader& header, int method, std::uint16_t& crc,
                                std::int64_t& taken) {
    const bool directory_entry = method == KVD;
    if (!settings_.noexec && !directory_entry && is_the_archive(extract_path_)) {
        error("Would overwrite the archive, not extracted", extract_path_);
        return false;
    }
    // A directory entry meets its directory already made (by an earlier member): no question.
    if (!(directory_entry && is_directory(extract_path_))) {
        if (skip_flg_ == 0 && !inquire_extract(extract_path_) && !force_) return false;
        if (skip_flg_ == 1 && kept_after_skip(extract_path_, header)) {
            if (!settings_.quiet) std::printf("%s : Skipped...\n", extract_path_);
            return false;
        }
    }
    if (settings_.noexec) return false;

    ExtractingFile guard;
    if (directory_entry) {
        crc = decoder_.decode_kvzuf(afp, nullptr, header.original_size, header.packed_size, extract_path_, method,
                                    &taken);
        return false;
    }
    if (is_directory(extract_path_)) {  // after the answer All: a file cannot take a directory's place
        errno = EISDIR;
        error("Cannot extract", extract_path_);
        errno = 0;
        return false;
    }
    PendingFile out;
    if (!out.create(extract_path_, settings_.verbose)) return false;
    crc = decoder_.decode_kvzuf(afp, out.stream(), header.original_size, header.packed_size, extract_path_, method,
                                &taken);
    // Data that runs past the end of the archive is not the member: it never takes the old
    // file's place.  (A stored member's copy stops at the short read itself.)
    if (taken < header.packed_size && (std::feof(afp) || std::ferror(afp))) {
        if (std::ferror(afp)) {
            errno = EIO;
            read_error();
        }
        errno = 0;
        const std::string text = std::string(reading_filename) + ": Unexpected end of file";
        fatal_error(text.c_str());
    }
    out.finish(file_mode(header), header.unix_stamp);
    if (!out.commit(extract_path_)) {
        error("Cannot extract", extract_path_);
        errno = 0;
        return false;
    }
    return true;
}

// Handles one selected member standing at its data; returns the number of data bytes read.
std::int64_t ExtractRun::extract_one(std::FILE* afp, const MemberHeader& header) {
    const bool printing = settings_.output_to_stdout;
    const bool testing = settings_.verify_mode;
    const char* name = output_name(header, settings_.ignore_directory);
    if (!is_safe_name(name)) {
        errno = 0;
        error("Unsafe path, not extracted", header.member_name);
        return 0;
    }
    const int n = settings_.extract_directory
                      ? std::snprintf(extract_path_, OUTPUT_PATH, "%s/%s", settings_.extract_directory->c_str(), name)
                      : std::snprintf(extract_path_, OUTPUT_PATH, "%s", name);
    if (n < 0 || static_cast<std::size_t>(n) >= OUTPUT_PATH) {
        // The output path holds 259 bytes: a longer one is refused, never cut.
        extract_path_[0] = '\0';
        errno = 0;
        error("Path too long, not extracted", header.member_name);
        return 0;
    }
    const char* path = extract_path_;
    std::int64_t taken = 0;
    const unsigned kind = mode_type(header.unix_mode);

    if (kind == MODE_REGULAR) {
        const int method = find_method(header.method_tag);
        if (method < 0) {
            error("Unknown method skiped ...", path);
            return 0;
        }
        // A directory entry has nothing to print and no place in a flat extraction.
        if (method == KVD && ((printing && !testing) || (settings_.ignore_directory && !testing))) return 0;
        reading_filename = archive_.name.c_str();
        // A print writes to standard output: a failed write names that, not the member.
        writting_filename = printing && !testing ? "standard output" : extract_path_;
        std::uint16_t crc = 0;
        if (printing || testing) {
            if (settings_.noexec) {
                std::printf("%s %s\n", testing ? "VERIFY" : "EXTRACT", path);
                return 0;
            }
            crc = decode_to_stdout(afp, header, method, taken);
        } else if (!decode_to_file(afp, header, method, crc, taken)) {
            return taken;
        }
        errno = 0;
        if (header.has_crc && crc != header.data_crc) error("CRC error", path);
    } else if (kind == MODE_DIRECTORY || kind == MODE_SYMLINK) {
        // A flat extraction has no place for directories: nothing is made or stamped.
        if (testing || settings_.ignore_directory) return 0;
        if (settings_.noexec) {
            if (!settings_.quiet) std::printf("EXTRACT %s (directory)\n", path);
            return 0;
        }
        if (kind == MODE_SYMLINK) {
            const LinkName link = split_link_name(path);
            const std::string shown =
                link.has_target ? std::string(link.name) + " -> " + std::string(link.target) : std::string(path);
            warning("Can't make Symbolic Link", shown.c_str());
            return 0;
        }
        if (printing || !make_parent_path(path, settings_.verbose)) return 0;
        directories_.push_back({path, header});
        return 0;
    } else {
        error("Unknown information", path);
    }
    if (!printing && !testing && kind != MODE_REGULAR) adjust_info(path, header);
    return taken;
}

void ExtractRun::run() {
    const File afp = open_old_archive(archive_, CMD_EXTRACT);
    if (!afp) fatal_error(archive_.name.c_str());
    struct stat st;
    if (::fstat(::fileno(afp.get()), &st) == 0 && S_ISREG(st.st_mode)) {
        archive_on_disk_ = true;
        archive_dev_ = st.st_dev;
        archive_ino_ = st.st_ino;
    }
    errno = 0;
    if (archive_is_msdos_sfx1(archive_.name.c_str())) skip_msdos_sfx1_code(afp.get());
    const bool from_stdin = afp.get() == stdin;
    PatternUse patterns(settings_.cmd_filev);
    MemberHeader header;
    // Header messages name the archive; nothing of this run is named once it is over.
    struct ReadingArchive {
        explicit ReadingArchive(const char* name) { reading_filename = name; }
        ~ReadingArchive() { reading_filename = ""; }
    } const reading(archive_.name.c_str());
    HeaderRead got = read_header(afp.get(), header);
    // A file whose very first header has no known shape is no archive.
    if (got == HeaderRead::unknown) {
        errno = 0;
        error("Not an archive:", archive_.name.c_str());
        return;
    }
    for (; got == HeaderRead::member; got = read_header(afp.get(), header)) {
        if (patterns.select(header.member_name)) {
            // extract_one reports the data bytes it read, so the rest of the member is skipped
            // from where the stream stands (a member read whole needs no seek at all).
            const std::int64_t taken = extract_one(afp.get(), header);
            if (from_stdin)
                discard_bytes(afp.get(), header.packed_size - taken);
            else if (taken != header.packed_size)
                ::fseeko(afp.get(), static_cast<off_t>(header.packed_size - taken), SEEK_CUR);
        } else if (from_stdin) {
            discard_bytes(afp.get(), header.packed_size);
        } else {
            ::fseeko(afp.get(), static_cast<off_t>(header.packed_size), SEEK_CUR);
        }
    }
    adjust_directories();
    patterns.report_unused();
}

}  // namespace

void cmd_extract(const RunSettings& settings) { ExtractRun(settings).run(); }

}  // namespace kiv

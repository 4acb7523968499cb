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
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/file.h"
#include "base/settings.h"
#include "codecs/methods.h"
#include "commands/commands.h"
#include "format/header.h"
#include "pipeline/member_decode.h"
#include "stream/indicator.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/inquire.h"

namespace kiv {
namespace {

constexpr std::size_t OUTPUT_PATH = 260;

// Blocks the interrupt signals for a span, so that creating the output and raising the flag that
// names it cannot be split by the handler.
class InterruptsBlocked {
public:
    InterruptsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~InterruptsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t saved_;
};

// Lowers the clean-up flag and restores the default signal handling, also when a fatal error
// unwinds through the decode.
class ExtractingFile {
public:
    ExtractingFile() { install_interrupt_handler(); }
    ~ExtractingFile() {
        remove_extracting_file_when_interrupt = 0;
        default_interrupts();
    }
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

void adjust_info(const char* path, const MemberHeader& header) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<std::time_t>(header.unix_stamp);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // Never through a link: what we stamp is what we wrote (or what stands at the path).
    ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
    if (header.os_id == 'U' || header.os_id == 'K' || header.os_id == 'X') {
        struct stat st;
        if (::lstat(path, &st) == 0 && !S_ISLNK(st.st_mode)) ::chmod(path, header.unix_mode & 07777);
    }
    errno = 0;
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

// Opens a new file, never through a link and never onto a file that appeared at the path after
// the old one was removed.
File open_new_file(const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) return nullptr;
    File fp(::fdopen(fd, "wb"));
    if (!fp) ::close(fd);
    return fp;
}

File open_with_make_path(const char* path, bool verbose) {
    File fp = open_new_file(path);
    if (!fp) {
        errno = 0;
        if (make_parent_path(path, verbose)) fp = open_new_file(path);
        if (!fp) error("Cannot extract", path);
    }
    errno = 0;
    return fp;
}

bool is_directory(const char* path) {
    struct stat st;
    const bool dir = ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    errno = 0;
    return dir;
}

// The indicator's quiet for the run: the test shows its progress line whatever the options, a
// print never shows one (its bytes go to standard output).
bool indicator_quiet(const RunSettings& s) { return s.verify_mode ? false : s.output_to_stdout ? true : s.quiet; }

// One run of x, e, p or t.
class ExtractRun {
public:
    explicit ExtractRun(const RunSettings& settings)
        : settings_(settings),
          archive_{settings.archive_name},
          force_(settings.force),
          indicator_(stdout, indicator_quiet(settings), settings.quiet_mode),
          decoder_(indicator_, TextOptions{settings.text_mode, settings.euc_mode}, settings.verify_mode) {}

    void run();

private:
    bool inquire_extract(const char* path);
    bool kept_after_skip(const char* path, const MemberHeader& header) const;
    std::uint16_t decode_to_stdout(std::FILE* afp, const MemberHeader& header, int method, std::int64_t& taken);
    bool decode_to_file(std::FILE* afp, const MemberHeader& header, int method, std::uint16_t& crc,
                        std::int64_t& taken);
    std::int64_t extract_one(std::FILE* afp, const MemberHeader& header);

    const RunSettings& settings_;
    OldArchive archive_;
    // Raised by the answer All: no more questions, every existing file is replaced.
    bool force_;
    // Set by the answer Skip: no more questions, and only newer members replace existing files.
    int skip_flg_ = 0;
    // The output path of the member in hand; the interrupt handler reads it through
    // writting_filename while the file is being written.
    char extract_path_[OUTPUT_PATH] = {};
    Indicator indicator_;
    MemberDecoder decoder_;
};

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

// Writes the member to extract_path.  Returns false when nothing was decoded (the CRC check
// and the closing step do not run).
bool ExtractRun::decode_to_file(std::FILE* afp, const MemberHeader& header, int method, std::uint16_t& crc,
                                std::int64_t& taken) {
    const bool directory_entry = method == KVD;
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
    File out;
    if (!directory_entry) {
        ::unlink(extract_path_);  // never rmdir: a directory in the way makes the creation fail
        errno = 0;
        {
            InterruptsBlocked blocked;
            out = open_with_make_path(extract_path_, settings_.verbose);
            if (out) remove_extracting_file_when_interrupt = 1;
        }
        if (!out) return false;
    }
    crc = decoder_.decode_kvzuf(afp, out.get(), header.original_size, header.packed_size, extract_path_, method,
                                &taken);
    if (out && std::fclose(out.release()) != 0) write_error();
    return !directory_entry;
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
        writting_filename = extract_path_;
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
    } else {
        error("Unknown information", path);
    }
    if (!printing && !testing) adjust_info(path, header);
    return taken;
}

void ExtractRun::run() {
    const File afp = open_old_archive(archive_, CMD_EXTRACT);
    if (!afp) fatal_error(archive_.name.c_str());
    if (archive_is_msdos_sfx1(archive_.name.c_str())) skip_msdos_sfx1_code(afp.get());
    const bool from_stdin = afp.get() == stdin;
    MemberHeader header;
    while (get_header(afp.get(), header)) {
        if (need_file(header.member_name, settings_.cmd_filev)) {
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
}

}  // namespace

void cmd_extract(const RunSettings& settings) { ExtractRun(settings).run(); }

}  // namespace kiv

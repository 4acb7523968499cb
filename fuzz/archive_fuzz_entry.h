// The archive fuzz entry: arbitrary bytes as an archive file, run in-process through the real
// test command (`kiv t`) and then the real extract command (`kiv xf` into a scratch directory),
// so that the header reader, the member walk, extract_one and its path-safety rules all see the
// input.  Shared by the libFuzzer target, its replay runner and the test suite.
//
// The archive lives in memory: one memfd for the process, rewritten for each input and opened by
// the commands as /proc/self/fd/N, a real file (seekable, with a size, as a disk archive is) that
// costs no disk and no file per input.  The extraction itself writes real files, since what it
// must not do is write outside its directory: that directory exists before the run, as a user's
// would, and lies two levels down the scratch directory, so that an escape of one or two ".."
// lands inside the scratch tree where the check after each input sees it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "format/header.h"

namespace kiv::fuzz {

// An input whose members hold more than this in all is only walked.  The decoders have targets of
// their own; here a member's bytes matter for where they go, and a few KiB show that as well as
// a megabyte does (the time of an input grows with what it decodes).
constexpr std::int64_t FUZZ_DECODE_LIMIT = std::int64_t{16} << 10;

// The names of the scratch tree: <root>/<OUTER>/<INNER> is the extraction directory.
inline constexpr const char* FUZZ_OUTER = "up";
inline constexpr const char* FUZZ_INNER = "out";

// The process's scratch directory and in-memory archive.
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/kiv-fuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        root = name;
        target = root / FUZZ_OUTER / FUZZ_INNER;
        if (::mkdir((root / FUZZ_OUTER).c_str(), 0700) != 0 || ::mkdir(target.c_str(), 0700) != 0) std::abort();
        archive_fd_ = ::memfd_create("kiv-fuzz-archive", 0);
        if (archive_fd_ < 0) std::abort();
        archive = "/proc/self/fd/" + std::to_string(archive_fd_);
    }
    ~Scratch() {
        ::close(archive_fd_);
        clear(root);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // The archive's bytes become these.
    void hold(const std::uint8_t* data, std::size_t size) const {
        if (::ftruncate(archive_fd_, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(archive_fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }

    // True when the directory holds nothing but the entry `only`.
    static bool holds_only(const std::filesystem::path& dir, const char* only) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return false;
        bool alone = true;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != only) alone = false;
        }
        ::closedir(d);
        return alone;
    }

    // Whether the scratch tree outside the extraction directory is as it was made (the
    // extraction may have changed the directories' modes, so they are put back first).
    bool untouched() const {
        struct stat st;
        for (const std::filesystem::path& dir : {root, root / FUZZ_OUTER, target}) {
            if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
            if ((st.st_mode & 07777) != 0700) ::chmod(dir.c_str(), 0700);
        }
        return holds_only(root, FUZZ_OUTER) && holds_only(root / FUZZ_OUTER, FUZZ_INNER);
    }

    // Removes what the extraction left in the target, keeping the target itself.
    void empty_target() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(target, ec)) clear(entry.path());
    }

    // Removes everything below path (and path), whatever modes the extraction gave it.
    static void clear(const std::filesystem::path& path) {
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
            ::chmod(path.c_str(), 0700);
            for (const auto& entry : std::filesystem::directory_iterator(path, ec)) clear(entry.path());
        }
        std::filesystem::remove(path, ec);
    }

    std::filesystem::path root, target;
    std::string archive;

private:
    int archive_fd_ = -1;
};

// Standard output goes nowhere for a span (the test command shows its progress lines always).
class StdoutSilenced {
public:
    StdoutSilenced() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        static const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
    }
    ~StdoutSilenced() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutSilenced(const StdoutSilenced&) = delete;
    StdoutSilenced& operator=(const StdoutSilenced&) = delete;

private:
    int saved_;
};

// The members that the header reader finds, and whether all of them are small enough to decode.
struct Walk {
    int members = 0;
    bool decodable = true;
};

inline Walk walk_headers(const std::uint8_t* data, std::size_t size) {
    Walk walk;
    if (size == 0) return walk;
    std::FILE* fp = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!fp) std::abort();
    std::int64_t total = 0;
    RunContext run;
    try {
        MemberHeader h;
        while (get_header(run, fp, h)) {
            ++walk.members;
            if (h.original_size < 0 || h.original_size > FUZZ_DECODE_LIMIT - total)
                walk.decodable = false;
            else
                total += h.original_size;
            if (::fseeko(fp, static_cast<off_t>(h.packed_size), SEEK_CUR) != 0) break;
        }
    } catch (const RunEnded&) {
    }
    std::fclose(fp);
    return walk;
}

// Runs one command as a run of its own; a fatal error ends it as it ends a run.
inline void run_command(void (*command)(RunContext&, const RunSettings&), const RunSettings& settings) {
    RunContext run;
    try {
        command(run, settings);
    } catch (const RunEnded&) {
    }
}

// The one scratch tree of the process.
inline Scratch& fuzz_scratch() {
    static Scratch scratch;
    return scratch;
}

// Returns the number of members walked.  Aborts when the extraction wrote outside its directory.
inline int fuzz_archive(const std::uint8_t* data, std::size_t size) {
    Scratch& scratch = fuzz_scratch();
    const Walk walk = walk_headers(data, size);
    if (walk.decodable) {
        scratch.hold(data, size);
        StdoutSilenced silenced;
        RunSettings settings;
        settings.cmd = CMD_EXTRACT;
        settings.archive_name = scratch.archive;
        settings.quiet = settings.force = true;  // "q": no lines, no questions
        settings.verify_mode = true;
        run_command(cmd_extract, settings);
        settings.verify_mode = false;
        settings.extract_directory = scratch.target;
        run_command(cmd_extract, settings);
    }
    if (!scratch.untouched()) std::abort();  // a member escaped the extraction
    scratch.empty_target();
    return walk.members;
}

}  // namespace kiv::fuzz

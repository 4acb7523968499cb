// The archive fuzz entry: arbitrary bytes as an archive file, run in-process through the real
// test command (`kiv t`) and then the real extract command (`kiv xf` into a scratch directory),
// so that the header reader, the member walk, extract_one and its path-safety rules all see the
// input.  Shared by the libFuzzer target, its replay runner and the test suite.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "format/header.h"

namespace kiv::fuzz {

// An input with a member larger than this is only walked: decoding and writing it would take
// long for one input, and nothing in the larger sizes is reached by fewer bytes of input.
constexpr std::int64_t FUZZ_DECODE_LIMIT = std::int64_t{1} << 20;

// The process's scratch directory: the archive as `in.kvz`, the extraction below `out`.
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/kiv-fuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        root = name;
    }
    ~Scratch() { clear(root); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Removes everything below path (and path), whatever modes the extraction gave it.
    static void clear(const std::filesystem::path& path) {
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
            ::chmod(path.c_str(), 0700);
            for (const auto& entry : std::filesystem::directory_iterator(path, ec)) clear(entry.path());
        }
        std::filesystem::remove(path, ec);
    }

    std::filesystem::path root;
};

// Standard output goes nowhere for a span (the test command shows its progress lines always).
class StdoutSilenced {
public:
    StdoutSilenced() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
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

inline Walk walk_headers(const std::string& path) {
    Walk walk;
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) std::abort();
    try {
        MemberHeader h;
        while (get_header(fp, h)) {
            ++walk.members;
            if (h.original_size > FUZZ_DECODE_LIMIT) walk.decodable = false;
            if (::fseeko(fp, static_cast<off_t>(h.packed_size), SEEK_CUR) != 0) break;
        }
    } catch (const RunEnded&) {
    }
    std::fclose(fp);
    return walk;
}

// Runs one command; a fatal error ends it as it ends a run.
inline void run_command(void (*command)(const RunSettings&), const RunSettings& settings) {
    try {
        command(settings);
    } catch (const RunEnded&) {
    }
}

// Returns the number of members walked.  Aborts when the extraction wrote outside its directory.
inline int fuzz_archive(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    const std::string archive = scratch.root / "in.kvz";
    std::FILE* fp = std::fopen(archive.c_str(), "wb");
    if (!fp || std::fwrite(data, 1, size, fp) != size || std::fclose(fp) != 0) std::abort();

    const Walk walk = walk_headers(archive);
    if (walk.decodable) {
        StdoutSilenced silenced;
        RunSettings settings;
        settings.cmd = CMD_EXTRACT;
        settings.archive_name = archive;
        settings.quiet = settings.force = true;  // "q": no lines, no questions
        settings.verify_mode = true;
        run_command(cmd_extract, settings);
        settings.verify_mode = false;
        settings.extract_directory = scratch.root / "out";
        run_command(cmd_extract, settings);
    }
    for (const auto& entry : std::filesystem::directory_iterator(scratch.root)) {
        const std::string name = entry.path().filename();
        if (name != "in.kvz" && name != "out") std::abort();  // a member escaped the extraction
    }
    Scratch::clear(scratch.root / "out");
    error_reported = false;
    return walk.members;
}

}  // namespace kiv::fuzz

// A stream that closes itself: every file the library opens is held by one, so that a run ended
// early (a fatal error unwinding to the entry point) leaves no stream open behind it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv {

struct FileCloser {
    // The standard streams belong to the process, not to the holder.
    void operator()(std::FILE* fp) const {
        if (fp != stdin && fp != stdout && fp != stderr) std::fclose(fp);
    }
};

using File = std::unique_ptr<std::FILE, FileCloser>;

// A seek on a stdio stream drops its buffer and costs a system call or two, where reading past
// a short stretch mostly copies from the buffer: a walk over many small members would otherwise
// make a seek per member.  Longer stretches (and any step back) are sought.
constexpr std::int64_t SKIP_READ_LIMIT = 64 * 1024;
inline bool skips_by_reading(std::int64_t count) { return count > 0 && count <= SKIP_READ_LIMIT; }

// Reads count bytes of fp into nowhere: false when the stream ends or fails first (ferror tells
// which).
inline bool read_past(std::FILE* fp, std::int64_t count) {
    char buffer[4096];
    while (count > 0) {
        const std::size_t want = count < static_cast<std::int64_t>(sizeof buffer) ? static_cast<std::size_t>(count)
                                                                                 : sizeof buffer;
        const std::size_t got = std::fread(buffer, 1, want, fp);
        if (got < want) return false;
        count -= static_cast<std::int64_t>(got);
    }
    return true;
}

// renameat, straight to the kernel where it has the call: the C library's wrappers lie on a
// piece of its text that nothing else a run does touches, and that piece would stay resident
// for one call.  0, or -1 with errno set, as renameat answers.
inline int rename_at(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef SYS_renameat
    return static_cast<int>(::syscall(SYS_renameat, from_dir, from, to_dir, to));
#else
    return ::renameat(from_dir, from, to_dir, to);
#endif
}
inline int rename_path(const char* from, const char* to) { return rename_at(AT_FDCWD, from, AT_FDCWD, to); }

}  // namespace kiv

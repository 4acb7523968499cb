#include "base/thread_count.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string_view>
#include <unistd.h>

namespace kiv {

namespace {
constexpr unsigned MAX_THREADS = 256;  // beyond this, more threads only cost memory

// "quota period" from cpu.max: ceil(quota / period); 0 for "max" or no file.  Read and parsed
// by hand: scanf would bring a large part of the C library into every run's memory.
unsigned cgroup_quota() {
    const int fd = ::open("/sys/fs/cgroup/cpu.max", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    if (got <= 0) return 0;
    const char* const end = text + got;
    long long quota = 0, period = 0;
    const auto q = std::from_chars(text, end, quota);  // "max": no quota
    if (q.ec != std::errc() || q.ptr == end || *q.ptr != ' ' || quota <= 0) return 0;
    const auto r = std::from_chars(q.ptr + 1, end, period);
    if (r.ec != std::errc() || period <= 0) return 0;
    return static_cast<unsigned>(std::min<long long>(quota / period + (quota % period != 0), MAX_THREADS));
}
}  // namespace

unsigned available_processors() {
    unsigned n = 1;
    cpu_set_t set;
    // When the affinity call fails, n stays 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    const unsigned quota = cgroup_quota();
    if (quota > 0 && quota < n) n = quota;
    return n < MAX_THREADS ? n : MAX_THREADS;
}

unsigned run_thread_count() {
    if (const char* v = std::getenv("KIV_THREADS")) {
        // Read as strtol reads it (leading white space and a plus sign allowed; a number too
        // large is the most threads), without its pages of the C library.
        std::string_view text(v);
        text.remove_prefix(std::min(text.find_first_not_of(" \t\n\v\f\r"), text.size()));
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        unsigned long n = 0;
        const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        const bool whole = stop == text.data() + text.size() && stop != text.data();
        if (whole && error == std::errc::result_out_of_range) return MAX_THREADS;
        if (whole && error == std::errc() && n > 0) return n < MAX_THREADS ? static_cast<unsigned>(n) : MAX_THREADS;
    }
    return available_processors();
}

}  // namespace kiv

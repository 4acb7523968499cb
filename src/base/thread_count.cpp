/*
 * Picks a run's thread count: the environment's number if usable, else the affinity count lowered
 * by any cgroup quota, both capped at MAX_THREADS.
 */
#include "base/thread_count.h"

#include <cstdio>
#include <cstdlib>
#include <sched.h>

namespace kiv {

namespace {
constexpr unsigned MAX_THREADS = 256;  // beyond this, more threads only cost memory

// "quota period" from cpu.max: ceil(quota / period); 0 for "max" or no file.
unsigned cgroup_quota() {
    std::FILE* fp = std::fopen("/sys/fs/cgroup/cpu.max", "r");
    if (!fp) return 0;
    char quota[32] = {};
    long long period = 0;
    const int got = std::fscanf(fp, "%31s %lld", quota, &period);
    std::fclose(fp);
    if (got != 2 || period <= 0) return 0;
    char* end = nullptr;
    const long long q = std::strtoll(quota, &end, 10);
    if (end == quota || *end != '\0' || q <= 0) return 0;  // "max": no quota
    // Rounds up: 150000 over 100000 gives 2, and 50000 gives 1 rather than the 0 that means no
    // quota.
    return static_cast<unsigned>((q + period - 1) / period);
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
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        // Trailing text as in "4x", zero or a negative number falls through to the processor
        // count; 1000 becomes 256.
        if (end != v && *end == '\0' && n > 0) return n < static_cast<long>(MAX_THREADS) ? static_cast<unsigned>(n) : MAX_THREADS;
    }
    return available_processors();
}

}  // namespace kiv

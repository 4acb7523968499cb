/*
 * Picks a thread count from 1 up by trying sources in turn, with 0 meaning undecided.
 */
#include "pipeline/run_threads.h"

#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <thread>

namespace kiv {

int run_threads() {
    const int saved = errno;  // a probe is no failure a later message should show
    int threads = 0;
    if (const char* text = std::getenv("KIV_THREADS"); text && *text) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        // "8x", "0" and "-2" leave threads at 0 and so fall through to the probe; "1000" gives
        // 256.
        if (*end == '\0' && n > 0) threads = n > 256 ? 256 : static_cast<int>(n);
    }
    if (threads == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) threads = CPU_COUNT(&set);
        // The affinity call fails if the kernel's mask outgrows cpu_set_t; hardware_concurrency
        // may itself return 0.
        if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
        if (threads <= 0) threads = 1;
    }
    errno = saved;
    return threads;
}

}  // namespace kiv

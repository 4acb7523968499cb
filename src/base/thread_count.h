// How many threads a run may use.
#pragma once

namespace kiv {

// KIV_THREADS when it holds a positive number (1: everything on one thread, as always);
// otherwise the processors this process may run on, within the cgroup's CPU quota.
unsigned run_thread_count();

// The processors this process may run on: its affinity mask, and the quota of
// /sys/fs/cgroup/cpu.max when one is set (rounded up).  At least 1.
unsigned available_processors();

}  // namespace kiv

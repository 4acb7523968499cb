// Runs the built kiv under strace's fault injection, and tells which system calls a run makes,
// so that a loop can hit every call of a kind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

namespace kiv::test {

using ShellResult = RunResult;

inline bool have_strace() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The environment of a run under strace, on `threads` threads.  The sanitizer's leak check
// cannot run under ptrace, and its symbolizer, started under the same injection, may wait for
// ever; every other check stays on.  The loops that count calls count those of one thread
// (strace counts each thread's calls apart), so one thread is the default.  UNDER_PTRACE is
// that default: a thread count written before it is overridden by its own.
inline std::string under_ptrace(unsigned threads = 1) {
    return "KIV_THREADS=" + std::to_string(threads) +
           " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:symbolize=0 ";
}
inline const std::string UNDER_PTRACE = under_ptrace();

// Whether the injected failure met the dynamic loader (a build with shared libraries, such as
// the sanitizer's) or the sanitizer's own probe of memory (a write to its pipe that it expects
// to succeed or fail with EFAULT): that run tells nothing about kiv.
inline bool injection_missed_kiv(const ShellResult& r) {
    return r.err.find("error while loading shared libraries") != std::string::npos ||
           (r.err.find("AddressSanitizer: CHECK failed") != std::string::npos &&
            r.err.find("write_errno") != std::string::npos);
}

// "exec strace ... kiv <kiv_args>" with one injection (strace passes the tracee's ending on).
inline std::string traced(const std::string& inject, const std::string& kiv_args, unsigned threads = 1) {
    return under_ptrace(threads) + "exec strace -f -o /dev/null -e inject=" + inject + " " KIV_BINARY " " + kiv_args;
}

// How often `kiv <kiv_args>` in cwd makes each system call (call: count).  `prepare` is run
// first, as the runs under injection will be.
inline std::map<std::string, int> syscall_counts(const std::string& cwd, const std::string& prepare,
                                                 const std::string& kiv_args) {
    TempDir scratch;
    const std::string table = scratch / "counts";
    run_shell(prepare + "; " + under_ptrace() + "exec strace -f -c -o " + table + " " KIV_BINARY " " + kiv_args, cwd);
    std::map<std::string, int> counts;
    std::istringstream in(read_file(table));
    for (std::string line; std::getline(in, line);) {
        // "% time  seconds  usecs/call  calls  [errors]  syscall"; the name is the last field.
        std::istringstream fields(line);
        std::string f[6];
        int n = 0;
        while (n < 6 && fields >> f[n]) ++n;
        if (n < 5 || f[0].find_first_not_of("0123456789.") != std::string::npos || f[n - 1] == "total") continue;
        counts[f[n - 1]] = std::atoi(f[3].c_str());
    }
    return counts;
}

}  // namespace kiv::test

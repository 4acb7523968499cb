// Running kiv under strace, unshare or a shell for the rebuild's end-to-end tests, and the
// checks they share: the archive holds the whole old or the whole new archive, and no
// temporary file ("kv" and six characters) is left anywhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/process.h"

namespace kiv::test {

using Ran = RunResult;

inline bool is_temporary_name(const std::string& name) {
    static const std::regex pattern("kv[A-Za-z0-9]{6}");
    return std::regex_match(name, pattern);
}

inline std::set<std::string> temporary_files_in(const std::string& dir) {
    std::set<std::string> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (is_temporary_name(e->d_name)) found.insert(e->d_name);
        ::closedir(d);
    }
    return found;
}

// Temporary files in /tmp that were not there before and stay: other tests running at the same
// time make short-lived ones of their own, which are given a moment to go.
inline std::set<std::string> left_in_tmp(const std::set<std::string>& before) {
    std::set<std::string> left;
    for (int attempt = 0; attempt < 20; ++attempt) {
        left.clear();
        for (const std::string& t : temporary_files_in("/tmp"))
            if (!before.count(t)) left.insert(t);
        if (left.empty()) break;
        ::usleep(100000);
    }
    return left;
}

inline bool tool_works(const std::string& script) { return run_shell(script, "/").status == 0; }

// How many calls of `syscall` a run of the command makes.
inline int count_calls(const std::string& syscall, const std::vector<std::string>& command, const std::string& cwd) {
    TempDir out;
    std::vector<std::string> args = {"strace", "-f", "-qq", "-o", out / "trace", "-e", "trace=" + syscall};
    args.insert(args.end(), command.begin(), command.end());
    run_program(args, cwd);
    const std::regex call("^([0-9]+ +)?" + syscall + "\\(");
    int n = 0;
    std::string text = read_file(out / "trace");
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (std::regex_search(text.substr(at, end - at), call)) ++n;
        at = end + 1;
    }
    return n;
}

}  // namespace kiv::test

// Runs the built kiv binary as a user would and captures what it says.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kiv::test {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string cwd;                 // empty: the current directory
    std::string input;               // written to standard input (a pipe)
    bool stdin_from_null = false;    // standard input from /dev/null instead of a pipe
    std::vector<std::string> env;    // extra NAME=value entries (TZ=UTC is always set first)
};

// Options that run kiv in cwd (and, when asked, with standard input from /dev/null).
inline RunOptions in_dir(const std::string& cwd, bool stdin_from_null = false) {
    RunOptions o;
    o.cwd = cwd;
    o.stdin_from_null = stdin_from_null;
    return o;
}

// Runs KIV_BINARY with the arguments (argv[0] not included).
RunResult run_kiv(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs kiv in cwd, standard input from /dev/null, with KIV_THREADS=threads.
inline RunResult run_kiv_threads(const std::vector<std::string>& args, const std::string& cwd, unsigned threads) {
    RunOptions o = in_dir(cwd, true);
    o.env = {"KIV_THREADS=" + std::to_string(threads)};
    return run_kiv(args, o);
}

// Runs argv (a program on PATH, or a path) in cwd: TZ=UTC, standard input from /dev/null,
// standard output discarded, standard error captured (out stays empty).
RunResult run_program(const std::vector<std::string>& args, const std::string& cwd);
// run_program of /bin/sh -c command.
RunResult run_shell(const std::string& command, const std::string& cwd);

// Runs kiv with standard input, output and error on a pseudo-terminal.  `replies` are typed one
// by one, each after the terminal has shown `prompt` once more.  Returns everything shown.
RunResult run_kiv_pty(const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& replies, const std::string& prompt);

// A fresh directory below the system's temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs "KIV_BINARY args" in dir under strace, tracing only `calls` (strace's -e trace= list),
// and returns the trace: one line per call.  The run must end with status 0.  `env` is
// prefixed to the command ("NAME=value ...").
std::string traced_kiv_calls(const TempDir& dir, const std::string& calls, const std::string& args,
                             const std::string& env = "");

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

// Marks every descriptor of this process above standard error close-on-exec, so that the
// programs it runs start with standard input, output and error alone (what a test runner left
// open would count against a limit of open files set for them).
void keep_descriptors_from_children();

// Descriptors that a sanitizer's checks open for a moment (a pipe each, on any thread), to be
// added to a limit of open files that a test sets: without them a check that finds none fails.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int SANITIZER_DESCRIPTORS = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int SANITIZER_DESCRIPTORS = 8;
#else
inline constexpr int SANITIZER_DESCRIPTORS = 0;
#endif
#else
inline constexpr int SANITIZER_DESCRIPTORS = 0;
#endif

// `kiv <command> one.kvz <args>` on one thread and `kiv <command> many.kvz <args>` on 16, each in
// cwd after the shell command `limit` (a ulimit): their results and standard output, which goes
// to a file of `logs` before the limit (the shell's own redirection may need a descriptor above
// it).  Removes both archives first.
struct OneAndMany {
    RunResult run[2];
    std::string out[2];
};
inline OneAndMany run_one_and_many(const std::string& limit, const std::string& command, const std::string& args,
                                   const std::string& cwd, const TempDir& logs) {
    OneAndMany r;
    for (int k = 0; k < 2; ++k) {
        const std::string name = k == 0 ? "one" : "many";
        std::remove((cwd + "/" + name + ".kvz").c_str());
        r.run[k] = run_shell("exec >'" + logs / "out" + "'; " + limit + " && KIV_THREADS=" + (k == 0 ? "1" : "16") +
                                 " '" KIV_BINARY "' " + command + " " + name + ".kvz " + args,
                             cwd);
        r.out[k] = read_file(logs / "out");
    }
    return r;
}

}  // namespace kiv::test

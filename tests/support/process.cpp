/*
 * Starts programs by fork and exec, collects what they print through pipes or a pseudo-terminal,
 * and turns their end into one status number. The runs share an order: create the channels, fork,
 * let the child rewire its descriptors and exec, read until end of file, and only then reap the
 * child. run_shell and traced_kiv_calls are built on run_program, which captures standard error
 * alone. run_kiv and run_kiv_pty execute KIV_BINARY directly and share the argument, environment
 * and status helpers. The rest handles scratch directories, whole-file reads and writes, and
 * inherited descriptors.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kiv::test {
namespace {

// The returned pointers point into `storage`, which must stay alive and unchanged until the exec.
// All strings are stored before the first pointer is taken, because a growing vector would move
// them.
std::vector<char*> make_argv(const std::vector<std::string>& args, std::vector<std::string>& storage) {
    storage.clear();
    storage.push_back(KIV_BINARY);
    for (const auto& a : args) storage.push_back(a);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

// An exit with 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Called in the child after the fork, so the test's own environment stays as it was. putenv keeps
// the pointer it is given, hence the strdup. TZ is set first, so an entry in `env` can replace it.
void child_env(const std::vector<std::string>& env) {
    setenv("TZ", "UTC", 1);
    for (const auto& e : env) putenv(strdup(e.c_str()));
}

}  // namespace

RunResult run_program(const std::vector<std::string>& args, const std::string& cwd) {
    int err[2];
    if (::pipe(err) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_in = ::open("/dev/null", O_RDONLY), null_out = ::open("/dev/null", O_WRONLY);
        ::dup2(null_in, 0);
        ::dup2(null_out, 1);
        ::dup2(err[1], 2);
        for (int fd : {null_in, null_out, err[0], err[1]}) ::close(fd);
        // 126 stands for a directory that could not be entered and 127 for a failed exec, as in a
        // shell. _exit leaves the exit handlers and stdio buffers copied from the parent alone.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::setenv("TZ", "UTC", 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    RunResult r;
    char buffer[4096];
    // Reading comes before waitpid, since a child blocked on a full pipe would never exit. End of
    // file needs every write end closed, the parent's copy included.
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) r.err.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
    return r;
}

std::string traced_kiv_calls(const TempDir& dir, const std::string& calls, const std::string& args,
                             const std::string& env) {
    const std::string trace = dir / "trace";
    // The leak check of a sanitizer build cannot run under the tracer.
    const RunResult r = run_shell(env + " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=" + calls + " -o " + trace +
                                      " " KIV_BINARY " " + args + " </dev/null",
                                  dir.path());
    // A nonzero status fails the test without stopping it, so the trace is still returned.
    EXPECT_EQ(r.status, 0) << args << r.err;
    return read_file(trace);
}

RunResult run_shell(const std::string& command, const std::string& cwd) {
    return run_program({"/bin/sh", "-c", command}, cwd);
}

RunResult run_kiv(const std::vector<std::string>& args, const RunOptions& options) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
    std::vector<std::string> storage;
    auto argv = make_argv(args, storage);
    pid_t pid = fork();
    if (pid == 0) {
        if (options.stdin_from_null) {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
        } else {
            dup2(in[0], 0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Were the child to keep in[1], its own copy would hold the pipe open and its standard
        // input would never end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        child_env(options.env);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that exits without reading its input then makes write fail instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    RunResult r;
    std::size_t written = 0;
    // With nothing to send, closing at once gives a piped child an immediate end of file; -1 marks
    // the end as closed for the loop.
    if (options.stdin_from_null || options.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    pollfd fds[3];
    bool out_open = true, err_open = true;
    while (out_open || err_open || in[1] >= 0) {
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        // Open descriptors are packed from slot 0, so once input is done output takes slot 0 and
        // errors slot 1.
        if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; idx_in = n++; }
        if (out_open) { fds[n] = {out[0], POLLIN, 0}; idx_out = n++; }
        if (err_open) { fds[n] = {err[0], POLLIN, 0}; idx_err = n++; }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[65536];
        // Any event counts, not just POLLOUT: when the reader is gone, the write fails and the
        // pipe is closed, where an ignored error event would keep poll returning.
        if (idx_in >= 0 && fds[idx_in].revents) {
            ssize_t w = write(in[1], options.input.data() + written, options.input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            if (w <= 0 || written == options.input.size()) { close(in[1]); in[1] = -1; }
        }
        if (idx_out >= 0 && fds[idx_out].revents) {
            ssize_t k = read(out[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, static_cast<std::size_t>(k)); else out_open = false;
        }
        if (idx_err >= 0 && fds[idx_err].revents) {
            ssize_t k = read(err[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, static_cast<std::size_t>(k)); else err_open = false;
        }
    }
    close(out[0]);
    close(err[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = decode_status(wstatus);
    return r;
}

// Both output streams arrive through the one terminal, so everything lands in `out` and `err`
// stays empty.
RunResult run_kiv_pty(const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& replies, const std::string& prompt) {
    std::vector<std::string> storage;
    auto argv = make_argv(args, storage);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty");
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        child_env({});
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunResult r;
    std::size_t next_reply = 0, prompts_answered = 0;
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        // The 20 seconds limit each silence, not the whole run.
        int p = poll(&fd, 1, 20000);
        if (p <= 0) break;  // a question left unanswered: give up (the child is killed below)
        char buf[4096];
        ssize_t k = read(master, buf, sizeof buf);
        // On Linux, reading the master fails once the child's side is closed, so an error here is
        // also the ordinary end.
        if (k <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(k));
        // Count the prompts shown so far and answer each new one.
        std::size_t shown = 0;
        // Recounting from the start finds a prompt that was split between two reads.
        for (std::size_t at = r.out.find(prompt); at != std::string::npos; at = r.out.find(prompt, at + 1)) ++shown;
        while (prompts_answered < shown) {
            ++prompts_answered;
            if (next_reply < replies.size()) {
                const std::string& reply = replies[next_reply++];
                if (reply == "\x04") {
                    termios t;  // end of input: the terminal's EOF character on an empty line
                    tcgetattr(master, &t);
                    char eof = static_cast<char>(t.c_cc[VEOF]);
                    (void)!write(master, &eof, 1);
                } else {
                    (void)!write(master, reply.data(), reply.size());
                }
            }
        }
    }
    // A child that has already exited keeps its own status, as it is not yet reaped; one still
    // running ends with 137.
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = decode_status(wstatus);
    close(master);
    return r;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kivtest.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Permissions are restored first, because rm cannot empty a directory that a test left
    // unwritable.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    (void)!std::system(cmd.c_str());
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

void keep_descriptors_from_children() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        // "." and ".." convert to 0 and are skipped with the standard descriptors; `own` is closed
        // below.
        if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(d);
}

}  // namespace kiv::test

// An interrupt while a large member is being written removes the partly written temporary file
// (or drops it, where it has no name yet) and leaves the file it was to replace.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "support/extract_fixture.h"
#include "support/process.h"

namespace kiv::test {
namespace {

// The name of the first entry of dir that begins with "kv", or "".
std::string temporary_in(const std::string& dir) {
    std::string found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (found.empty() && std::string(e->d_name).rfind("kv", 0) == 0) found = e->d_name;
        ::closedir(d);
    }
    return found;
}

// The unnamed file that process pid holds open in dir ("<dir>/#<inode> (deleted)"), as a path
// under /proc by which it can be examined, or "".
std::string unnamed_in(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::string found;
    if (DIR* d = ::opendir(fds.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            char target[4096];
            const std::string fd = fds + "/" + e->d_name;
            const ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string t(target, static_cast<std::size_t>(n));
            if (t.rfind(dir + "/#", 0) == 0 && t.find(" (deleted)") != std::string::npos) found = fd;
        }
        ::closedir(d);
    }
    return found;
}

// The first child of pid (strace's tracee), or pid itself when it has none.
pid_t tracee_of(pid_t pid) {
    const std::string children = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return children.empty() ? pid : static_cast<pid_t>(std::stol(children));
}

struct Outcome {
    std::string temporary;  // the named temporary file seen while the member was written
    bool unnamed = false;   // the member was written to a file without a name
    unsigned temporary_mode = 0;
    int wstatus = 0;
    std::string err;
};

// Runs "kiv xf -" in `cwd` (under `strace`'s arguments when they are given), feeding the
// archive through a pipe that we hold open, and sends `signo` to kiv once its temporary output
// file exists.
Outcome interrupt_extraction(const std::string& cwd, const std::string& head, int signo,
                             const std::vector<std::string>& strace) {
    int in[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::vector<std::string> words = strace;
    for (const char* w : {KIV_BINARY, "xf", "-"}) words.emplace_back(w);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        for (int fd : {in[0], in[1], err[0], err[1], null}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::setenv("TZ", "UTC", 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0:symbolize=0", 1);  // no leak check under ptrace
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    Outcome o;
    EXPECT_EQ(::write(in[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    pid_t kiv = pid;
    std::string held;
    for (int i = 0; i < 1000 && o.temporary.empty() && held.empty(); ++i) {
        kiv = tracee_of(pid);
        o.temporary = temporary_in(cwd);
        held = unnamed_in(kiv, cwd);
        if (o.temporary.empty() && held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    o.unnamed = !held.empty();
    if (!o.temporary.empty()) o.temporary_mode = status(cwd + "/" + o.temporary).st_mode & 07777;
    struct stat st {};
    if (o.unnamed && ::stat(held.c_str(), &st) == 0) o.temporary_mode = st.st_mode & 07777;  // through the link
    // Let the writer reach its blocking read of the data that never comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (o.unnamed) {
        EXPECT_EQ(temporary_in(cwd), "") << "a name before the file is whole";
    }
    ::kill(kiv, signo);
    ::waitpid(pid, &o.wstatus, 0);
    ::close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) o.err.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    return o;
}

TEST(ExtractInterrupt, RemovesThePartlyWrittenFileAndKeepsTheOldOne) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::uint32_t size = 64u << 20;  // stored, 64 MiB, of which only the first MiB is sent
    const std::string data(1u << 20, 'x');
    UnixMember m{.name = "big.bin", .data = data, .original = size};
    std::string member = build(m);
    // The header declares all 64 MiB of packed data.
    const std::size_t header_size = member.size() - data.size();
    member[7] = static_cast<char>(size & 0xFF);
    member[8] = static_cast<char>((size >> 8) & 0xFF);
    member[9] = static_cast<char>((size >> 16) & 0xFF);
    member[10] = static_cast<char>(size >> 24);
    ASSERT_GT(header_size, 24u);
    struct Case {
        const char* label;
        std::vector<std::string> strace;  // the command kiv runs under
        bool unnamed;
    };
    std::vector<Case> cases = {{"without a name", {}, true}};
    if (std::system("strace -V >/dev/null 2>&1") == 0) {  // a file system that makes no unnamed file
        cases.push_back({"named", {"strace", "-f", "-o", "/dev/null", "-P", ".", "-e", "inject=openat:error=EOPNOTSUPP"}, false});
    }
    for (const Case& c : cases) {
        for (int signo : {SIGINT, SIGHUP, SIGTERM}) {
            const std::string context = std::string(c.label) + " " + std::to_string(signo);
            TempDir dir;
            write_file(dir / "big.bin", "old");
            const Outcome o = interrupt_extraction(dir.path(), member, signo, c.strace);
            ASSERT_EQ(o.unnamed, c.unnamed) << context;
            ASSERT_TRUE(o.unnamed || !o.temporary.empty()) << context;
            EXPECT_EQ(o.temporary_mode, 0600u) << context << ": the owner's alone until it is whole";
            ASSERT_TRUE(WIFSIGNALED(o.wstatus)) << context << " " << o.err;
            EXPECT_EQ(WTERMSIG(o.wstatus), signo);
            // A file without a name is reported under the name it was to get.
            const std::string removed = o.unnamed ? "kv[A-Za-z0-9]{6}" : o.temporary;
            EXPECT_TRUE(std::regex_search(o.err, std::regex("Kiv: Interrupted\n \nKiv: Removing " + removed + "\n")))
                << context << ": " << o.err;
            EXPECT_EQ(temporary_in(dir.path()), "") << context;
            EXPECT_EQ(read_file(dir / "big.bin"), "old") << context;
        }
    }
}

}  // namespace
}  // namespace kiv::test

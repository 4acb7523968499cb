// An interrupt while a large member is being written removes the partly written temporary file
// and leaves the file it was to replace.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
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

struct Outcome {
    std::string temporary;  // the temporary file seen while the member was written
    unsigned temporary_mode = 0;
    int wstatus = 0;
    std::string err;
};

// Runs "kiv xf -" in `cwd`, feeding the archive through a pipe that we hold open, and sends
// `signo` once the temporary output file exists.
Outcome interrupt_extraction(const std::string& cwd, const std::string& head, int signo) {
    int in[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        for (int fd : {in[0], in[1], err[0], err[1], null}) ::close(fd);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::setenv("TZ", "UTC", 1);
        ::execl(KIV_BINARY, KIV_BINARY, "xf", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    Outcome o;
    EXPECT_EQ(::write(in[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (int i = 0; i < 1000 && o.temporary.empty(); ++i) {
        o.temporary = temporary_in(cwd);
        if (o.temporary.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!o.temporary.empty()) o.temporary_mode = status(cwd + "/" + o.temporary).st_mode & 07777;
    // Let the writer reach its blocking read of the data that never comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, signo);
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
    for (int signo : {SIGINT, SIGHUP, SIGTERM}) {
        TempDir dir;
        write_file(dir / "big.bin", "old");
        const Outcome o = interrupt_extraction(dir.path(), member, signo);
        ASSERT_FALSE(o.temporary.empty()) << signo;
        EXPECT_EQ(o.temporary_mode, 0600u) << "the owner's alone until it is whole";
        ASSERT_TRUE(WIFSIGNALED(o.wstatus)) << signo << " " << o.err;
        EXPECT_EQ(WTERMSIG(o.wstatus), signo);
        EXPECT_NE(o.err.find("Kiv: Interrupted\n \nKiv: Removing " + o.temporary + "\n"), std::string::npos) << o.err;
        EXPECT_FALSE(exists(dir / o.temporary)) << signo;
        EXPECT_EQ(read_file(dir / "big.bin"), "old") << signo;
    }
}

}  // namespace
}  // namespace kiv::test

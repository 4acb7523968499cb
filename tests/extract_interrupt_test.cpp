// An interrupt while a large member is being written removes the partly written file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/extract_fixture.h"
#include "support/process.h"

namespace kiv::test {
namespace {

struct Outcome {
    bool file_appeared = false;
    int wstatus = 0;
    std::string err;
};

// Runs "kiv x -" in `cwd`, feeding the archive through a pipe that we hold open, and sends
// `signo` once the output file exists.
Outcome interrupt_extraction(const std::string& cwd, const std::string& head, const std::string& output, int signo) {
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
        ::execl(KIV_BINARY, KIV_BINARY, "x", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    Outcome o;
    EXPECT_EQ(::write(in[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (int i = 0; i < 1000 && !o.file_appeared; ++i) {
        o.file_appeared = exists(cwd + "/" + output);
        if (!o.file_appeared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

TEST(ExtractInterrupt, RemovesThePartlyWrittenFile) {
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
        const Outcome o = interrupt_extraction(dir.path(), member, "big.bin", signo);
        EXPECT_TRUE(o.file_appeared) << signo;
        ASSERT_TRUE(WIFSIGNALED(o.wstatus)) << signo << " " << o.err;
        EXPECT_EQ(WTERMSIG(o.wstatus), signo);
        EXPECT_NE(o.err.find("Kiv: Interrupted\n \nKiv: Removing big.bin\n"), std::string::npos) << o.err;
        EXPECT_FALSE(exists(dir / "big.bin")) << signo;
    }
}

}  // namespace
}  // namespace kiv::test

// The names a rebuild works on, end to end: a symbolic link keeps pointing at the updated
// archive, names that are not regular files are refused before anything is created, and write
// failures on a closed pipe, over a file size limit or on a full disk clean up after themselves.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"
#include "support/rebuild_scene.h"
#include "support/rebuild_walk.h"

namespace kiv::test {
namespace {

bool is_link_to(const std::string& path, const std::string& target) {
    char buffer[1024];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == target;
}

TEST(RebuildNames, SymbolicLinkKeepsPointingAtTheUpdatedArchive) {
    TempDir dir;
    ::mkdir((dir / "store").c_str(), 0755);
    write_file(dir / "a", "first");
    write_file(dir / "b", "second");
    ASSERT_EQ(run_kiv({"aq", "store/real.kvz", "a"}, in_dir(dir.path())).status, 0);
    const std::string old_bytes = read_file(dir / "store/real.kvz");
    ASSERT_EQ(::symlink("store/real.kvz", (dir / "link.kvz").c_str()), 0);

    // Each command through the link: the link stays, the file it names changes, the backup
    // lies beside that file.
    ASSERT_EQ(run_kiv({"aq", "link.kvz", "b"}, in_dir(dir.path())).status, 0);
    EXPECT_TRUE(is_link_to(dir / "link.kvz", "store/real.kvz"));
    EXPECT_EQ(read_file(dir / "store/real.bak"), old_bytes);
    EXPECT_NE(run_kiv({"l", "store/real.kvz"}, in_dir(dir.path())).out.find(" b\n"), std::string::npos);
    ASSERT_EQ(run_kiv({"dq", "link.kvz", "a"}, in_dir(dir.path())).status, 0);
    EXPECT_TRUE(is_link_to(dir / "link.kvz", "store/real.kvz"));
    const std::string listing = run_kiv({"l", "link.kvz"}, in_dir(dir.path())).out;
    EXPECT_EQ(listing.find(" a\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" b\n"), std::string::npos) << listing;
    EXPECT_FALSE(path_exists(dir / "link.bak"));

    // A dangling link names the archive to create.
    ASSERT_EQ(::symlink("store/fresh.kvz", (dir / "dangling.kvz").c_str()), 0);
    ASSERT_EQ(run_kiv({"aq", "dangling.kvz", "a"}, in_dir(dir.path())).status, 0);
    EXPECT_TRUE(is_link_to(dir / "dangling.kvz", "store/fresh.kvz"));
    EXPECT_NE(run_kiv({"l", "store/fresh.kvz"}, in_dir(dir.path())).out.find(" a\n"), std::string::npos);
    EXPECT_TRUE(temporary_files_in(dir.path()).empty());
    EXPECT_TRUE(temporary_files_in(dir / "store").empty());
}

TEST(RebuildNames, NameThatIsNotARegularFileIsRefusedBeforeAnythingIsCreated) {
    TempDir dir;
    write_file(dir / "f", "data");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((dir / "folder.kvz").c_str(), 0755), 0);
    // Links of the test's own, so that a regression replaces the link, never the device.
    ASSERT_EQ(::symlink("/dev/null", (dir / "null.kvz").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/stdin", (dir / "in.kvz").c_str()), 0);
    const int entries = count_entries(dir.path());
    for (const char* name : {"fifo", "folder.kvz", "null.kvz", "in.kvz"})
        for (const char* command : {"a", "c", "d"}) {
            SCOPED_TRACE(std::string(command) + " " + name);
            const RunResult r = run_kiv({command, name, "f"}, in_dir(dir.path()));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Kiv: Fatal error: " + std::string(name) + ": not a regular file\n");
            EXPECT_EQ(count_entries(dir.path()), entries) << "nothing created or renamed";
        }
    struct stat st;
    ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(is_link_to(dir / "in.kvz", "/dev/stdin"));
}

// "kiv a - big | head -c 10": the closed pipe is a write error, and the temporary file goes.
TEST(RebuildNames, ClosedPipeOnStandardOutputIsAWriteError) {
    TempDir dir;
    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(dir / "big", big);
    const auto tmp_before = temporary_files_in("/tmp");
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        ::execl(KIV_BINARY, KIV_BINARY, "az", "-", "big", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    char head[10];
    std::size_t got = 0;
    for (ssize_t n; got < sizeof head && (n = ::read(out[0], head + got, sizeof head - got)) > 0;)
        got += static_cast<std::size_t>(n);
    EXPECT_EQ(got, sizeof head);
    ::close(out[0]);  // like head -c 10
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    EXPECT_EQ(message, "Kiv: Fatal error: starndard output: Broken pipe\n");
    EXPECT_TRUE(left_in_tmp(tmp_before).empty());
}

// Over the file size limit (SIGXFSZ ignored, EFBIG reported) and on a full temporary
// directory: the old archive stays, the temporary file goes.
TEST(RebuildNames, FileSizeLimitAndFullDiskAreWriteErrors) {
    TempDir dir;
    write_file(dir / "small", "small");
    std::string noise(256 << 10, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 11);
    write_file(dir / "noise", noise);
    ASSERT_EQ(run_kiv({"aq", "arc.kvz", "small"}, in_dir(dir.path())).status, 0);
    const std::string old_bytes = read_file(dir / "arc.kvz");
    const std::string kiv = KIV_BINARY;

    Ran r = run_shell("ulimit -f 64 && exec " + kiv + " azq arc.kvz noise", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Kiv: Fatal error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "arc.kvz"), old_bytes);
    EXPECT_TRUE(temporary_files_in(dir.path()).empty());

    if (!tool_works("unshare -m sh -c 'mount -t tmpfs tmpfs /mnt'"))
        GTEST_SKIP() << "no mount namespace with a tmpfs allowed here (unshare -m)";
    ::mkdir((dir / "w").c_str(), 0755);
    r = run_shell("unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs w && " + kiv +
                      " azqw=w arc.kvz noise; rc=$?; ls -A w > w.list; exit $rc'",
                  dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "arc.kvz"), old_bytes);
    EXPECT_EQ(read_file(dir / "w.list"), "");
    EXPECT_TRUE(temporary_files_in(dir.path()).empty());
}

}  // namespace
}  // namespace kiv::test

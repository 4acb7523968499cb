// Failures that used to pass for success: standard output that cannot be written, and a listing
// of an archive whose last member runs past the end of the file.  Standard output that fails in
// a run that has put its new archive in place is an error (status 2), not the fatal one that
// promises the archive left as it was; the reason is that of the write that failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bytes.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;

struct Ran {
    int status = -1;
    std::string err;
};

// Runs kiv in dir with standard output sent to `out` (a shell redirection target); `prefix`
// goes before the program (assignments, or a tracer).
Ran run_to(const TempDir& dir, const std::string& args, const std::string& out, const std::string& prefix = "") {
    const std::string err = dir / "stderr.log";
    const std::string cmd = "cd '" + dir.path() + "' && TZ=UTC " + prefix + " '" KIV_BINARY "' " + args +
                            " </dev/null >" + out + " 2>'" + err + "'";
    const int w = std::system(cmd.c_str());
    return {WIFEXITED(w) ? WEXITSTATUS(w) : -1, read_file(err)};
}

TEST(OutputFailures, AFullStandardOutputEndsTheRunWithStatusOne) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    TempDir dir;
    write_file(dir / "arc.kvz", fixture_member("a.txt", std::string(5000, 'a')) + std::string(1, '\0'));
    // A few bytes (held in the buffer to the end), progress lines flushed one by one (nothing
    // left to write at the end: the reason is the first failed write's), and a stored member
    // printed.
    struct Case {
        const char* args;
        const char* message;
    };
    for (const Case& c : {Case{"l arc.kvz", "Kiv: Fatal error: standard output: No space left on device\n"},
                          Case{"v arc.kvz", "Kiv: Fatal error: standard output: No space left on device\n"},
                          Case{"tv arc.kvz", "Kiv: Fatal error: standard output: No space left on device\n"},
                          Case{"p arc.kvz", "Kiv: Fatal error: standard output: No space left on device\n"}}) {
        SCOPED_TRACE(c.args);
        const Ran r = run_to(dir, c.args, "/dev/full");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }
    const Ran ok = run_to(dir, "l arc.kvz", "/dev/null");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");
}

bool have_full_device() { return ::access("/dev/full", W_OK) == 0; }

// The commands that replace the archive do their whole work, a move removes its files, and the
// failure of the lines shown is reported after it, on one thread as on several (the files
// compressed ahead show their lines through the writer).
TEST(OutputFailures, AFailureAfterTheArchiveIsReplacedIsAnError) {
    if (!have_full_device()) GTEST_SKIP() << "no /dev/full here";
    const std::string a = "alpha\n", b = std::string(60000, 'b');
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("KIV_THREADS=") + threads);
        TempDir dir;
        const std::string env = std::string("KIV_THREADS=") + threads;
        write_file(dir / "a", a);
        write_file(dir / "b", b);
        Ran r = run_to(dir, "m m.kvz a b", "/dev/full", env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Kiv: Error: standard output: No space left on device\n");
        EXPECT_FALSE(path_exists(dir / "a"));
        EXPECT_FALSE(path_exists(dir / "b"));
        EXPECT_EQ(walked_names(read_file(dir / "m.kvz")), (std::vector<std::string>{"A", "B"}));
        ASSERT_EQ(run_to(dir, "e m.kvz", "/dev/null", env).status, 0);
        EXPECT_TRUE(read_file(dir / "a") == a && read_file(dir / "b") == b);

        // The delete command, keeping a member and removing the last one (no archive is left).
        for (const char* args : {"d m.kvz a", "d m.kvz b"}) {
            SCOPED_TRACE(args);
            r = run_to(dir, args, "/dev/full", env);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "Kiv: Error: standard output: No space left on device\n");
        }
        EXPECT_FALSE(path_exists(dir / "m.kvz"));
    }
}

// A failure before the new archive is in place is fatal and the only message: nothing is
// removed and no archive is made.  The second file cannot be opened.
TEST(OutputFailures, AFatalErrorBeforeTheArchiveIsReplacedStaysFatal) {
    if (!have_full_device()) GTEST_SKIP() << "no /dev/full here";
    if (!have_strace() || std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE("KIV_THREADS=" + std::to_string(threads));
        TempDir dir;
        write_file(dir / "a", std::string(30000, 'a'));
        write_file(dir / "b", std::string(30000, 'b'));
        // Named by its whole path, which the tracer's filter matches as the call gives it.
        const std::string b = dir / "b";
        const Ran r = run_to(dir, "m m.kvz a '" + b + "'", "/dev/full",
                             under_ptrace(threads) + "strace -f -o /dev/null -P '" + b +
                                 "' -e trace=openat -e inject=openat:error=EACCES");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Kiv: Fatal error: " + b + ": Permission denied\n");
        EXPECT_TRUE(path_exists(dir / "a") && path_exists(dir / "b"));
        EXPECT_FALSE(path_exists(dir / "m.kvz"));
    }
}

// One write of standard output fails and the later ones succeed: the reason is still that
// write's, for a listing, a deletion and a move of many buffers (their lines are not flushed
// one by one).
TEST(OutputFailures, TheReasonOfOneFailedWriteIsKept) {
    if (!have_strace() || std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    std::string many;
    for (int i = 0; i < 300; ++i) many += fixture_member("member-with-a-rather-long-name-" + std::to_string(i), "x");
    write_file(dir / "many.kvz", many + std::string(1, '\0'));
    write_file(dir / "a", "alpha\n");
    write_file(dir / "b", std::string(60000, 'b'));
    struct Case {
        const char* args;
        unsigned threads;
        int status;
        const char* message;
    };
    for (const Case& c : {Case{"l many.kvz", 1, 1, "Kiv: Fatal error: standard output: No space left on device\n"},
                          Case{"v many.kvz", 1, 1, "Kiv: Fatal error: standard output: No space left on device\n"},
                          Case{"d gone.kvz 'member-*'", 1, 2, "Kiv: Error: standard output: No space left on device\n"},
                          Case{"m m.kvz a b d", 1, 2, "Kiv: Error: standard output: No space left on device\n"},
                          Case{"m m.kvz a b d", 4, 2, "Kiv: Error: standard output: No space left on device\n"}}) {
        for (const int n : {1, 2}) {
            SCOPED_TRACE(std::string(c.args) + ", threads " + std::to_string(c.threads) + ", write " +
                         std::to_string(n));
            write_file(dir / "a", "alpha\n");
            write_file(dir / "b", std::string(60000, 'b'));
            // Lines of more than one buffer.
            ::mkdir((dir / "d").c_str(), 0755);
            for (int i = 0; i < 100; ++i) write_file(dir / ("d/file-with-a-rather-long-name-" + std::to_string(i)), "x");
            std::remove((dir / "m.kvz").c_str());
            write_file(dir / "gone.kvz", many + std::string(1, '\0'));
            const std::string out = dir / "out.txt";
            write_file(out, "");
            const Ran r = run_to(dir, c.args, "'" + out + "'",
                                 under_ptrace(c.threads) + "strace -f -o /dev/null -P '" + out +
                                     "' -e trace=write -e inject=write:error=ENOSPC:when=" + std::to_string(n));
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.message);
        }
    }
}

// The second member says 4000 bytes of data; the file holds 10 of them.
TEST(OutputFailures, ListingAMemberCutShortIsAnError) {
    TempDir dir;
    const std::string whole = fixture_member("first", "complete") + fixture_member("second", std::string(4000, 'x'));
    write_file(dir / "cut.kvz", whole.substr(0, whole.size() - 3990));
    write_file(dir / "whole.kvz", whole + std::string(1, '\0'));
    struct Case {
        const char* args;
        int status;
    };
    for (const Case& c : {Case{"l cut.kvz", 2}, Case{"v cut.kvz", 2}, Case{"l - < cut.kvz", 2}, Case{"l whole.kvz", 0},
                          Case{"v - < whole.kvz", 0}}) {
        SCOPED_TRACE(c.args);
        const std::string args = c.args;
        const std::string cmd = "cd '" + dir.path() + "' && TZ=UTC '" KIV_BINARY "' " + args + " >'" +
                                dir / "out.log" + "' 2>'" + dir / "err.log" + "'";
        const int w = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(w));
        EXPECT_EQ(WEXITSTATUS(w), c.status);
        const std::string out = read_file(dir / "out.log");
        EXPECT_NE(out.find(" second\n"), std::string::npos) << out;  // still listed, then reported
        EXPECT_NE(out.find(" Total         2 files"), std::string::npos) << out;
        EXPECT_EQ(read_file(dir / "err.log"), c.status ? "Kiv: Error: Archive ends inside member second\n" : "");
    }
}

}  // namespace
}  // namespace kiv

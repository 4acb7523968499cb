// Failures that used to pass for success: standard output that cannot be written, and a listing
// of an archive whose last member runs past the end of the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bytes.h"
#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;

struct Ran {
    int status = -1;
    std::string err;
};

// Runs kiv in dir with standard output sent to `out` (a shell redirection target).
Ran run_to(const TempDir& dir, const std::string& args, const std::string& out) {
    const std::string err = dir / "stderr.log";
    const std::string cmd =
        "cd '" + dir.path() + "' && TZ=UTC '" KIV_BINARY "' " + args + " </dev/null >" + out + " 2>'" + err + "'";
    const int w = std::system(cmd.c_str());
    return {WIFEXITED(w) ? WEXITSTATUS(w) : -1, read_file(err)};
}

TEST(OutputFailures, AFullStandardOutputEndsTheRunWithStatusOne) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    TempDir dir;
    write_file(dir / "arc.kvz", fixture_member("a.txt", std::string(5000, 'a')) + std::string(1, '\0'));
    // A few bytes (held in the buffer to the end) and more than a buffer (written during the
    // run, their failure's reason gone by the end), and a stored member printed.
    struct Case {
        const char* args;
        const char* message;
    };
    for (const Case& c : {Case{"l arc.kvz", "Kiv: Fatal error: standard output: No space left on device\n"},
                          Case{"v arc.kvz", "Kiv: Fatal error: standard output: No space left on device\n"},
                          Case{"tv arc.kvz", "Kiv: Fatal error: standard output: Input/output error\n"},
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

// "kiv --help" and "kiv --version": long options that end the run with their text; a near miss
// is an unknown option, and after "--" or the command word the words are names again.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/process.h"

namespace kiv {
namespace {

using test::run_kiv;
using test::TempDir;

// The project's version as the build configured it (CMakeCache.txt beside the program).
std::string configured_version() {
    std::string build = KIV_BINARY;
    build.erase(build.rfind('/'));
    std::ifstream cache(build + "/CMakeCache.txt");
    const std::string key = "CMAKE_PROJECT_VERSION:STATIC=";
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "";
}

test::RunResult run_in(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "") {
    test::RunOptions options;
    options.cwd = dir.path();
    options.input = input;
    options.stdin_from_null = input.empty();
    return run_kiv(args, options);
}

TEST(CliHelp, HelpAndVersionAloneGoToStandardOutputWithStatusZero) {
    TempDir dir;
    // The usage text is the one a wrong command line gets on standard error.
    const std::string usage = run_in(dir, {}).err;
    ASSERT_EQ(usage.rfind("kiv version " + configured_version() +
                              "\nthreads: KIV_THREADS=<n> in the environment (default: every processor it may use)\n"
                              "usage: kiv [-]{axelvudmcp", 0), 0u) << usage;

    const auto help = run_in(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.err, "");

    const auto version = run_in(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kiv " + configured_version() + "\n");
    EXPECT_EQ(version.err, "");

    // Names waiting on standard input are not read as a file list: there is nothing to list.
    const auto piped = run_in(dir, {"--version"}, "a\nb\n");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, version.out);
    EXPECT_EQ(piped.err, "");
}

TEST(CliHelp, NearMisses) {
    TempDir dir;
    const std::string usage = run_in(dir, {}).err;
    const std::string version = run_in(dir, {"--version"}).out;
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        // Among the long options they end the run before the rest is read.
        {{"--help", "x"}, usage, "", 0},
        {{"--exclude=a", "--version", "arc", "file"}, version, "", 0},
        {{"--help", "--frob"}, usage, "", 0},
        // Spelt otherwise, before the command word, they are options nobody knows.
        {{"--versio"}, "", "Kiv: Unknown option '--versio'.\n" + usage, 1},
        {{"--HELP"}, "", "Kiv: Unknown option '--HELP'.\n" + usage, 1},
        {{"--help="}, "", "Kiv: error option --help=\n" + usage, 1},
        // With one dash it is a name: the lone one, an archive that is not there.
        {{"-help"}, "", "Kiv: Fatal error: -help: No such file or directory\nTry 'kiv --help'.\n", 1},
        // As the archive of a command, or after "--", it is a name like any other.
        {{"l", "--help"}, "", "Kiv: Fatal error: --help: No such file or directory\n", 1},
        {{"--", "--help"}, "", "Kiv: Fatal error: --help: No such file or directory\n", 1},
    };
    for (const Case& c : cases) {
        const auto r = run_in(dir, c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
}

TEST(CliHelp, AnArchiveNamedLikeTheOptionIsListedThroughACommand) {
    TempDir dir;
    test::FixtureMember m;
    m.name = "HELLO.TXT";
    m.data = "hello";
    m.crc = test::slow_crc16(m.data);
    test::write_file(dir / "--help", test::build_member(m) + std::string(1, '\0'));
    const auto r = run_in(dir, {"lq", "--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("HELLO.TXT"), std::string::npos) << r.out;
    // Alone it is the question for the usage text, not this archive.
    EXPECT_EQ(run_in(dir, {"--help"}).out.find("HELLO.TXT"), std::string::npos);
}

}  // namespace
}  // namespace kiv

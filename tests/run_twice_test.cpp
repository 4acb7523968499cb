// Whole commands run in-process, one after another: nothing of one run may reach the next.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/options.h"
#include "support/process.h"

namespace kiv {
namespace {

using test::read_file;
using test::write_file;

struct Ran {
    int status;
    std::string out, err;
    bool operator==(const Ran&) const = default;
};

class RunTwice : public ::testing::Test {
protected:
    void SetUp() override {
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        cwd_ = buffer;
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        // No names on standard input: an empty list selects every member.
        ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
        write_file("f1.txt", std::string(3000, 'a') + "tail\n");
        ::mkdir("d", 0755);
        write_file("d/f2.c", "int main() { return 0; }\n");
        write_file("d/f3.bin", std::string("\x01\x02\x03", 3));
    }
    void TearDown() override { ASSERT_EQ(::chdir(cwd_.c_str()), 0); }

    static Ran kiv(std::vector<std::string> args) {
        args.insert(args.begin(), "kiv");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = kiv_main(static_cast<int>(argv.size()), argv.data());
        std::string err = testing::internal::GetCapturedStderr();
        return {status, testing::internal::GetCapturedStdout(), std::move(err)};
    }

    test::TempDir dir;

private:
    std::string cwd_;
};

TEST_F(RunTwice, EveryCommandGivesTheSameResultTheSecondTime) {
    const Ran add1 = kiv({"a", "one.kvz", "f1.txt", "d"});
    EXPECT_EQ(add1.status, 0) << add1.err;
    EXPECT_EQ(kiv({"a", "two.kvz", "f1.txt", "d"}), add1);
    EXPECT_EQ(read_file("two.kvz"), read_file("one.kvz"));
    EXPECT_EQ(kiv({"ao5", "five.kvz", "f1.txt"}).status, 0);  // another method in the same process
    EXPECT_EQ(kiv({"a", "three.kvz", "f1.txt", "d"}), add1);
    EXPECT_EQ(read_file("three.kvz"), read_file("one.kvz"));

    for (const char* command : {"v", "t", "p"}) {
        const Ran first = kiv({command, "one.kvz"});
        EXPECT_EQ(first.status, 0) << command << first.err;
        EXPECT_EQ(kiv({command, "one.kvz"}), first) << command;
    }

    const Ran x1 = kiv({"xw=out1", "one.kvz"});
    EXPECT_EQ(x1.status, 0) << x1.err;
    const Ran x2 = kiv({"xw=out2", "one.kvz"});
    EXPECT_EQ(x2.status, 0) << x2.err;
    for (const char* name : {"f1.txt", "f2.c", "f3.bin"})
        EXPECT_EQ(read_file(std::string("out2/") + name), read_file(std::string("out1/") + name)) << name;
}

TEST_F(RunTwice, ARunEndedByAnErrorLeavesNothingForTheNext) {
    ASSERT_EQ(kiv({"aq", "one.kvz", "f1.txt", "d"}).status, 0);
    const Ran listed = kiv({"l", "one.kvz"});
    EXPECT_EQ(kiv({"l", "missing.kvz"}).status, 1);       // fatal: no such archive
    EXPECT_EQ(kiv({"dq", "one.kvz", "nothing"}).status, 2);  // rebuilt without a change, nothing found
    EXPECT_EQ(kiv({"ak", "one.kvz", "f1.txt"}).status, 1);   // an option error
    EXPECT_EQ(kiv({"l", "one.kvz"}), listed);

    // A skip in one run (a member already there, not forced) does not skip in the next.
    ASSERT_EQ(kiv({"xqw=out", "one.kvz"}).status, 0);
    write_file("out/f1.txt", "changed");
    const Ran kept = kiv({"xw=out", "one.kvz", "f1.txt"});
    EXPECT_EQ(read_file("out/f1.txt"), "changed") << kept.out << kept.err;
    EXPECT_EQ(kiv({"xfw=out", "one.kvz", "f1.txt"}).status, 0);
    EXPECT_EQ(read_file("out/f1.txt"), std::string(3000, 'a') + "tail\n");

    // A move removes only what it archived in its own run.
    write_file("m1.txt", "moved");
    write_file("m2.txt", "kept");
    EXPECT_EQ(kiv({"mq", "one.kvz", "m1.txt"}).status, 0);
    EXPECT_NE(::access("m1.txt", F_OK), 0);
    EXPECT_EQ(kiv({"aq", "one.kvz", "m2.txt"}).status, 0);
    EXPECT_EQ(::access("m2.txt", F_OK), 0);
}

}  // namespace
}  // namespace kiv

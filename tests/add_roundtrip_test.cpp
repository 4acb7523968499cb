// Files added by kiv come back byte for byte through kiv's own test and extract commands, for
// every writing method and header level.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/bytes.h"
#include "support/rebuild_walk.h"
#include "support/process.h"

namespace kiv {
namespace {

using namespace test;

// The name serves both as the file's path inside the temporary directory and as the argument given
// to kiv.
struct Sample {
    std::string name;
    std::string data;
};

// The test calls this twice, once to write the files and once to compare them, so the generator's
// seed is fixed and both calls give equal bytes.
std::vector<Sample> samples() {
    std::mt19937 gen(11);
    std::string random(70000, '\0');
    for (char& c : random) c = static_cast<char>(gen());
    std::string text;
    // 7919 shares no factor with 1000, so the numbers run 0, 919, 838 and so on, and the lines
    // repeat only after 1000 of them, about 22,000 bytes back.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
    std::string large;  // several 32 KiB windows of mixed content
    // In each stretch of 251 bytes the first 128 hold values 0 to 6 and the other 123 vary more: i
    // = 200 gives 6200 >> 3 = 775, cut to the byte 7.
    for (int i = 0; i < 400000; ++i) large += static_cast<char>(i % 251 < 128 ? i % 7 : (i * 31) >> 3);
    return {
        {"one", "x"},
        {"text.txt", text},
        {"random.bin", random},
        {"runs.bin", std::string(70000, 'a') + std::string(5000, '\0') + std::string(3, 'b')},
        {"pattern.bin", [] { std::string s; for (int i = 0; i < 30000; ++i) s += "ab\x01"; return s; }()},
        {"large.bin", large},
    };
}

class AddRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(AddRoundTrip, TestAndExtractGiveBackEveryFile) {
    TempDir dir;
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    in_dir.stdin_from_null = true;
    // The parameter sits between the command and q, so "o5" makes "ao5q" and the empty one "aq".
    std::vector<std::string> args{"a" + GetParam() + "q", "arc.kvz"};
    for (const Sample& s : samples()) {
        write_file(dir / s.name, s.data);
        args.push_back(s.name);
    }
    const RunResult add = run_kiv(args, in_dir);
    ASSERT_EQ(add.status, 0) << add.err;
    for (const WalkedMember& m : walk_archive(read_file(dir / "arc.kvz")))
        EXPECT_LE(m.packed, m.original) << m.name;

    const RunResult t = run_kiv({"tq", "arc.kvz"}, in_dir);
    EXPECT_EQ(t.status, 0) << t.err;
    // The / binds before the +, so the whole output path follows "w=".
    const RunResult x = run_kiv({"xqw=" + dir / "out", "arc.kvz"}, in_dir);
    ASSERT_EQ(x.status, 0) << x.err;
    for (const Sample& s : samples()) EXPECT_EQ(read_file(dir / ("out/" + s.name)), s.data) << s.name;
}

// Default method, o5, stored; levels 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(MethodsAndLevels, AddRoundTrip, ::testing::Values("", "o5", "z", "0", "2", "o52"));

TEST(AddRoundTripText, TextModeRestoresLineFeeds) {
    TempDir dir;
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "text line " + std::to_string(i) + "\n";
    write_file(dir / "t.txt", text);
    ASSERT_EQ(run_kiv({"atq", "arc.kvz", "t.txt"}, in_dir).status, 0);
    const auto members = walk_archive(read_file(dir / "arc.kvz"));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].original, text.size() + 2000);
    ASSERT_EQ(run_kiv({"xtqw=" + dir / "out", "arc.kvz"}, in_dir).status, 0);
    EXPECT_EQ(read_file(dir / "out/t.txt"), text);
}

// Option e over bytes that are no valid EUC, both ways, against bytes worked out by hand: a byte
// that does not pair is stored unchanged and the byte after it as it is (so that LF gets no CR);
// on the way out every byte after a Shift-JIS lead byte is taken as its second byte.
TEST(AddRoundTripText, EucOptionOnInvalidEucStoresAndRestoresTheseExactBytes) {
    TempDir dir;
    const RunOptions opts = in_dir(dir.path(), true);
    write_file(dir / "e.txt", std::string("\xA1\n\x8E\n\xA4\xA2\n", 7));
    ASSERT_EQ(run_kiv({"aeq", "arc.kvz", "e.txt"}, opts).status, 0);
    const auto members = walk_archive(read_file(dir / "arc.kvz"));
    ASSERT_EQ(members.size(), 1u);
    const std::string archived("\xA1\n\x8E\n\x82\xA0\r\n", 8);
    EXPECT_EQ(members[0].original, archived.size());
    EXPECT_EQ(members[0].crc, slow_crc16(archived));
    ASSERT_EQ(members[0].tag, "-kv0-");  // too short to shrink: the bytes are the member's data
    EXPECT_EQ(members[0].bytes.substr(members[0].bytes.size() - members[0].packed), archived);

    // A1 is half-width katakana (8E A1); 8E leads the pair (8E, 0A): 2 x 8E - E1 = 3B and
    // 0A - 1F = -15h, written as BB EB; 82 A0 is A4 A2 again; CR is dropped.
    ASSERT_EQ(run_kiv({"xeqw=" + dir / "out", "arc.kvz"}, opts).status, 0);
    EXPECT_EQ(read_file(dir / "out/e.txt"), std::string("\x8E\xA1\n\xBB\xEB\xA4\xA2\n", 8));
}

}  // namespace
}  // namespace kiv

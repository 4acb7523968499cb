// "-kv3-" members end to end through the built program: listed, tested, printed and extracted;
// a damaged one reported.  Also the archive fuzz seed of the method.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/bytes.h"
#include "support/kv3_stream.h"
#include "support/process.h"

namespace kiv::test {
namespace {

// Packs test data with the test-side writer, wraps it in archives inside a temporary directory,
// runs the built program there and checks its exit status, messages and extracted files. The size
// and CRC stored in a member come from the unpacked data, so its stream has to decode to exactly
// those bytes. A zero byte follows the last member of each archive.
std::string kv3_member(const std::string& name, const std::string& data, const std::string& packed) {
    FixtureMember m;
    m.tag = "-kv3-";
    m.name = name;
    m.data = packed;
    m.original = static_cast<std::uint32_t>(data.size());
    m.crc = slow_crc16(data);
    return build_member(m);
}

// The last line is cut wherever n falls, so the result has exactly n bytes. The same n gives the
// same text, which the stored fuzz seed relies on.
std::string sample(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of the old method\n";
    s.resize(n);
    return s;
}

TEST(Kv3Cli, ListsTestsPrintsAndExtracts) {
    TempDir dir;
    // a is packed with its position lengths sent, b with the ready-made ones, so one archive takes
    // both forms through every command.
    const std::string a = sample(30000), b = std::string(1000, 'z') + "end";
    write_file(dir / "arc.kvz", kv3_member("a.txt", a, kv3::encode(a, {kv3::Positions::sent, 4000})) +
                                    kv3_member("b.txt", b, kv3::encode(b, {kv3::Positions::ready_made})) +
                                    std::string(1, '\0'));
    RunOptions in_dir;
    in_dir.cwd = dir.path();

    RunResult r = run_kiv({"v", "arc.kvz"}, in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("-kv3-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a.txt"), std::string::npos) << r.out;

    r = run_kiv({"t", "arc.kvz"}, in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Tested"), std::string::npos) << r.out;

    r = run_kiv({"p", "arc.kvz", "b.txt"}, in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(b), std::string::npos);

    r = run_kiv({"x", "arc.kvz"}, in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir / "a.txt") == a);
    EXPECT_EQ(read_file(dir / "b.txt"), b);
}

TEST(Kv3Cli, IncompleteCodeIsReportedAndItsMemberComesBackWhole) {
    TempDir dir;
    // Literal/length lengths of 1 and 2 only: no complete code, but "abb" is 0 10 10 in it.
    TestBits bits;
    // The block's symbol count: three literals.
    bits.put(3, 16);
    std::vector<int> len(kv3::NC, 0);
    len['a'] = 1, len['b'] = 2;
    kv3::put_tree_c(bits, len);
    bits.put(0, 1);
    // 'a' is 0 and 'b' is 10; 1/2 + 1/4 of the code space is used, and the unassigned code 11 does
    // not occur.
    bits.put(0b01010, 5);
    write_file(dir / "arc.kvz", kv3_member("ABB", "abb", bits.bytes()) + std::string(1, '\0'));
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    for (const char* command : {"t", "x"}) {
        const RunResult r = run_kiv({command, "arc.kvz"}, in_dir);
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err, "Kiv: Error: Bad table (5) ABB in arc.kvz\n") << command;
    }
    // Written by the x run, which keeps the decoded bytes although it exits with 2.
    EXPECT_EQ(read_file(dir / "ABB"), "abb");
}

TEST(Kv3Cli, ArchiveFuzzSeedIsWhatTheWriterMakes) {
    // One level-1 member; KIV_WRITE_SEEDS=1 writes it afresh.
    const std::string data = sample(3000);
    const std::string arc = kv3_member("kv3.txt", data, kv3::encode(data, {kv3::Positions::sent, 500})) + std::string(1, '\0');
    const std::string path = std::string(KIV_SOURCE_DIR) + "/fuzz/corpus/archive_fuzz/kv3";
    // Comes before the comparison, so a run with the variable set compares the fresh bytes.
    // Otherwise a change to sample, kv3_member or the writer that alters the archive fails below
    // until the seed is rewritten.
    if (std::getenv("KIV_WRITE_SEEDS")) write_file(path, arc);
    EXPECT_TRUE(read_file(path) == arc);
    TempDir dir;
    write_file(dir / "arc.kvz", arc);
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    for (const char* command : {"t", "x"}) {
        const RunResult r = run_kiv({command, "arc.kvz"}, in_dir);
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.err, "") << command;
    }
    EXPECT_TRUE(read_file(dir / "kv3.txt") == data);
}

}  // namespace
}  // namespace kiv::test

// One archive with a member of every method in the table, built by the test-side writers (none
// of it by kiv), through the built program: list, test, print and extract, from a file and
// from a pipe; a member of an unknown method is reported and skipped, and the rest goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/block_streams.h"
#include "support/adaptive_reference.h"
#include "support/encode_support.h"
#include "support/kv3_stream.h"
#include "support/lzs_streams.h"
#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv::test {
namespace {

// Runs the built program on an archive put together in memory and compares its output and
// extracted files with the bytes each member began as. entries() makes a different text per tag
// and packs it, member() wraps the packed bytes in a header, and SetUp joins the members in list
// order and saves them as arc.kvz. The tests share list, arc and dir, which gtest builds anew for
// each test, so nothing extracted by one test is seen by another.
std::string sample(unsigned seed) {
    static const char* const words[] = {"every ", "method ", "of ", "the ", "table ", "reads\n", "back ", "its "};
    std::string s = "    ";  // leading spaces: matches into the initial window of every method
    // Bits 16 to 18 pick the word because the low bits of such a generator repeat after a few
    // steps. The overflow of x is well-defined unsigned wrapping, and the text ends up 30000 to
    // 30006 bytes long, as the longest word has seven.
    for (unsigned x = seed; s.size() < 30000; x = x * 1103515245u + 12345u) s += words[(x >> 16) % 8];
    return s;
}

struct Entry {
    const char* tag;
    std::string name;
    std::string data;    // the file's bytes
    std::string packed;  // as the member stores them
    int level;
};

std::vector<Entry> entries() {
    std::vector<Entry> e;
    const auto add = [&](const char* tag, std::string (*pack)(const std::string&), int level) {
        // Here tag + 1 drops the leading dash and the substr below drops the trailing one, so
        // "-kv5-" gives "m_kv5.txt".
        const std::string name = std::string("m_") + (tag + 1);
        // The seed is the entry's position plus one, so a member decoded in place of another would
        // not compare equal.
        std::string data = sample(static_cast<unsigned>(e.size()) + 1);
        std::string packed = pack(data);
        e.push_back({tag, name.substr(0, name.size() - 1) + ".txt", std::move(data), std::move(packed), level});
    };
    add("-kv0-", [](const std::string& d) { return d; }, 0);
    add("-kv1-", [](const std::string& d) { return ref_encode_kv1(reference_symbols(d, 12, 60)); }, 1);
    add("-kv2-", [](const std::string& d) { return ref_encode_kv2(d); }, 2);
    add("-kv3-", [](const std::string& d) { return kv3::encode(d); }, 1);
    add("-kv4-", [](const std::string& d) { return encode_fixed(d, 12); }, 2);
    add("-kv5-", [](const std::string& d) { return encode_fixed(d, 13); }, 1);
    add("-kv6-", [](const std::string& d) { return encode_fixed(d, 15); }, 0);
    add("-lzs-", [](const std::string& d) { return encode_lzs(d); }, 1);
    add("-lz5-", [](const std::string& d) { return encode_lz5(d); }, 2);
    add("-lz4-", [](const std::string& d) { return d; }, 1);
    return e;
}

std::string member(const char* tag, const std::string& name, const std::string& packed, const std::string& data,
                   int level) {
    // Size and CRC are taken from the unpacked data, while m.data holds the packed bytes; the
    // check therefore covers what the decoder produces.
    FixtureMember m;
    m.tag = tag;
    m.name = name;
    m.data = packed;
    m.original = static_cast<std::uint32_t>(data.size());
    m.crc = slow_crc16(data);
    m.level = level;
    m.os_id = level == 0 ? -1 : 0;
    return build_member(m);
}

class EveryMethod : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Entry& e : list) {
            const bool stored = std::string(e.tag) == "-kv0-" || std::string(e.tag) == "-lz4-";
            if (!stored) {
                // A fatal failure here also keeps the test body from running. The two stored tags
                // are exempt because their packed form is the data itself.
                ASSERT_LT(e.packed.size(), e.data.size()) << e.tag << " should compress the sample";
            }
            arc += member(e.tag, e.name, e.packed, e.data, e.level);
            // The unknown member sits between -kv3- and -kv4-, so the later members are found only
            // if its five data bytes are passed over correctly.
            if (std::string(e.tag) == "-kv3-") arc += member("-xyz-", "unknown.txt", "?????", "?????", 1);
        }
        // The single zero byte after the directory member marks the end of the archive.
        arc += member("-kvd-", "newdir", "", "", 1) + std::string(1, '\0');
        write_file(dir / "arc.kvz", arc);
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "") const {
        RunOptions options;
        options.cwd = dir.path();
        options.input = input;
        return run_kiv(args, options);
    }

    const std::vector<Entry> list = entries();
    std::string arc;
    TempDir dir;
};

TEST_F(EveryMethod, ListsEveryMemberWithItsMethod) {
    const RunResult v = run({"v", "arc.kvz"});
    EXPECT_EQ(v.status, 0) << v.err;
    for (const Entry& e : list) {
        EXPECT_NE(v.out.find(std::string(e.tag)), std::string::npos) << e.tag;
        EXPECT_NE(v.out.find(" " + e.name + "\n"), std::string::npos) << e.name;
    }
    EXPECT_NE(v.out.find("-xyz-"), std::string::npos);
    // Ten entries, the unknown member and the directory make 12.
    EXPECT_NE(v.out.find(" Total        12 files "), std::string::npos) << v.out;
}

TEST_F(EveryMethod, TestsFromAFileAndFromAPipe) {
    for (const bool pipe : {false, true}) {
        const RunResult t = pipe ? run({"t", "-"}, arc) : run({"t", "arc.kvz"});
        EXPECT_EQ(t.status, 2) << pipe;  // the unknown method is an error
        EXPECT_EQ(t.err, "Kiv: Error: Unknown method skiped ... unknown.txt\n") << pipe;
        // The same lines are expected from file and pipe, including those of members stored after
        // the unknown one.
        for (const Entry& e : list) EXPECT_NE(t.out.find(e.name + "\t- Tested  \n"), std::string::npos) << e.tag << pipe;
        EXPECT_NE(t.out.find("newdir\t- Tested  \n"), std::string::npos);
    }
}

TEST_F(EveryMethod, PrintsAndExtractsEveryMember) {
    for (const Entry& e : list) {
        const RunResult p = run({"pq", "arc.kvz", e.name});
        // Naming one member leaves the unknown one unselected, so the status is 0 here but 2 for
        // the full extraction below.
        EXPECT_EQ(p.status, 0) << e.tag << p.err;
        // A plain truth test keeps 30000 bytes of text out of the failure message.
        EXPECT_TRUE(p.out == e.data) << e.tag;
    }
    const RunResult x = run({"x", "arc.kvz"});
    EXPECT_EQ(x.status, 2);
    EXPECT_EQ(x.err, "Kiv: Error: Unknown method skiped ... unknown.txt\n");
    for (const Entry& e : list) EXPECT_TRUE(read_file(dir / e.name) == e.data) << e.tag;
    EXPECT_TRUE(path_exists(dir / "newdir"));
    EXPECT_FALSE(path_exists(dir / "unknown.txt"));
}

}  // namespace
}  // namespace kiv::test

// "-lzs-" and "-lz5-" members through the built program: list, test, print and extract, from a
// file and from a pipe, and a cut-short member among sound ones.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/bytes.h"
#include "support/lzs_streams.h"
#include "support/process.h"

namespace kiv::test {
namespace {

std::string words(std::size_t size, unsigned seed) {
    static const char* const w[] = {"older ", "member ", "ring ", "flag ", "of ", "the ", "bytes\n", "and "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) s += w[rng() % 8];
    s.resize(size);
    return s;
}

struct Plain {
    std::string name;
    std::string data;
};

// A level-1 member holding `packed` for `plain`, with the CRC of the plain bytes.
std::string member(const char* tag, const Plain& plain, const std::string& packed) {
    FixtureMember m;
    m.tag = tag;
    m.name = plain.name;
    m.data = packed;
    m.original = static_cast<std::uint32_t>(plain.data.size());
    m.crc = slow_crc16(plain.data);
    return build_member(m);
}

class LzsCli : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions options;
        options.cwd = dir.path();
        options.input = input;
        return run_kiv(args, options);
    }
    TempDir dir;
};

TEST_F(LzsCli, MembersListTestPrintAndExtractFromFileAndPipe) {
    const Plain a{"A.TXT", "    " + words(5000, 1)};
    const Plain b{"B.TXT", std::string(30, ' ') + words(100000, 2)};
    const Plain c{"C.TXT", words(700, 3)};
    // B's packed data ends in bytes its stream never reaches, more than one read's worth: read
    // from a pipe, the rest of it must be skipped to find C.
    const std::string junk(70000, '\x5A');
    const std::string arc = member("-lzs-", a, encode_lzs(a.data)) + member("-lz5-", b, encode_lz5(b.data) + junk) +
                            member("-lzs-", c, encode_lzs(c.data)) + std::string(1, '\0');
    write_file(dir / "arc.kvz", arc);

    RunResult r = run({"l", "arc.kvz"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("A.TXT\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("B.TXT\n"), std::string::npos);
    EXPECT_NE(r.out.find(" 3 files"), std::string::npos);
    r = run({"v", "arc.kvz"});
    EXPECT_NE(r.out.find("-lzs-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-lz5-"), std::string::npos);

    for (const char* source : {"arc.kvz", "-"}) {
        const std::string input = std::string(source) == "-" ? arc : "";
        r = run({"t", source}, input);
        EXPECT_EQ(r.status, 0) << source;
        EXPECT_EQ(r.err, "") << source;
        for (const Plain* p : {&a, &b, &c})
            EXPECT_NE(r.out.find(p->name + "\t- Tested  \n"), std::string::npos) << source << r.out;

        r = run({"p", source}, input);
        EXPECT_EQ(r.err, "") << source;
        EXPECT_EQ(r.out, "::::::::\nA.TXT\n::::::::\n" + a.data + "::::::::\nB.TXT\n::::::::\n" + b.data +
                             "::::::::\nC.TXT\n::::::::\n" + c.data)
            << source;

        r = run({"xq", source}, input);
        EXPECT_EQ(r.status, 0) << source;
        EXPECT_EQ(r.err, "") << source;
        for (const Plain* p : {&a, &b, &c}) {
            EXPECT_EQ(read_file(dir / p->name), p->data) << source << " " << p->name;
            std::remove((dir / p->name).c_str());
        }
    }
}

TEST_F(LzsCli, CutShortMemberFailsItsCrcAndTheNextIsStillHandled) {
    const Plain cut_lz5{"CUT5.TXT", words(3000, 4)};
    const Plain cut_lzs{"CUTS.TXT", words(3000, 5)};
    const Plain next{"NEXT.TXT", words(2000, 6)};
    // Each cut member's header gives the shortened data's size: the decoder runs on past it.
    const std::string lz5 = encode_lz5(cut_lz5.data), lzs = encode_lzs(cut_lzs.data);
    const std::string arc = member("-lz5-", cut_lz5, lz5.substr(0, lz5.size() / 2)) +
                            member("-lzs-", cut_lzs, lzs.substr(0, lzs.size() / 2)) +
                            member("-lz5-", next, encode_lz5(next.data)) + std::string(1, '\0');
    write_file(dir / "arc.kvz", arc);
    for (const char* source : {"arc.kvz", "-"}) {
        const std::string input = std::string(source) == "-" ? arc : "";
        RunResult r = run({"tq", source}, input);
        EXPECT_EQ(r.status, 2) << source;
        EXPECT_EQ(r.err, "Kiv: Error: CRC error CUT5.TXT\nKiv: Error: CRC error CUTS.TXT\n") << source;

        r = run({"xq", source}, input);
        EXPECT_EQ(r.status, 2) << source;
        EXPECT_EQ(r.err, "Kiv: Error: CRC error CUT5.TXT\nKiv: Error: CRC error CUTS.TXT\n") << source;
        EXPECT_EQ(read_file(dir / "NEXT.TXT"), next.data) << source;
        // What the stream held comes out, then the decoder's filler up to the original size.
        const std::string got = read_file(dir / "CUT5.TXT");
        EXPECT_GE(got.size(), cut_lz5.data.size());
        EXPECT_LT(got.size(), cut_lz5.data.size() + 18);
        EXPECT_EQ(got.substr(0, 500), cut_lz5.data.substr(0, 500));
        for (const Plain* p : {&cut_lz5, &cut_lzs, &next}) std::remove((dir / p->name).c_str());
    }
}

}  // namespace
}  // namespace kiv::test

// make_table: the examples of canonical tables, a full check of every 16-bit code, incomplete
// codes (built, their unused part symbol 0) and the damaged length sets (refused as a value,
// without a word).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/diagnostics.h"
#include "codecs/maketbl.h"
#include "support/block_streams.h"
#include "support/test_run.h"

namespace kiv {
namespace {

struct Built {
    std::vector<std::uint16_t> table;
    TreeNodes nodes;
    TableBuild result;
    std::string err;
};

Built build(const std::vector<int>& lengths, int w, std::uint16_t fill = 0xBEEF) {
    std::vector<std::uint8_t> len(lengths.begin(), lengths.end());
    Built b;
    b.table.assign(std::size_t{1} << w, fill);
    std::fill(std::begin(b.nodes.left), std::end(b.nodes.left), 0xAAAA);
    std::fill(std::begin(b.nodes.right), std::end(b.nodes.right), 0xAAAA);
    testing::internal::CaptureStderr();
    b.result = make_table(static_cast<int>(len.size()), len.data(), w, b.table.data(), b.nodes);
    b.err = testing::internal::GetCapturedStderr();
    return b;
}

// The symbol a decoder finds for the 16 stream bits `v` (lookup, then the walk).
unsigned lookup(const Built& b, int n, int w, unsigned v) {
    unsigned j = b.table[v >> (16 - w)];
    for (unsigned mask = 1u << (15 - w); j >= static_cast<unsigned>(n); mask >>= 1) {
        if (!mask) return 0xFFFF;
        j = (v & mask) ? b.nodes.right[j] : b.nodes.left[j];
    }
    return j;
}

TEST(MakeTable, SmallExamples) {
    const Built two = build({1, 1}, 8);
    EXPECT_EQ(two.result, TableBuild::built);
    for (int e = 0; e < 256; ++e) EXPECT_EQ(two.table[e], e < 128 ? 0 : 1) << e;
    EXPECT_EQ(two.nodes.left[2], 0xAAAA);  // no node made

    const Built five = build({2, 2, 2, 3, 3}, 8);
    const int first[] = {0, 64, 128, 192, 224, 256};
    for (int s = 0; s < 5; ++s)
        for (int e = first[s]; e < first[s + 1]; ++e) EXPECT_EQ(five.table[e], s) << e;
}

TEST(MakeTable, TwoThirteenBitCodesShareNode510) {
    std::vector<int> len(510, 0);
    for (int s = 0; s < 12; ++s) len[static_cast<std::size_t>(s)] = s + 1;  // 1 - 2^-12 in all
    len[300] = len[400] = 13;
    const Built b = build(len, 12);
    EXPECT_EQ(b.result, TableBuild::built);
    EXPECT_EQ(b.table[4095], 510);
    EXPECT_EQ(b.nodes.left[510], 300);
    EXPECT_EQ(b.nodes.right[510], 400);
    EXPECT_EQ(b.nodes.left[511], 0xAAAA);
}

TEST(MakeTable, EverySixteenBitValueFindsItsCanonicalSymbol) {
    std::vector<std::vector<int>> sets = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 16},
        {3, 3, 3, 3, 3, 3, 3, 3},
        {0, 2, 0, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15},
    };
    std::vector<int> wide(510, 9);  // 2 x 8 + 508 x 9 bits
    wide[3] = wide[77] = 8;
    sets.push_back(wide);
    for (const auto& lengths : sets)
        for (int w : {8, 12}) {
            const int n = static_cast<int>(lengths.size());
            const Built b = build(lengths, w);
            ASSERT_EQ(b.result, TableBuild::built);
            const test::Code code(lengths);
            for (int s = 0; s < n; ++s) {
                const int l = lengths[static_cast<std::size_t>(s)];
                if (l == 0) continue;
                // Every 16-bit value that starts with the code of s, with any tail.
                const unsigned head = code.code[static_cast<std::size_t>(s)] << (16 - l);
                for (unsigned tail : {0u, (1u << (16 - l)) - 1, 0x5555u & ((1u << (16 - l)) - 1)})
                    ASSERT_EQ(lookup(b, n, w, head | tail), static_cast<unsigned>(s)) << "w " << w << " s " << s;
            }
        }
}

TEST(MakeTable, LongCodeAreaIsClearedOfStaleEntries) {
    // 1 + 2 bits for two symbols, 128 codes of 9 bits below an 8-bit table: the table's last
    // quarter holds nodes only, whatever it held before.
    std::vector<int> len = {1, 2};
    len.resize(130, 9);
    for (std::uint16_t stale : {std::uint16_t{0}, std::uint16_t{5}, std::uint16_t{200}}) {
        const Built b = build(len, 8, stale);
        ASSERT_EQ(b.result, TableBuild::built);
        for (unsigned v = 0; v < 0x10000; v += 0x80) {
            const unsigned s = lookup(b, 130, 8, v);
            ASSERT_LT(s, 130u);
            if (v >= 0xC000) {
                EXPECT_EQ(s, 2 + ((v - 0xC000) >> 7)) << v;
            }
        }
    }
}

TEST(MakeTable, AllZeroLengthsLeaveTheTableAlone) {
    const Built b = build(std::vector<int>(19, 0), 8, 7);
    EXPECT_EQ(b.result, TableBuild::empty);
    EXPECT_EQ(b.err, "");
    EXPECT_TRUE(std::all_of(b.table.begin(), b.table.end(), [](std::uint16_t e) { return e == 7; }));
}

// For every 16 bits v, the symbol whose canonical code starts them, or 0 where no code does.
std::vector<unsigned> reference_symbols(const std::vector<int>& lengths) {
    const test::Code code(lengths);
    std::vector<unsigned> sym(0x10000, 0);
    for (std::size_t s = 0; s < lengths.size(); ++s)
        if (const int l = lengths[s]) {
            const unsigned first = code.code[s] << (16 - l);
            std::fill(sym.begin() + first, sym.begin() + first + (1u << (16 - l)), static_cast<unsigned>(s));
        }
    return sym;
}

TEST(MakeTable, IncompleteCodesAreBuiltAndTheirUnusedPartIsSymbolZero) {
    std::vector<int> one_long(300, 0);
    one_long[299] = 16;  // a path of 4 nodes (w 12) or 8 (w 8) with one leaf
    std::vector<int> wide_and_short(510, 0);
    for (int s = 100; s < 510; ++s) wide_and_short[static_cast<std::size_t>(s)] = 16;  // 410 codes of 16 bits
    wide_and_short[7] = 2;
    const std::vector<std::vector<int>> sets = {
        {1, 2},            // 3/4 of the code space
        {1},               // a lone code
        {0, 1},            // a lone code of another symbol: the rest reads as symbol 0
        {0, 0, 3, 0, 5},
        {13, 13},          // no short code at all
        {2, 2, 9, 9, 9, 14, 14, 16},
        one_long,
        wide_and_short,
    };
    for (const auto& lengths : sets) {
        const std::vector<unsigned> want = reference_symbols(lengths);
        for (int w : {8, 12})
            for (std::uint16_t stale : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0xBEEF}}) {
                const int n = static_cast<int>(lengths.size());
                const Built b = build(lengths, w, stale);
                ASSERT_EQ(b.result, TableBuild::incomplete);
                EXPECT_EQ(b.err, "");
                for (unsigned v = 0; v < 0x10000; ++v)
                    ASSERT_EQ(lookup(b, n, w, v), want[v])
                        << "n " << n << " w " << w << " stale " << stale << " v " << v;
            }
    }
}

TEST(MakeTable, OversubscribedAndOverlongLengthsAreRefusedSilentlyAndGiveSymbolZero) {
    const std::vector<std::vector<int>> bad = {
        {1, 1, 1},               // over-subscribed
        {1, 1, 1, 1},            // excess of exactly 65536: 0 modulo 65536
        std::vector<int>(8, 1),  // excess of 3 x 65536
        {1, 17, 17},             // beyond 16 bits
        {20, 20},
    };
    // The decoder's user reports a bad table; make_table itself prints nothing.
    for (const auto& lengths : bad)
        for (int w : {8, 12}) {
            test_run().clear_error_reported();
            const Built b = build(lengths, w);
            EXPECT_EQ(b.result, TableBuild::refused);
            EXPECT_EQ(b.err, "");
            EXPECT_FALSE(test_run().error_reported());
            EXPECT_TRUE(std::all_of(b.table.begin(), b.table.end(), [](std::uint16_t e) { return e == 0; }));
            EXPECT_EQ(b.nodes.left[lengths.size()], 0xAAAA);
        }
}

}  // namespace
}  // namespace kiv

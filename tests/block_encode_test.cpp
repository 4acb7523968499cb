// The block encoder's exact bits, hand-built beside the codes they carry.
#include <gtest/gtest.h>

#include "codecs/block_encode.h"
#include "support/encode_support.h"
#include "support/bytes.h"

namespace kiv {
namespace {

using test::TestBits;

// Runs one member of symbols (c, p) through the block encoder and returns its bytes.
std::string encode_symbols(const std::vector<test::Symbol>& symbols, unsigned dicbit = 13,
                           std::uint32_t ceiling = 1u << 24, bool* unpackable = nullptr) {
    test::MemSink out;
    BitWriter bw;
    auto st1 = std::make_unique<BlockEncoder>(bw);
    EXPECT_TRUE(st1->alloc_buf());
    EXPECT_EQ(st1->bufsiz, 32768);
    bw.init_putbits(&out.sink, ceiling);
    st1->encode_start(dicbit);
    for (const test::Symbol& s : symbols) st1->output(s.c, s.p);
    st1->encode_end();
    bw.flush();
    if (unpackable) *unpackable = bw.unpackable;
    return out.str();
}

std::vector<test::Symbol> literals(const std::string& s) {
    std::vector<test::Symbol> v;
    for (char c : s) v.push_back(test::lit(c));
    return v;
}

unsigned bits_at(const std::string& s, std::size_t bit, unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i, ++bit) v = (v << 1) | ((static_cast<std::uint8_t>(s.at(bit / 8)) >> (7 - bit % 8)) & 1);
    return v;
}

TEST(BlockEncode, SingleLiteralBlockCostsNoBitsPerSymbol) {
    TestBits want;
    want.put(5, 16)                  // block of 5 codes
        .put(0, 5).put(0, 5)         // code-length code: single symbol 0
        .put(0, 9).put('A', 9)       // literal/length code: single symbol 'A'
        .put(0, 4).put(0, 4);        // position code: single class 0; the codes cost nothing
    EXPECT_EQ(encode_symbols(literals("AAAAA")), want.bytes());  // 52 bits + 7 closing -> 7 bytes
}

TEST(BlockEncode, TwoSymbolBlockAndTheClosingBits) {
    for (const std::string& data : {std::string("\0\1\1\0", 4), std::string("\0\1\1\0\1", 5)}) {
        TestBits want;
        want.put(static_cast<unsigned>(data.size()), 16)
            .put(0, 5).put(3, 5)     // code-length code: single symbol 3 (length 1)
            .put(2, 9)               // two lengths follow, costing no bits
            .put(0, 4).put(0, 4);
        for (char c : data) want.put(static_cast<unsigned>(c), 1);  // '\0' -> 0, '\1' -> 1
        const std::string got = encode_symbols(literals(data));
        EXPECT_EQ(got, want.bytes()) << data.size() << " symbols";
        // 47 bits end mid-byte and are padded; 48 end on a boundary and get no extra byte.
        EXPECT_EQ(got.size(), 6u);
    }
}

TEST(BlockEncode, ZeroRunOfNineteenIsSymbolZeroThenAShortRun) {
    // Literal/length symbols 0 and 20: lengths 1, nineteen zeros, 1.
    // Code-length symbols used: 3 twice, 0 and 1 once -> lengths 0:2 1:2 3:1, codes 3=0 0=10 1=11.
    TestBits want;
    want.put(2, 16)
        .put(4, 5).put(2, 3).put(2, 3).put(0, 3).put(0, 2).put(1, 3)  // pt_len 2,2,0 | skip 0 | 1
        .put(21, 9)
        .put(0b0, 1)                                                   // c_len[0] = 1
        .put(0b10, 2).put(0b11, 2).put(15, 4)                          // nineteen zeros
        .put(0b0, 1)                                                   // c_len[20] = 1
        .put(0, 4).put(0, 4)
        .put(0, 1).put(1, 1);                                          // the codes of 0 and 20
    EXPECT_EQ(encode_symbols({{0, 0}, {20, 0}}), want.bytes());
}

TEST(BlockEncode, TrailingZeroLengthsAreNotSent) {
    // Symbols 5 and 97: five zeros, 1, ninety-one zeros, 1; the count is 98.
    // Code-length symbols: 1, 2 once, 3 twice -> lengths 1:2 2:2 3:1, codes 3=0 1=10 2=11.
    TestBits want;
    want.put(2, 16)
        .put(4, 5).put(0, 3).put(2, 3).put(2, 3).put(0, 2).put(1, 3)
        .put(98, 9)
        .put(0b10, 2).put(5 - 3, 4)     // run of 5
        .put(0b0, 1)                    // c_len[5] = 1
        .put(0b11, 2).put(91 - 20, 9)   // run of 91
        .put(0b0, 1)                    // c_len[97] = 1
        .put(0, 4).put(0, 4)
        .put(0, 1).put(1, 1);
    EXPECT_EQ(encode_symbols({{5, 0}, {97, 0}}), want.bytes());
}

TEST(BlockEncode, PositionValuesZeroOneAnd4096) {
    // One length symbol (256, a match of 3); classes 0, 1 and 13 once each.
    // Leaves leave the heap as 0, 13, 1: lengths 0:2 13:2 1:1, codes 1=0 0=10 13=11.
    TestBits want;
    want.put(3, 16).put(0, 5).put(0, 5).put(0, 9).put(256, 9).put(14, 4);
    for (unsigned len : {2u, 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 2u}) want.put(len, 3);
    want.put(0b10, 2)                 // value 0: class 0, no bits
        .put(0b0, 1)                  // value 1: class 1, no bits
        .put(0b11, 2).put(0, 12);     // value 4096: class 13, twelve 0 bits
    EXPECT_EQ(encode_symbols({{256, 0}, {256, 1}, {256, 4096}}), want.bytes());
}

TEST(BlockEncode, SixteenPositionClassesForTheLargeWindow) {
    // Method 6: a 5-bit field; value 32767 is class 15 with fourteen 1 bits.
    TestBits want;
    want.put(2, 16).put(0, 5).put(0, 5).put(0, 9).put(300, 9).put(16, 5);
    for (int i = 0; i < 16; ++i) want.put(i == 0 || i == 15 ? 1 : 0, 3);
    want.put(0, 1).put(1, 1).put(0x3FFF, 14);
    EXPECT_EQ(encode_symbols({{300, 0}, {300, 32767}}, 15), want.bytes());
}

TEST(BlockEncode, AFullBlockHolds29112Literals) {
    std::string data;
    for (int i = 0; i < 29113; ++i) data.push_back(static_cast<char>((i * 7 / 3) & 1));
    const std::string got = encode_symbols(literals(data));
    ASSERT_GT(got.size(), (43u + 29112u + 16u) / 8u);
    EXPECT_EQ(bits_at(got, 0, 16), 29112u);
    // Header of 43 bits, one bit per literal, then the next block opens with its count.
    EXPECT_EQ(bits_at(got, 43 + 29112, 16), 1u);
    EXPECT_EQ(test::reference_decode(got, data.size(), 13), data);
}

TEST(BlockEncode, StopsAtTheCeiling) {
    std::string data;
    for (int i = 0; i < 4000; ++i) data.push_back(static_cast<char>(i * 2654435761u >> 24));
    bool unpackable = false;
    const std::string got = encode_symbols(literals(data), 13, 1000, &unpackable);
    EXPECT_TRUE(unpackable);
    EXPECT_EQ(got.size(), 1000u);
}

// A member's symbols coded a block at a time where BlockCut says blocks end, each block by a
// coder of its own, the bits joined in order; and the number of symbols in each block.
std::string encode_cut(const std::vector<test::Symbol>& symbols, std::vector<unsigned>& counts) {
    std::vector<std::uint8_t> joined;
    BitWriter out;
    out.init_memory(joined);
    BlockCut cut(32768);
    std::size_t from = 0;
    const auto code = [&](std::size_t to) {
        std::vector<std::uint8_t> bytes;
        BitWriter bw;
        bw.init_memory(bytes);
        auto coder = std::make_unique<BlockEncoder>(bw);
        EXPECT_TRUE(coder->alloc_buf(32768));
        coder->encode_start(13);
        for (std::size_t i = from; i < to; ++i) coder->output(symbols[i].c, symbols[i].p);
        coder->end_block();
        bw.flush();
        out.put_bytes(bytes.data(), bytes.size());
        out.putbits(bw.pending_count(), bw.pending_value());
        counts.push_back(static_cast<unsigned>(to - from));
        from = to;
    };
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (cut.symbols % 8 == 0 && cut.full()) {
            code(i);
            cut.next_block();
        }
        cut.add(symbols[i].c >= 256);
    }
    code(symbols.size());
    out.putbits(7, 0);
    out.flush();
    return {joined.begin(), joined.end()};
}

// The cut finds the blocks of the coder's own buffer fill: all literals, all matches, many
// matches at random, a block whose last group starts exactly at the limit or just below it, and
// one that fills the buffer to its last byte.
TEST(BlockEncode, CutEndsBlocksWhereTheBufferFills) {
    const auto groups = [](unsigned n, unsigned matches_in_first) {
        std::vector<test::Symbol> v;
        for (unsigned i = 0; i < 8 * n; ++i)
            v.push_back(i < matches_in_first ? test::match(3 + i % 200, i % 8192) : test::lit(static_cast<char>(i % 3)));
        return v;
    };
    const auto append = [](std::vector<test::Symbol> v, const std::vector<test::Symbol>& more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    std::vector<test::Symbol> all_matches, mixed;
    for (unsigned i = 0; i < 30000; ++i) all_matches.push_back(test::match(3 + i % 254, (i * 37) % 8192));
    std::uint32_t r = 1;
    for (unsigned i = 0; i < 200000; ++i) {
        r = r * 1103515245u + 12345u;
        mixed.push_back((r >> 16) % 3 ? test::match(3 + (r >> 8) % 254, (r >> 3) % 8192) : test::lit(static_cast<char>(r >> 24)));
    }
    struct Case {
        const char* name;
        std::vector<test::Symbol> symbols;
        unsigned first_block;  // 0: not checked
    };
    const std::vector<test::Symbol> group_of_matches = append(groups(0, 0), std::vector<test::Symbol>(8, test::match(9, 5)));
    const Case cases[] = {
        {"all literals", groups(8000, 0), 29112},  // 3639 groups of 9 bytes reach 32751
        {"all matches", all_matches, 10480},       // 1310 groups of 25 bytes
        {"many matches", mixed, 0},
        {"limit reached exactly", groups(5000, 1), 29104},  // 3638 groups and one match: 32744
        {"one byte short of it", append(groups(3638, 0), groups(100, 0)), 29112},
        {"to the last byte", append(append(groups(3637, 5), group_of_matches), groups(10, 0)), 29104},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned> counts;
        const std::string cut = encode_cut(c.symbols, counts);
        const std::string whole = encode_symbols(c.symbols);
        EXPECT_EQ(cut, whole);
        EXPECT_EQ(bits_at(whole, 0, 16), counts.front());
        if (c.first_block) {
            EXPECT_EQ(counts.front(), c.first_block);
        }
        EXPECT_GT(counts.size(), 1u);
    }
}

}  // namespace
}  // namespace kiv

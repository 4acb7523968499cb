// The "-kv3-" block decoder on streams written by the test-side writer or bit by bit: block
// headers in all their forms, the escape, the ready-made position tree, members in a row,
// damaged blocks, and the fuzz seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/kv3_decode.h"
#include "codecs/slide_decode.h"
#include "support/bytes.h"
#include "support/decode_streams.h"
#include "support/fuzz_corpus.h"
#include "support/kv3_stream.h"
#include "support/process.h"

namespace kiv {
namespace {

using test::Code;
using test::Sym;
using test::TestBits;
namespace kv3 = test::kv3;

struct Decoded {
    std::string out;
    std::uint16_t crc;
    std::int64_t taken;
    int bad_tables;
};

Decoded decode_kv3(const std::string& packed, std::int64_t original, DecoderWorkspace& work) {
    test::MemIn in(packed + "after");  // the decoder must not read past the member
    test::MemSink out;
    CrcIo io;
    const CodingInterface job = decoding_job(&in.src, &out.sink, original, static_cast<std::int64_t>(packed.size()), KV3);
    const DecodeResult r = decode(job, io, work);
    Decoded d{out.str(), r.crc, r.taken, r.bad_tables};
    EXPECT_EQ(d.crc, test::slow_crc16(d.out));
    EXPECT_LE(d.taken, job.packed);
    return d;
}

Decoded decode_kv3(const std::string& packed, std::int64_t original) {
    DecoderWorkspace work;
    return decode_kv3(packed, original, work);
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string text(std::size_t n) {
    static const char* const words[] = {"kiv ", "block ", "of ", "symbols ", "and ", "lengths\n", "window "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n) {
        s += words[rng() % 7];
        if (rng() % 9 == 0) s.push_back(static_cast<char>(rng()));
    }
    s.resize(n);
    return s;
}

// 8192 random literals, then matches from the far half of the window: position codes 78 to 127,
// the 9-bit codes of row 1, which the decoder finds through its tree.
std::vector<Sym> far_matches() {
    std::vector<Sym> syms;
    for (char c : random_bytes(8192, 3)) syms.push_back({static_cast<unsigned char>(c)});
    for (unsigned pos : {78u * 64, 78u * 64 + 63, 90u * 64 + 17, 100u * 64 + 33, 127u * 64, 127u * 64 + 63})
        syms.push_back({256 + pos % 200, pos});
    return syms;
}

bool has_matches(const std::vector<Sym>& s) {
    return std::count_if(s.begin(), s.end(), [](const Sym& x) { return x.c >= 256; }) > 100;
}

TEST(Kv3Decode, StreamsOfTheTestWriterDecodeToTheirInput) {
    std::string runs;
    for (int i = 0; i < 40; ++i) runs += std::string(250 + i, static_cast<char>('a' + i % 5)) + "x";
    struct Case {
        const char* what;
        std::vector<Sym> syms;
        kv3::Options options;
        // a property of the symbols that the case is there for
        bool (*covers)(const std::vector<Sym>&);
    };
    const Case cases[] = {
        {"text in blocks of 1000, position lengths sent", test::find_symbols(text(40000), 13), {kv3::Positions::sent, 1000},
         has_matches},
        {"text, ready-made positions", test::find_symbols(text(40000), 13), {kv3::Positions::ready_made, 3000},
         has_matches},
        {"long runs: escapes up to 509 (224 + 285)", test::find_symbols(runs, 13), {},
         [](const std::vector<Sym>& s) { return std::any_of(s.begin(), s.end(), [](const Sym& x) { return x.c == 509; }); }},
        {"position codes 78..127, ready-made", far_matches(), {kv3::Positions::ready_made},
         [](const std::vector<Sym>& s) { return s.back().pos >> 6 == 127 && s[8192].pos >> 6 == 78; }},
        {"a block of 65536 symbols: count 0", test::find_symbols(random_bytes(70000, 5) + text(3000), 13),
         {kv3::Positions::sent, 65536}, [](const std::vector<Sym>& s) { return s.size() > 65536; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.covers(c.syms));
        const std::string want = test::simulate(c.syms, 13);
        const std::string packed = kv3::encode_symbols(c.syms, c.options);
        const Decoded d = decode_kv3(packed, static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(d.bad_tables, 0);
        EXPECT_EQ(d.out.size(), want.size());
        EXPECT_TRUE(d.out == want);
        EXPECT_EQ(d.crc, test::slow_crc16(want));
    }
}

TEST(Kv3Decode, GreedyTextMatchesItsInput) {
    const std::string data = text(100000);
    const Decoded d = decode_kv3(kv3::encode(data), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(d.bad_tables, 0);
    EXPECT_TRUE(d.out == data);
}

// Block 1: four symbols, all the single literal 'Q'.  Block 2: two symbols, all the escape,
// with the single position code 0: 8 bits each, then the 6 low position bits.
std::string single_value_blocks(unsigned second_escape_bits) {
    TestBits b;
    b.put(4, 16);
    kv3::put_tree_c_single(b, 'Q');
    b.put(0, 1);  // ready-made positions (none used)
    b.put(2, 16);
    kv3::put_tree_c_single(b, 285);
    b.put(1, 1);
    kv3::put_tree_p_single(b, 0);
    b.put(0, 8).put(0, 6);                   // symbol 285: 32 bytes from distance 1
    b.put(second_escape_bits, 8).put(3, 6);  // 285 + bits, from distance 4
    return b.bytes();
}

TEST(Kv3Decode, SingleValueFormsTakeNoCodeBits) {
    const std::string packed = single_value_blocks(224);  // symbol 509: 256 bytes
    const std::string want = "QQQQ" + std::string(32, 'Q') + std::string(256, 'Q');
    const Decoded d = decode_kv3(packed, static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(d.out, want);
    EXPECT_EQ(d.bad_tables, 0);
    EXPECT_EQ(d.taken, static_cast<std::int64_t>(packed.size())) << "every bit of the stream is read, and no more";
}

TEST(Kv3Decode, SinglePositionCodeKeepsItsLowBits) {
    // 300 random literals, then matches of position code 3 (positions 192..255).
    std::vector<Sym> syms;
    for (char c : random_bytes(300, 9)) syms.push_back({static_cast<unsigned char>(c)});
    syms.push_back({260, 192});
    syms.push_back({300, 255});
    syms.push_back({290, 200});
    const std::string want = test::simulate(syms, 13);
    TestBits b;
    b.put(static_cast<std::uint32_t>(syms.size()), 16);
    std::vector<std::uint64_t> freq(kv3::NC);
    for (const Sym& s : syms) ++freq[std::min(s.c, 285u)];
    const Code c(kv3::huffman_lengths(freq, 16));
    kv3::put_tree_c(b, c.len);
    b.put(1, 1);
    kv3::put_tree_p_single(b, 3);
    for (const Sym& s : syms) {
        kv3::put_symbol(b, &c, s.c);
        if (s.c >= 256) kv3::put_position(b, nullptr, s.pos);
    }
    const Decoded d = decode_kv3(b.bytes(), static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(d.bad_tables, 0);
    EXPECT_TRUE(d.out == want);
}

TEST(Kv3Decode, MembersInARowDecodeIndependently) {
    // The first member stops 90 symbols into a block of 100 and leaves a single-value position
    // table; the second must begin with a block header of its own.
    TestBits first;
    first.put(100, 16);
    std::vector<int> len(kv3::NC, 0);
    len['x'] = len[256] = 1;
    const Code c(len);
    kv3::put_tree_c(first, len);
    first.put(1, 1);
    kv3::put_tree_p_single(first, 5);
    for (int i = 0; i < 5; ++i) kv3::put_symbol(first, &c, 'x');
    kv3::put_symbol(first, &c, 256);
    kv3::put_position(first, nullptr, 5 * 64);  // 3 bytes from 321 back: spaces
    const std::string first_want = "xxxxx   ";

    const std::string data = text(20000);
    const std::string second = kv3::encode(data, {kv3::Positions::ready_made, 5000});
    DecoderWorkspace work;
    for (int round = 0; round < 2; ++round) {
        const Decoded a = decode_kv3(first.bytes(), 8, work);
        EXPECT_EQ(a.out, first_want);
        const Decoded b = decode_kv3(second, static_cast<std::int64_t>(data.size()), work);
        EXPECT_EQ(b.bad_tables, 0);
        EXPECT_TRUE(b.out == data) << "round " << round;
    }
}

TEST(Kv3Decode, MemberOfSizeZeroReadsNothing) {
    const Decoded d = decode_kv3("", 0);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.crc, 0);
    EXPECT_EQ(d.taken, 0);
}

// A block header with literal/length lengths `c_len` and position lengths `p_len` (empty: the
// ready-made row), then `body`.
std::string block(unsigned count, const std::vector<int>& c_len, const std::vector<int>& p_len,
                  const std::function<void(TestBits&)>& body) {
    TestBits b;
    b.put(count, 16);
    kv3::put_tree_c(b, c_len);
    b.put(p_len.empty() ? 0 : 1, 1);
    if (!p_len.empty()) kv3::put_tree_p(b, p_len);
    body(b);
    return b.bytes();
}

// 'A', then the escape with 8 bits of 255 (symbol 540, a match of 287 bytes) from distance 1,
// then 'B'.
std::string escape_540_stream() {
    std::vector<int> esc(kv3::NC, 0);
    esc['A'] = 1, esc['B'] = 2, esc[285] = 2;
    const Code c_esc(esc);
    TestBits b;
    b.put(40, 16);
    kv3::put_tree_c(b, esc);
    b.put(1, 1);
    kv3::put_tree_p_single(b, 0);
    kv3::put_symbol(b, &c_esc, 'A');
    kv3::put_symbol(b, &c_esc, 540);
    b.put(0, 6);
    kv3::put_symbol(b, &c_esc, 'B');
    return b.bytes();
}

TEST(Kv3Decode, DamagedBlocksStayInBoundsAndFail) {
    std::vector<int> ab(kv3::NC, 0);
    ab['a'] = ab[256] = 1;
    const Code c_ab(ab);
    std::vector<int> incomplete_c(kv3::NC, 0);
    incomplete_c['a'] = 1, incomplete_c['b'] = 2;  // 3/4 of the code space
    std::vector<int> incomplete_p(kv3::NP, 0);
    incomplete_p[0] = 1, incomplete_p[1] = 3;  // 5/8 of the code space
    // 1 + 1/2 + ... + 2 * 2^-16 = 2 (c, lengths to 16) or 1 + ... + 2 * 2^-15 (p, to 15), twice
    // over, so that the total is twice the code space; the first three entries are 0.
    std::vector<int> over_c(kv3::NC, 0), over_p(kv3::NP, 0);
    for (auto* v : {&over_c, &over_p}) {
        const int longest = v == &over_c ? 16 : 15;
        int s = 3;
        for (int copy = 0; copy < 2; ++copy) {
            for (int l = 1; l <= longest; ++l) (*v)[static_cast<std::size_t>(s++)] = l;
            (*v)[static_cast<std::size_t>(s++)] = longest;
        }
    }
    const std::vector<int> zeros_c(kv3::NC, 0), zeros_p(kv3::NP, 0);
    const auto a_then_match = [&](unsigned pos) {
        return [&c_ab, pos](TestBits& b) {
            kv3::put_symbol(b, &c_ab, 'a');
            kv3::put_symbol(b, &c_ab, 256);
            b.put(pos & 63, 6);
        };
    };
    const std::string truncated = kv3::encode(text(30000));

    struct Case {
        const char* what;
        std::string packed;
        std::int64_t original;
        int bad_tables;
        std::string want;  // empty: the bytes the writer meant are not known (only bounds are checked)
        bool symbol_zero;  // every literal/length code stands for the literal 0
    };
    TestBits c_single_286, p_single_128;
    c_single_286.put(10, 16);
    kv3::put_tree_c_single(c_single_286, 286);
    c_single_286.put(0, 1);
    p_single_128.put(2, 16);
    kv3::put_tree_c(p_single_128, ab);
    p_single_128.put(1, 1);
    kv3::put_tree_p_single(p_single_128, 128);
    a_then_match(7)(p_single_128);

    const Case cases[] = {
        {"single literal/length value 286", c_single_286.bytes(), 10, 1, "", true},
        {"single position value 128 (taken as code 0)", p_single_128.bytes(), 4, 1, "a   ", false},
        {"incomplete literal/length lengths, no bits sent: 'a' is 0", block(5, incomplete_c, {}, [](TestBits&) {}), 5, 1, "aaaaa", false},
        {"literal/length lengths twice the code space", block(5, over_c, {}, [](TestBits&) {}), 5, 1, "", true},
        {"all literal/length lengths 0", block(5, zeros_c, {}, [](TestBits&) {}), 5, 0, "", true},
        {"incomplete position lengths", block(2, ab, incomplete_p, a_then_match(32)), 4, 1, "a   ", false},
        {"position lengths twice the code space", block(2, ab, over_p, a_then_match(9)), 4, 1, "a   ", false},
        {"all position lengths 0 (taken as code 0)", block(2, ab, zeros_p, a_then_match(9)), 4, 0, "a   ", false},
        {"stream cut short: zero bits after its end", truncated.substr(0, truncated.size() / 2), 30000, -1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode_kv3(c.packed, c.original);
        if (c.bad_tables >= 0) {
            EXPECT_EQ(d.bad_tables, c.bad_tables);
        }
        EXPECT_GE(d.out.size(), static_cast<std::size_t>(c.original));
        EXPECT_LE(d.out.size(), static_cast<std::size_t>(c.original) + SlideDecoder::MAX_MATCH);
        if (!c.want.empty()) {
            EXPECT_EQ(d.out.substr(0, c.want.size()), c.want);
        }
        if (c.symbol_zero) {
            EXPECT_EQ(d.out, std::string(static_cast<std::size_t>(c.original), '\0'));
        }
    }
}

// Codes that leave part of the code space unused are reported and decoded as they are, so a
// writer that keeps to the part they use gets its bytes back whole.
TEST(Kv3Decode, IncompleteCodesDecodeWhole) {
    std::vector<int> one_two(kv3::NC, 0);
    one_two['a'] = 1, one_two[256] = 2;  // lengths {1, 2} only
    std::vector<int> one_long(kv3::NC, 0);
    one_long['q'] = 1, one_long[285] = 16, one_long['r'] = 14;
    std::vector<int> positions(kv3::NP, 0);
    positions[0] = 2, positions[1] = 3, positions[100] = 15;
    const std::vector<Sym> syms = {{'a'}, {256, 3}, {'a'}, {256, 0}, {'a'}};
    const std::vector<Sym> long_syms = {{'q'}, {'r'}, {300, 6400}, {'q'}, {285, 70}, {'r'}};
    struct Case {
        const char* what;
        std::vector<int> c_len, p_len;  // p_len empty: the ready-made row
        const std::vector<Sym>& syms;
        int bad_tables;
    };
    const Case cases[] = {
        {"literal code {1, 2}, ready-made positions", one_two, {}, syms, 1},
        {"literal code {1, 2}, incomplete positions", one_two, positions, syms, 2},
        {"long codes of incomplete codes walk the trees", one_long, positions, long_syms, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Code code(c.c_len), pos(c.p_len.empty() ? kv3::row1_lengths() : c.p_len);
        const std::string packed = block(static_cast<unsigned>(c.syms.size()), c.c_len, c.p_len, [&](TestBits& b) {
            for (const Sym& s : c.syms) {
                kv3::put_symbol(b, &code, s.c);
                if (s.c >= 256) kv3::put_position(b, &pos, s.pos);
            }
        });
        const std::string want = test::simulate(c.syms, kv3::DICBIT);
        const Decoded d = decode_kv3(packed, static_cast<std::int64_t>(want.size()));
        EXPECT_EQ(d.out, want);
        EXPECT_EQ(d.bad_tables, c.bad_tables);

        test::MemIn in(packed);
        CrcIo io;
        const CodingInterface job = decoding_job(&in.src, nullptr, static_cast<std::int64_t>(want.size()),
                                                 static_cast<std::int64_t>(packed.size()), KV3);
        test::HandDecoder hand(job, io);
        Kv3Decoder coder(*hand.reader);
        coder.decode_start(hand.slide);
        for (const Sym& s : c.syms) {
            ASSERT_EQ(coder.decode_c_kv3(), s.c);
            if (s.c >= 256) {
                ASSERT_EQ(coder.decode_p(), s.pos);
            }
        }
    }
}

// Literal/length lengths that are all 0 leave the table of the block before, whose codes then
// take no bits; a member's first block starts from a table of symbol 0, whichever member was
// decoded before it.
TEST(Kv3Decode, AllZeroLengthsKeepTheTableOfTheBlockBefore) {
    std::vector<int> ab(kv3::NC, 0), cd(kv3::NC, 0);
    ab['a'] = ab['b'] = 1, cd['c'] = cd['d'] = 1;
    const std::vector<int> zeros(kv3::NC, 0);
    const auto header = [](TestBits& b, unsigned count, const std::vector<int>& c_len) {
        b.put(count, 16);
        kv3::put_tree_c(b, c_len);
        b.put(0, 1);  // ready-made positions
    };
    // "ab"; three codes of no bits, which see the next block's count (2) in their 12 bits: 'a'
    // in ab's table; "cd".
    TestBits b;
    header(b, 2, ab);
    b.put(0b01, 2);
    header(b, 3, zeros);
    header(b, 2, cd);
    b.put(0b01, 2);
    const std::string kept = b.bytes();
    DecoderWorkspace work;  // the members one after the other, as one thread decodes them
    EXPECT_EQ(decode_kv3(kept, 7, work).out, "abaaacd");
    const std::string zero_first = block(2, zeros, {}, [](TestBits& b) { b.put(0xFFFF, 16); });
    EXPECT_EQ(decode_kv3(zero_first, 2, work).out, std::string(2, '\0'));
}

TEST(Kv3Decode, EscapeOf255IsAMatchOf287Bytes) {
    const Decoded d = decode_kv3(escape_540_stream(), 289);
    const std::string want = std::string(288, 'A') + "B";
    EXPECT_TRUE(d.out == want);
    EXPECT_EQ(d.crc, test::slow_crc16(want));
    EXPECT_EQ(d.bad_tables, 0);

    // Matches of 287 bytes that start in the last 300 bytes of a window, in every window of a
    // member longer than the decoder's span of windows, from far and from near.
    std::vector<Sym> syms;
    std::mt19937 rng(5);
    std::size_t out = 0;
    for (std::size_t placed = 0; out < 20 * 8192;) {
        if (out % 8192 > 8192 - 300 && out / 8192 >= placed) {
            syms.push_back({540, placed % 2 ? 3u : 5000u});
            out += 287;
            ++placed;
        } else {
            syms.push_back({static_cast<unsigned>(rng() % 64 + 'A')});
            ++out;
        }
    }
    const std::string far_and_near = test::simulate(syms, kv3::DICBIT);
    EXPECT_TRUE(decode_kv3(kv3::encode_symbols(syms), static_cast<std::int64_t>(far_and_near.size())).out ==
                far_and_near);
}

TEST(Kv3Decode, SymbolCallsAgreeWithTheMemberLoop) {
    // decode_c_kv3 and decode_p_kv3 one call at a time, through SlideDecoder's own loop, give
    // what decode() gives with the coder's member loop.
    std::string runs;
    for (int i = 0; i < 30; ++i) runs += std::string(280 + i, static_cast<char>('a' + i % 3)) + "x";
    const std::string inputs[] = {text(30000), runs, random_bytes(70000, 11)};
    for (const std::string& data : inputs) {
        const std::string packed = kv3::encode(data, {kv3::Positions::sent, 65536});
        test::MemIn in(packed);
        test::MemSink out;
        CrcIo io;
        const CodingInterface job = decoding_job(&in.src, &out.sink, static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(packed.size()), KV3);
        test::HandDecoder hand(job, io);
        Kv3Decoder coder(*hand.reader);
        coder.decode_start(hand.slide);
        hand.slide.decode_symbols(coder);
        hand.slide.finish();
        EXPECT_EQ(coder.bad_tables, 0);
        EXPECT_TRUE(out.str() == data);
        EXPECT_TRUE(decode_kv3(packed, job.original).out == data);
    }
    // The escape to 540 in the symbol calls too.
    const std::string packed = escape_540_stream();
    test::MemIn in(packed);
    CrcIo io;
    CodingInterface job;
    job.in = &in.src;
    job.packed = static_cast<std::int64_t>(packed.size());
    job.dicbit = methods[KV3].dicbit;
    job.method = KV3;
    test::HandDecoder hand(job, io);
    Kv3Decoder coder(*hand.reader);
    coder.decode_start(hand.slide);
    EXPECT_EQ(coder.decode_c_kv3(), 'A');
    EXPECT_EQ(coder.decode_c_kv3(), 540);
    EXPECT_EQ(coder.decode_p(), 0);
    EXPECT_EQ(coder.decode_c_kv3(), 'B');
}

// The seeds of the decoder fuzz target: byte 0 the method number minus 1, bytes 1-2 the
// original size, byte 3 zero, then the stream.  KIV_WRITE_SEEDS=1 writes them afresh.
std::vector<std::pair<std::string, std::string>> kv3_seeds() {
    const auto seed = [](const std::string& packed, std::size_t original) {
        return test::Bytes().u8(KV3 - 1).u16(static_cast<unsigned>(original)).u8(0).str(packed).data();
    };
    const std::string words = text(6000);
    std::string runs;
    for (int i = 0; i < 6; ++i) runs += std::string(200 + 20 * i, static_cast<char>('k' + i)) + "v3";
    const std::vector<Sym> far = far_matches();
    return {
        {"kv3_text", seed(kv3::encode(words, {kv3::Positions::sent, 2000}), words.size())},
        {"kv3_ready_made", seed(kv3::encode(runs, {kv3::Positions::ready_made}), runs.size())},
        {"kv3_far_positions", seed(kv3::encode_symbols(far, {kv3::Positions::ready_made}), test::simulate(far, 13).size())},
        {"kv3_single_values", seed(single_value_blocks(224), 292)},
    };
}

TEST(Kv3Decode, FuzzSeedsAreSoundStreams) {
    const std::filesystem::path dir = std::filesystem::path(KIV_SOURCE_DIR) / "fuzz/corpus/decode_fuzz";
    const bool write = std::getenv("KIV_WRITE_SEEDS") != nullptr;
    for (const auto& [name, bytes] : kv3_seeds()) {
        SCOPED_TRACE(name);
        if (write) test::write_file((dir / name).string(), bytes);
        EXPECT_TRUE(test::read_file((dir / name).string()) == bytes) << "the seed is what the writer makes";
        ASSERT_EQ(static_cast<unsigned char>(bytes[0]) + 1, static_cast<unsigned>(KV3));
        const std::int64_t original = static_cast<unsigned char>(bytes[1]) | static_cast<unsigned char>(bytes[2]) << 8;
        const Decoded d = decode_kv3(bytes.substr(4), original);
        EXPECT_EQ(d.bad_tables, 0);
        EXPECT_EQ(d.out.size(), static_cast<std::size_t>(original));
    }
}

}  // namespace
}  // namespace kiv

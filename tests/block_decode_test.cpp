// The static-Huffman block decoder and the sliding-dictionary decoder, on streams built bit by
// bit (never with kiv's own encoder).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "codecs/coding.h"
#include "codecs/block_decode.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "support/block_streams.h"
#include "support/decode_streams.h"
#include "support/bytes.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::Code;
using test::Sym;
using test::TestBits;

struct Decoded {
    std::string out;
    std::uint16_t crc;
    std::int64_t taken;
    int bad_tables;
    std::string err;
};

// Decodes in `work`, which keeps what earlier members left in it, as a thread's workspace does.
Decoded run_decode(const std::string& packed, std::int64_t original, int method, DecoderWorkspace& work) {
    test::MemIn in(packed + "after");  // the decoder must not read past the member
    test::MemSink out;
    CrcIo io;
    const CodingInterface job = decoding_job(&in.src, &out.sink, original, static_cast<std::int64_t>(packed.size()), method);
    Decoded d;
    test_run().clear_error_reported();
    testing::internal::CaptureStderr();
    const DecodeResult r = decode(job, io, work);
    d.crc = r.crc;
    d.taken = r.taken;
    d.bad_tables = r.bad_tables;
    d.err = testing::internal::GetCapturedStderr();
    d.out = out.str();
    EXPECT_EQ(d.crc, test::slow_crc16(d.out));
    return d;
}

Decoded run_decode(const std::string& packed, std::int64_t original, int method) {
    DecoderWorkspace work;
    return run_decode(packed, original, method, work);
}

// A block header whose three codes are all single symbols.
void put_single_header(TestBits& b, unsigned blocksize, int c, int p, unsigned pbit = 4) {
    b.put(blocksize, 16);
    test::put_single(b, 5, 0);
    test::put_single(b, 9, c);
    test::put_single(b, pbit, p);
}

TEST(BlockDecode, SingleSymbolBlocksCostNoBits) {
    TestBits b;
    put_single_header(b, 5, 'A', 0);
    const Decoded d = run_decode(b.bytes(), 5, 5);
    EXPECT_EQ(d.out, "AAAAA");
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.taken, static_cast<std::int64_t>(b.bytes().size()));
}

TEST(BlockDecode, SingleMatchSymbolStillReadsPositions) {
    struct Case {
        int method;
        int cls;
        unsigned low_bits, nlow;
        std::int64_t original;
        std::string want;
    };
    const Case cases[] = {
        // Class 0 (distance 1) at the member's start copies the window's spaces.
        {5, 0, 0, 0, 3, "   "},
        {5, 1, 0, 0, 3, "   "},
        // Only the position's low bits are sent; an all-space window copies spaces anyway, so
        // the count of bits read is what shows: a second block follows them.
        {5, 13, 0xFFF, 12, 3, "   "},
        {6, 15, 0x3FFF, 14, 3, "   "},
    };
    for (const Case& c : cases) {
        TestBits b;
        const unsigned pbit = c.method == 6 ? 5 : 4;
        put_single_header(b, 1, 256, c.cls, pbit);
        b.put(c.low_bits, c.nlow);
        put_single_header(b, 1, 'Z', 0, pbit);
        const Decoded d = run_decode(b.bytes(), c.original + 1, c.method);
        EXPECT_EQ(d.out, c.want + "Z") << c.method << " class " << c.cls;
    }
}

TEST(BlockDecode, TwoLiteralsThroughTheCodeLengthCode) {
    // Code-length code: symbol 0 (one zero) and symbol 3 (length 1), one bit each.
    const std::vector<int> t_len = {1, 0, 0, 1};
    const Code t(t_len);
    std::vector<int> c_len(99, 0);
    c_len['a'] = c_len['b'] = 1;
    std::vector<int> lits(510, 0);
    lits['a'] = lits['b'] = 1;
    const Code c(lits);
    TestBits b;
    b.put(4, 16);
    test::put_pt_len(b, t_len, 5, 3);  // n = 4: the zero-skip field follows entry 3
    test::put_c_len(b, c_len, t);
    test::put_single(b, 4, 0);
    for (char ch : std::string("abba")) c.put(b, ch);
    EXPECT_EQ(run_decode(b.bytes(), 4, 5).out, "abba");
}

TEST(BlockDecode, ZeroRunsOfEveryKind) {
    // Code-length code: symbols 0, 1, 2 and 3 in two bits each.
    const std::vector<int> t_len = {2, 2, 2, 2};
    const Code t(t_len);
    struct Run { int s; unsigned extra; };
    const std::vector<std::vector<Run>> ways = {
        std::vector<Run>(97, Run{0, 0}),
        {{2, 77}},                                                  // 77 + 20
        {{1, 15}, {1, 15}, {1, 15}, {1, 15}, {1, 15}, {1, 4}},      // 5 x 18 + 7
        {{0, 0}, {1, 15}, {0, 0}, {1, 15}, {0, 0}, {1, 15}, {0, 0}, {1, 15}, {0, 0}, {1, 15}, {0, 0}, {0, 0}},
    };
    for (std::size_t w = 0; w < ways.size(); ++w) {
        TestBits b;
        b.put(4, 16);
        test::put_pt_len(b, t_len, 5, 3);
        b.put(99, 9);
        for (const Run& r : ways[w]) {
            t.put(b, r.s);
            if (r.s == 1) b.put(r.extra, 4);
            if (r.s == 2) b.put(r.extra, 9);
        }
        t.put(b, 3);  // 'a': length 1
        t.put(b, 3);  // 'b': length 1
        test::put_single(b, 4, 0);
        b.put(0b0110, 4);
        EXPECT_EQ(run_decode(b.bytes(), 4, 5).out, "abba") << "way " << w;
    }
}

TEST(BlockDecode, LongCodesWalkTheTrees) {
    // Literal/length lengths 1..16, 16 for the bytes 0..16: codes of 13 to 16 bits walk below
    // the 12-bit table.  The code-length code gives lengths 1..16 (symbols 3..18) 4 bits each.
    std::vector<int> t_len(19, 4);
    t_len[0] = t_len[1] = t_len[2] = 0;
    const Code t(t_len);
    std::vector<int> c_len;
    for (int l = 1; l <= 16; ++l) c_len.push_back(l);
    c_len.push_back(16);
    std::vector<int> full = c_len;
    full.resize(510, 0);
    const Code c(full);
    TestBits b;
    b.put(17, 16);
    test::put_pt_len(b, t_len, 5, 3);
    test::put_c_len(b, c_len, t);
    test::put_single(b, 4, 0);
    std::string want;
    for (int s = 16; s >= 0; --s) {
        c.put(b, s);
        want.push_back(static_cast<char>(s));
    }
    const Decoded d = run_decode(b.bytes(), 17, 5);
    EXPECT_EQ(d.out, want);
    EXPECT_EQ(d.err, "");
}

TEST(BlockDecode, LongCodeLengthCodesWalkFromTheNinthBit) {
    // Code-length symbols 3..12 get lengths 1..10 and symbol 0 gets 10: the zeros before 'a'
    // cost ten bits each and walk the tree; lengths 7 and 10 use the unary form.
    std::vector<int> t_len(13, 0);
    for (int s = 3; s <= 12; ++s) t_len[static_cast<std::size_t>(s)] = s - 2;
    t_len[0] = 10;
    const Code t(t_len);
    std::vector<int> c_len(99, 0);
    c_len['a'] = c_len['b'] = 1;
    TestBits b;
    b.put(3, 16);
    test::put_pt_len(b, t_len, 5, 3);
    test::put_c_len(b, c_len, t);
    test::put_single(b, 4, 0);
    b.put(0b101, 3);
    EXPECT_EQ(run_decode(b.bytes(), 3, 5).out, "bab");
}

TEST(BlockDecode, PositionClassesAndWindowWrap) {
    std::vector<Sym> syms;
    for (char ch : std::string("abcdef")) syms.push_back({static_cast<unsigned char>(ch)});
    syms.push_back({256, 0});     // class 0: "fff"
    syms.push_back({257, 1});     // class 1
    syms.push_back({258, 2});     // class 2, one low bit
    syms.push_back({509, 0});     // 256 repeats of one byte
    syms.push_back({300, 8191});  // class 13, twelve 1 bits: the whole window back
    syms.push_back({260, 8});
    const std::string want = test::simulate(syms, test::dicbit_of(KV5));
    const Decoded d = run_decode(test::encode_fixed_symbols(syms, test::dicbit_of(KV5)), static_cast<std::int64_t>(want.size()), KV5);
    EXPECT_EQ(d.out, want);

    // "-kv4-": a 4096-byte window, and positions up to 8191 wrap around it.
    std::vector<Sym> kv4;
    for (char ch : std::string("abcdef")) kv4.push_back({static_cast<unsigned char>(ch)});
    kv4.push_back({256, 4101});  // = position 5 modulo 4096
    const std::string s = test::encode_fixed_symbols(kv4, test::dicbit_of(KV4));
    EXPECT_EQ(run_decode(s, 9, KV4).out, "abcdefabc");

    // "-kv6-": class 15 reaches 32767.
    std::vector<Sym> kv6 = {{'p'}};
    for (int i = 0; i < 19999; ++i) kv6.push_back({'q'});
    kv6.push_back({256, 19999});  // back to the 'p'
    kv6.push_back({256, 32767});  // the whole window back: bytes never written, spaces
    const std::string want6 = test::simulate(kv6, test::dicbit_of(KV6));
    ASSERT_EQ(want6.substr(20000), "pqq   ");
    EXPECT_EQ(run_decode(test::encode_fixed_symbols(kv6, test::dicbit_of(KV6)), 20006, KV6).out, want6);
}

TEST(BlockDecode, MatchAcrossTheWindowEndAndExactWindowMembers) {
    std::mt19937 rng(7);
    std::vector<Sym> syms;
    for (int i = 0; i < 8190; ++i) syms.push_back({static_cast<unsigned>(rng() % 256)});
    syms.push_back({263, 99});   // ten bytes across the end of the 8192-byte window
    syms.push_back({256, 4});    // source in the wrapped part
    syms.push_back({509, 8190}); // source runs across the ring's end
    const std::string want = test::simulate(syms, test::dicbit_of(KV5));
    EXPECT_EQ(run_decode(test::encode_fixed_symbols(syms, test::dicbit_of(KV5)), static_cast<std::int64_t>(want.size()), KV5).out, want);

    for (std::size_t size : {8191u, 8192u, 8193u, 16384u}) {
        std::string data;
        for (std::size_t i = 0; i < size; ++i) data.push_back(static_cast<char>(rng() % 4 + 'a'));
        EXPECT_EQ(run_decode(test::encode_fixed(data, test::dicbit_of(KV5)), static_cast<std::int64_t>(size), KV5).out, data) << size;
    }
}

TEST(BlockDecode, BlockSizeZeroMeans65536Codes) {
    TestBits b;
    put_single_header(b, 0, 'z', 0);
    put_single_header(b, 1, 'y', 0);
    const Decoded d = run_decode(b.bytes(), 65537, 5);
    EXPECT_EQ(d.out, std::string(65536, 'z') + "y");
}

TEST(BlockDecode, FinalMatchPastTheOriginalSizeIsWrittenWhole) {
    TestBits b;
    put_single_header(b, 2, 'x', 0);
    put_single_header(b, 1, 263, 0);  // a 10-byte match where 2 bytes were due
    const Decoded d = run_decode(b.bytes(), 4, 5);
    EXPECT_EQ(d.out, std::string(12, 'x'));
}

TEST(BlockDecode, EmptyMemberDecodesNothing) {
    const Decoded d = run_decode("", 0, 6);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.crc, 0);
}

TEST(BlockDecode, LargeMembersRoundTripInEveryMethod) {
    std::mt19937 rng(11);
    std::string data;
    while (data.size() < 300000) {
        const std::string words[] = {"alpha ", "beta ", "gamma\n", "delta\t", "\x01\xFE"};
        data += words[rng() % 5];
        if (rng() % 7 == 0) data.push_back(static_cast<char>(rng()));
    }
    for (int method : {4, 5, 6}) {
        const std::string packed = test::encode_fixed(data, test::dicbit_of(method), 10000);  // many blocks
        const Decoded d = run_decode(packed, static_cast<std::int64_t>(data.size()), method);
        EXPECT_TRUE(d.out == data) << method;
        EXPECT_LE(d.taken, static_cast<std::int64_t>(packed.size()));
    }
}

// The stream through the generic loop of decode_c/decode_p calls (run_decode takes the block
// decoder's hot loop); bad_tables receives the count.
std::string decode_by_symbols(const std::string& packed, std::int64_t original, int method, int& bad_tables) {
    test::MemIn in(packed);
    test::MemSink out;
    CrcIo io;
    const CodingInterface job = decoding_job(&in.src, &out.sink, original, static_cast<std::int64_t>(packed.size()), method);
    test::HandDecoder hand(job, io);
    BlockDecoder coder(hand.slide.reader);
    coder.decode_start(hand.slide);
    hand.slide.decode_symbols(coder);
    hand.slide.finish();
    bad_tables = coder.bad_tables;
    return out.str();
}

TEST(BlockDecode, HotLoopAndSymbolLoopAgree) {
    // The same streams through the hot loop of the block decoder and through the generic loop
    // of decode_c/decode_p calls, damaged ones included.
    std::mt19937 rng(5);
    std::string data;
    while (data.size() < 100000) data += std::string(rng() % 9 + 1, static_cast<char>('a' + rng() % 3));
    std::vector<std::string> streams = {test::encode_fixed(data, test::dicbit_of(KV5), 777)};
    std::string damaged = streams[0];
    for (std::size_t i = 40; i < damaged.size(); i += 997) damaged[i] = static_cast<char>(damaged[i] ^ 0x24);
    streams.push_back(damaged);
    TestBits single;
    put_single_header(single, 0, 300, 13);
    streams.push_back(single.put(0xFFFF, 16).bytes());
    for (const std::string& packed : streams) {
        const Decoded hot = run_decode(packed, 100000, KV5);
        int bad = 0;
        EXPECT_GE(hot.out.size(), 100000u);
        EXPECT_TRUE(decode_by_symbols(packed, 100000, KV5, bad) == hot.out);
        EXPECT_EQ(bad, hot.bad_tables);
    }
}

// A block header with any literal/length lengths (sent through a complete code-length code in
// which every symbol takes 4 or 5 bits) and any position-class lengths.
void put_lengths_header(TestBits& b, unsigned blocksize, const std::vector<int>& c_len,
                        const std::vector<int>& p_len, unsigned pbit) {
    std::vector<int> t_len(19, 4);
    for (std::size_t s = 13; s < 19; ++s) t_len[s] = 5;  // 13/16 + 6/32
    b.put(blocksize, 16);
    test::put_pt_len(b, t_len, 5, 3);
    test::put_c_len(b, c_len, Code(t_len));
    test::put_pt_len(b, p_len, pbit, -1);
}

// Lengths of the symbols named, 0 elsewhere.
std::vector<int> lengths(std::size_t n, std::initializer_list<std::pair<unsigned, int>> given) {
    std::vector<int> len(n, 0);
    for (const auto& [sym, l] : given) len[sym] = l;
    return len;
}

// Codes that leave part of the code space unused are reported, and decoded as they are: a
// writer that stays inside the part they use gets its bytes back whole, through the hot loop
// and the symbol calls alike.
TEST(BlockDecode, IncompleteCodesDecodeWhole) {
    struct Case {
        const char* what;
        std::vector<int> c_len;  // literal/length lengths
        std::vector<int> p_len;  // position class lengths
        std::vector<Sym> syms;
        int bad_tables;
    };
    const Case cases[] = {
        {"a one-symbol literal code of length 1", lengths(510, {{'A', 1}}), {1, 1},
         {{'A'}, {'A'}, {'A'}, {'A'}}, 1},
        {"lengths 1, 3, 3 and positions 1, 2", lengths(510, {{'a', 1}, {'b', 3}, {258, 3}}), lengths(4, {{0, 1}, {3, 2}}),
         {{'a'}, {'b'}, {'a'}, {258, 5}, {'b'}, {258, 0}, {'a'}}, 2},
        {"long codes of an incomplete code walk the tree", lengths(510, {{'x', 1}, {'y', 13}, {'z', 16}, {260, 14}}),
         lengths(14, {{0, 1}, {13, 12}}), {{'x'}, {'y'}, {'z'}, {'x'}, {260, 4100}, {'z'}, {260, 0}, {'y'}}, 2},
    };
    for (int method : {KV5, KV6}) {
        const unsigned pbit = method == KV6 ? 5 : 4;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const Code code(c.c_len), pos(c.p_len);
            TestBits b;
            put_lengths_header(b, static_cast<unsigned>(c.syms.size()), c.c_len, c.p_len, pbit);
            for (const Sym& s : c.syms) {
                code.put(b, static_cast<int>(s.c));
                if (s.c >= 256) test::put_position(b, pos, s.pos);
            }
            const std::string want = test::simulate(c.syms, test::dicbit_of(method));
            const auto original = static_cast<std::int64_t>(want.size());
            const Decoded d = run_decode(b.bytes(), original, method);
            EXPECT_TRUE(d.out == want) << method;
            EXPECT_EQ(d.bad_tables, c.bad_tables);
            EXPECT_EQ(d.err, "");
            int bad = 0;
            EXPECT_TRUE(decode_by_symbols(b.bytes(), original, method, bad) == want) << method;
            EXPECT_EQ(bad, c.bad_tables);
        }
    }
}

// Lengths that are all 0 leave the table as it was: a block's codes are looked up in the table
// of the block before, and (the lengths being 0) take no bits.  The first block of a member
// starts from a table of symbol 0, whichever member was decoded before it.
TEST(BlockDecode, AllZeroLengthsKeepTheTableOfTheBlockBefore) {
    const std::vector<int> ab = lengths(510, {{'a', 1}, {'b', 1}}), cd = lengths(510, {{'c', 1}, {'d', 1}});
    const std::vector<int> zeros(3, 0), classes = {1, 1};
    TestBits b;
    put_lengths_header(b, 2, ab, classes, 4);
    b.put(0b01, 2);                                  // "ab"
    put_lengths_header(b, 3, zeros, classes, 4);     // three codes of no bits: the next 12 bits,
    put_lengths_header(b, 2, cd, classes, 4);        // 0000 0000 0000, are 'a' in ab's table
    b.put(0b01, 2);                                  // "cd"
    const std::string kept = b.bytes();
    Decoded d = run_decode(kept, 7, KV5);
    EXPECT_EQ(d.out, "abaaacd");
    EXPECT_EQ(d.bad_tables, 0);
    int bad = 0;
    EXPECT_EQ(decode_by_symbols(kept, 7, KV5, bad), "abaaacd");

    TestBits first;
    put_lengths_header(first, 2, zeros, classes, 4);
    first.put(0xFFFF, 16);
    const std::string zero_first = first.bytes();
    DecoderWorkspace work;  // decodes the members one after the other, as a thread does
    for (const std::string* packed : {&kept, &zero_first}) {
        test::MemIn in(*packed);
        test::MemSink out;
        CrcIo io;
        decode(decoding_job(&in.src, &out.sink, packed == &kept ? 7 : 2, static_cast<std::int64_t>(packed->size()), KV5), io, work);
        EXPECT_EQ(out.str(), packed == &kept ? std::string("abaaacd") : std::string(2, '\0'));
    }
}

// All-zero position lengths keep the code-length code's table, whose symbols from np to 18 a
// position walk takes for nodes, which only a position tree makes: the tree of an earlier
// block of the member, or none.  A member's bytes do not depend on what the workspace decoded
// before it (here a member whose long position codes made those nodes).
TEST(BlockDecode, KeptCodeLengthTableWalksNoNodeOfAnEarlierMember) {
    struct Case {
        int method;
        unsigned pbit;
        int np;
        std::uint32_t position_bits;  // the table's entries of symbol np start with these 8
    };
    for (const Case& c : {Case{KV5, 4, 14, 0x80}, Case{KV6, 5, 16, 0xC0}}) {
        SCOPED_TRACE(c.method);
        // Member A: position codes of 1 to np - 1 bits, those of 9 bits and more in a tree
        // whose first node is np.
        std::vector<int> long_positions;
        for (int l = 1; l < c.np; ++l) long_positions.push_back(l);
        long_positions.push_back(c.np - 1);
        TestBits a;
        put_lengths_header(a, 2, lengths(510, {{'x', 1}, {'y', 1}}), long_positions, c.pbit);
        a.put(0b01, 2);

        // Member B: code-length symbols 2 and 3 (a zero run, length 1) take 00 and 01, symbols
        // 14 to 18 the codes starting with 1; through them 'a' and match 256 take one bit each.
        const std::vector<int> t_len = lengths(19, {{2, 2}, {3, 2}, {14, 3}, {15, 3}, {16, 3}, {17, 4}, {18, 4}});
        const Code t(t_len);
        TestBits b;
        b.put(2, 16);
        test::put_pt_len(b, t_len, 5, 3);
        b.put(257, 9);
        t.put(b, 2);
        b.put('a' - 20, 9);
        t.put(b, 3);
        t.put(b, 2);
        b.put(255 - 'a' - 20, 9);
        t.put(b, 3);
        test::put_pt_len(b, std::vector<int>(static_cast<std::size_t>(c.np), 0), c.pbit, -1);
        b.put(0b01, 2).put(c.position_bits, 8).put(0, 16);  // 'a', a match of 3 bytes

        const Decoded fresh = run_decode(b.bytes(), 4, c.method);
        EXPECT_EQ(fresh.out, "aaaa");  // the walk meets no node: class 0, distance 1
        EXPECT_EQ(fresh.bad_tables, 0);
        DecoderWorkspace work;
        EXPECT_EQ(run_decode(a.bytes(), 2, c.method, work).out, "xy");
        const Decoded after = run_decode(b.bytes(), 4, c.method, work);
        EXPECT_EQ(after.out, fresh.out);
        EXPECT_EQ(after.crc, fresh.crc);
        EXPECT_EQ(after.bad_tables, fresh.bad_tables);
    }
}

// Damaged headers: each one counts its bad tables or decodes to garbage, never leaves the
// arrays, and prints nothing (the member driver reports the count).
TEST(BlockDecode, DamagedHeadersStayInBounds) {
    struct Case {
        const char* what;
        TestBits bits;
        int bad_tables;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, int bad_tables) -> TestBits& {
        cases.push_back({what, TestBits(), bad_tables});
        cases.back().bits.put(0, 16);  // 65536 codes: one header per member
        return cases.back().bits;
    };
    // Where two tables are bad, the second is the position code, read from the filler of 1 bits.
    // The incomplete code-length code reads that filler as its unused code, symbol 0: no
    // literal length, and a good single position class from the zero bits past the member.
    test::put_pt_len(add("incomplete code-length code", 1), {1, 2}, 5, 3);
    test::put_single(add("code-length single 31", 2), 5, 31);
    {
        TestBits& b = add("literal single 511", 2);
        test::put_single(b, 5, 0);
        test::put_single(b, 9, 511);
    }
    {
        TestBits& b = add("position single 14 of 14", 1);
        test::put_single(b, 5, 0);
        test::put_single(b, 9, 256);
        test::put_single(b, 4, 14);
    }
    {
        TestBits& b = add("code-length length 20", 2);
        b.put(1, 5);
        b.put(0xFFFF, 16);  // 111 and thirteen 1 bits
    }
    {
        TestBits& b = add("four literal lengths of 1: excess of 65536", 2);
        test::put_single(b, 5, 3);
        b.put(4, 9);
    }
    {
        TestBits& b = add("one literal length of 1", 2);
        test::put_single(b, 5, 3);
        b.put(1, 9);
    }
    {
        // Lengths 8, 8 and 508 x 9 form a complete code; the 511th entry is read and dropped.
        TestBits& b = add("511 literal lengths", 0);
        std::vector<int> t_len(12, 0);
        t_len[10] = t_len[11] = 1;
        test::put_pt_len(b, t_len, 5, 3);
        b.put(511, 9);
        b.put(0b00, 2);
        for (int i = 2; i < 511; ++i) b.put(1, 1);
        test::put_single(b, 4, 0);
    }
    {
        TestBits& b = add("zero run past the last symbol", 0);
        test::put_single(b, 5, 2);
        b.put(2, 9);
        b.put(511, 9);  // 531 zeros
        test::put_single(b, 4, 0);
    }
    {
        TestBits& b = add("incomplete position code", 1);
        test::put_single(b, 5, 0);
        test::put_single(b, 9, 256);
        test::put_pt_len(b, {1, 0, 3}, 4, -1);
    }
    {
        TestBits& b = add("position lengths past np", 1);
        test::put_single(b, 5, 0);
        test::put_single(b, 9, 256);
        test::put_pt_len(b, std::vector<int>(15, 7), 4, -1);  // 14 entries kept, 14 x 1/128
    }
    for (Case& c : cases) {
        c.bits.put(0xFFFFFFFF, 32).put(0xFFFFFFFF, 32);
        const Decoded d = run_decode(c.bits.bytes(), 1000, 5);
        EXPECT_GE(d.out.size(), 1000u) << c.what;
        EXPECT_EQ(d.bad_tables, c.bad_tables) << c.what;
        EXPECT_EQ(d.err, "") << c.what;
        EXPECT_FALSE(test_run().error_reported()) << c.what;
    }
}

TEST(BlockDecode, CountsAboveTheAlphabetAreReadAndDropped) {
    // 25 code-length entries: the first 19 form a complete code, the six extra are read and
    // dropped, and the block goes on with the literal lengths.
    std::vector<int> t_len = {1, 0, 0, 1};
    t_len.resize(19, 0);
    std::vector<int> sent = t_len;
    sent.insert(sent.end(), {5, 6, 7, 9, 2, 1});
    std::vector<int> c_len(99, 0);
    c_len['a'] = c_len['b'] = 1;
    TestBits b;
    b.put(2, 16);
    test::put_pt_len(b, sent, 5, 3);
    test::put_c_len(b, c_len, Code(t_len));
    test::put_single(b, 4, 0);
    b.put(0b01, 2);
    const Decoded d = run_decode(b.bytes(), 2, 5);
    EXPECT_EQ(d.out, "ab");
    EXPECT_EQ(d.err, "");
}

}  // namespace
}  // namespace kiv

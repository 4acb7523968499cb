// Decoding "-kv1-" and "-kv2-" members: hand-built streams of the first codes, the escape and the
// one-leaf position tree; "-kv2-" streams of the test-side writer that rebuild both trees and
// grow the position tree to its end; damaged streams, which must end in bounds with consistent
// trees.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "codecs/adaptive_decode.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "support/bytes.h"
#include "support/decode_streams.h"
#include "support/adaptive_check.h"
#include "support/adaptive_reference.h"
#include "support/fuzz_corpus.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

struct Decoded {
    std::string out;
    std::uint16_t crc;
    int bad_tables;
};

Decoded decode_member(const std::string& packed, std::size_t original, int method, DecoderWorkspace& work) {
    test::MemIn in(packed + "next member");
    test::MemSink out;
    const CodingInterface job = decoding_job(&in.src, &out.sink, static_cast<std::int64_t>(original), static_cast<std::int64_t>(packed.size()), method);
    CrcIo io;
    const DecodeResult r = decode(job, io, work);
    return {out.str(), r.crc, r.bad_tables};
}

Decoded decode_member(const std::string& packed, std::size_t original, int method) {
    auto work = std::make_unique<DecoderWorkspace>();
    return decode_member(packed, original, method, *work);
}

std::string bits(const std::string& s) {
    test::RefBits b;
    b.code(s);
    return b.bytes();
}

// The codes of a fresh "-kv2-" tree for symbols sent one after another.
std::string kv2_codes(std::initializer_list<int> symbols) {
    test::RefTrees t;
    t.start_c(286, 256);
    std::string s;
    for (int c : symbols) {
        s += t.code_c(c);
        t.update_c(c);
    }
    return s;
}

// Where two outputs part, for a readable failure on long data.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                         << i;
}

struct HandCase {
    const char* label;
    int method;
    std::string stream;  // as '0'/'1'
    std::string out;
};

TEST(AdaptiveDecode, HandBuiltStreams) {
    const HandCase cases[] = {
        {"kv1_symbol_0", KV1, "110001100", std::string(1, '\0')},
        {"kv1_symbol_255", KV1, "10001011", "\xff"},
        // Match symbols at the start copy the spaces before the member; position 0 is 000 000000.
        {"kv1_length_3_distance_1", KV1, "10001100" "000" "000000", "   "},
        {"kv1_length_60_distance_4096", KV1, "11000101" "11111111" "111111", std::string(60, ' ')},
        {"kv2_symbol_0", KV2, "111000100", std::string(1, '\0')},
        // While the output is within 64 bytes the position tree is one leaf: only 6 plain bits.
        {"kv2_length_31_position_alone", KV2, "11100000" "000000", std::string(31, ' ')},
        {"kv2_six_literals_then_distance_6", KV2, kv2_codes({'a', 'b', 'c', 'd', 'e', 'f', 256}) + "000101",
         "abcdefabc"},
        // Length 32 is the escape symbol itself, followed by 8 bits of 0.
        {"kv2_length_32", KV2, "11100001" "00000000" "000000", std::string(32, ' ')},
        // Escape 285 and the 8 bits of 224: symbol 509, a match of 256 bytes.
        {"kv2_escape_length_256", KV2, "11100001" "11100000" "000000", std::string(256, ' ')},
        // Escape 285 and the 8 bits of 255: symbol 540, a match of 287 bytes.
        {"kv2_escape_length_287", KV2, "11100001" "11111111" "000000", std::string(287, ' ')},
    };
    for (const HandCase& c : cases) {
        const Decoded d = decode_member(bits(c.stream), c.out.size(), c.method);
        EXPECT_EQ(d.out, c.out) << c.label;
        EXPECT_EQ(d.crc, test::slow_crc16(c.out)) << c.label;
        EXPECT_EQ(d.bad_tables, 0) << c.label;
    }
}

std::string words(std::size_t n, unsigned seed) {
    static const char* const vocab[] = {"the ", "adaptive ", "tree ", "of ", "weights ", "and ", "leaves ", "\n",
                                        "swap ", "block ", "leader ", "a ", "position ", "code "};
    std::mt19937 g(seed);
    std::string s;
    while (s.size() < n) {
        s += vocab[g() % 14];
        if (g() % 50 == 0) s += std::string(40 + g() % 300, static_cast<char>('A' + g() % 26));  // long matches
        if (g() % 7 == 0) s += static_cast<char>(g());
    }
    s.resize(n);
    return s;
}

TEST(AdaptiveDecode, Kv2StreamsRebuildGrowAndEscape) {
    auto work = std::make_unique<DecoderWorkspace>();
    struct Sample {
        const char* label;
        std::string data;
    } samples[] = {
        {"text", words(600000, 1)},
        {"short", "ab"},  // no match: the position tree never moves
        {"text_again_after_a_full_tree", words(20000, 2)},
    };
    test::RefStats first{};
    for (const Sample& s : samples) {
        test::RefStats st;
        const std::string packed = test::ref_encode_kv2(s.data, &st);
        if (&s == &samples[0]) first = st;
        // One workspace for all: each member starts afresh, whatever the last one left.
        const Decoded d = decode_member(packed, s.data.size(), KV2, *work);
        EXPECT_TRUE(same_bytes(d.out, s.data)) << s.label;
        EXPECT_EQ(d.crc, test::slow_crc16(s.data)) << s.label;
    }
    EXPECT_GE(first.reconsts_c, 1);
    EXPECT_GE(first.reconsts_p, 1);  // more than 32768 positions
    EXPECT_GT(first.escapes, 100u);
    EXPECT_EQ(first.most_p, 882);  // 128 leaves
}

// Damaged streams: random bits as members of both methods.  The decoders run the trees with
// whatever symbols come out; the trees stay whole and the output has at least the size asked.
TEST(AdaptiveDecode, RandomBitsEndInBoundsWithConsistentTrees) {
    std::mt19937 g(7);
    auto reader = std::make_unique<BitReader>();
    auto buffer = std::make_unique<std::uint8_t[]>(DecoderWorkspace::WINDOW_BYTES);
    auto kv1 = std::make_unique<FixAdaptiveDecoder>(*reader);
    auto kv2 = std::make_unique<AdaptiveDecoder>(*reader);
    for (int round = 0; round < 40; ++round) {
        std::string packed(1 + g() % 20000, '\0');
        for (char& ch : packed) ch = static_cast<char>(g());
        if (round % 4 == 0) packed.assign(packed.size(), '\xff');  // the deepest leaf, or the escape, again and again
        const std::size_t original = 1 + g() % 200000;
        for (const int method : {KV1, KV2}) {
            test::MemIn in(packed);
            test::MemSink out;
            const CodingInterface job = decoding_job(&in.src, &out.sink, static_cast<std::int64_t>(original), static_cast<std::int64_t>(packed.size()), method);
            CrcIo io;
            SlideDecoder slide(job, io, buffer.get(), DecoderWorkspace::WINDOW_BYTES, *reader);
            AdaptiveCharDecoder& coder = method == KV1 ? static_cast<AdaptiveCharDecoder&>(*kv1) : *kv2;
            coder.decode_start(slide);
            if (method == KV1)
                slide.decode_symbols(*kv1);
            else
                slide.decode_symbols(*kv2);
            slide.finish();
            EXPECT_GE(out.str().size(), original);
            ASSERT_TRUE(test::consistent(coder.tree)) << "round " << round << " method " << method;
        }
    }
}

// The fuzz seeds of both methods are sound: each decodes to its size, and the test-side writer
// gives the same stream for what came out.  (Byte 0 is the method number minus 1, bytes 1-2 the
// size.)  The archive seeds hold one member whose data has the header's CRC.
TEST(AdaptiveDecode, FuzzSeedsAreSoundStreams) {
    int seeds = 0;
    for (const test::Seed& seed : test::fuzz_corpus("decode_fuzz")) {
        if (seed.name.rfind("kv1_", 0) != 0 && seed.name.rfind("kv2_", 0) != 0) continue;
        const int method = seed.data()[0] + 1;
        ASSERT_TRUE(method == KV1 || method == KV2) << seed.name;
        const std::size_t original = seed.data()[1] | seed.data()[2] << 8;
        const std::string packed = seed.bytes.substr(4);
        const Decoded d = decode_member(packed, original, method);
        EXPECT_EQ(d.out.size(), original) << seed.name;
        EXPECT_EQ(d.bad_tables, 0) << seed.name;
        EXPECT_TRUE(packed == (method == KV1 ? test::ref_encode_kv1(test::reference_symbols(d.out, 12, 60))
                                             : test::ref_encode_kv2(d.out)))
            << seed.name;
        ++seeds;
    }
    EXPECT_GE(seeds, 4);
    for (const test::Seed& seed : test::fuzz_corpus("archive_fuzz")) {
        if (seed.name != "kv1" && seed.name != "kv2") continue;
        const auto members = test::walk_archive(seed.bytes);
        ASSERT_EQ(members.size(), 1u) << seed.name;
        EXPECT_EQ(members[0].tag, "-" + seed.name + "-");
        EXPECT_EQ(members[0].level, 1);
        const Decoded d = decode_member(members[0].bytes.substr(members[0].header_size), members[0].original,
                                        seed.name == "kv1" ? KV1 : KV2);
        EXPECT_EQ(d.crc, members[0].crc) << seed.name;
        ++seeds;
    }
    EXPECT_GE(seeds, 6);
}

}  // namespace
}  // namespace kiv

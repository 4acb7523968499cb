// The "-lzs-" and "-lz5-" decoders: hand-built streams, streams of the test-side greedy
// encoders, damaged and cut-short members, and the sound fuzz seeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "stream/crcio.h"
#include "support/bytes.h"
#include "support/decode_streams.h"
#include "support/fuzz_corpus.h"
#include "support/lzs_streams.h"

namespace kiv {
namespace {

struct Decoded {
    std::string out;
    std::uint16_t crc = 0;
    std::int64_t taken = 0;
    long stands_at = 0;  // where the input stream stands afterwards
    int bad_tables = 0;
};

class LzsDecode : public ::testing::Test {
protected:
    // Decodes `packed` (followed in the stream by `after`, which is not the member's) as a
    // member of `original` bytes; `packed_size` < 0: the packed data's own size.
    Decoded run(int method, const std::string& packed, std::int64_t original, const std::string& after = "",
                std::int64_t packed_size = -1) {
        test::MemIn in(packed + after);
        test::MemSink out;
        CrcIo io;
        const CodingInterface job = decoding_job(&in.src, &out.sink, original, packed_size < 0 ? static_cast<std::int64_t>(packed.size()) : packed_size, method);
        const DecodeResult r = decode(job, io, work);  // one workspace: members follow each other
        Decoded d;
        d.crc = r.crc;
        d.taken = r.taken;
        d.bad_tables = r.bad_tables;
        d.stands_at = in.taken();
        d.out = out.str();
        return d;
    }
    DecoderWorkspace work;
};

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

std::string ramp(int from, int to) {  // from..to inclusive, either direction
    std::string s;
    for (int i = from;; i += from <= to ? 1 : -1) {
        s.push_back(static_cast<char>(i));
        if (i == to) break;
    }
    return s;
}

TEST_F(LzsDecode, LzsItemsAddressTheRingFrom2031) {
    struct Case {
        const char* what;
        std::string stream;
        std::int64_t original;
        std::string want;
    };
    auto lit = [](test::TestBits& b, char c) { b.put(1, 1).put(static_cast<unsigned char>(c), 8); };
    test::TestBits spaces, back, repeat;
    spaces.put(0, 1).put(2031, 11).put(0, 4);  // window position 0 of the fresh ring
    for (char c : std::string("abc")) lit(back, c);
    back.put(0, 1).put(2031, 11).put(0, 4);  // the member's first two bytes
    lit(repeat, 'a');
    lit(repeat, 'b');
    repeat.put(0, 1).put(2031, 11).put(15, 4);  // length 17 from two back: repeats "ab"
    const Case cases[] = {
        {"two spaces", spaces.bytes(), 2, "  "},
        {"first bytes", back.bytes(), 5, "abcab"},
        {"overlap", repeat.bytes(), 19, "ab" + std::string("abababababababab") + "a"},
    };
    for (const Case& c : cases) {
        const Decoded d = run(LZS, c.stream, c.original);
        EXPECT_EQ(d.out, c.want) << c.what;
        EXPECT_EQ(d.crc, test::slow_crc16(c.want)) << c.what;
        EXPECT_EQ(d.bad_tables, 0);
    }
}

TEST_F(LzsDecode, Lz5MatchesReadTheInitialDictionary) {
    struct Case {
        const char* what;
        std::string stream;
        std::string want;
    };
    const Case cases[] = {
        {"ramp at 3346", bytes({0x00, 0x12, 0xD2}), ramp(18, 22)},
        {"the 18 spaces at 4078", bytes({0x00, 0xEE, 0xFF}), std::string(18, ' ')},
        {"13 copies of 'A' at 845", bytes({0x00, 0x4D, 0x3A}), std::string(13, 'A')},
        {"run of 255 into the ramp", bytes({0x00, 0xF3, 0xCF}), std::string(13, '\xFF') + ramp(0, 4)},
        {"falling ramp", bytes({0x00, 0x00, 0xEF}), ramp(255, 238)},
        {"zeros then spaces", bytes({0x00, 0x72, 0xFF}), std::string(14, '\0') + std::string(4, ' ')},
        {"across stream position 4095", bytes({0x00, 0xFA, 0xF7}), std::string(6, ' ') + std::string(4, '\0')},
    };
    for (const Case& c : cases) {
        const Decoded d = run(LZ5, c.stream, static_cast<std::int64_t>(c.want.size()));
        EXPECT_EQ(d.out, c.want) << c.what;
    }
}

TEST_F(LzsDecode, Lz5FlagBitsGovernEightItemsLowestFirst) {
    // 0xFF: eight literals.  0xFD: a literal, a match of those eight (stream position 4078 is
    // window position 0), six literals.  0x00: a match from window position 2.
    const std::string stream = "\xFF" "ABCDEFGH" + bytes({0xFD, 'x', 0xEE, 0xF5}) + "123456" + bytes({0x00, 0xF0, 0xF0});
    const std::string want = "ABCDEFGH" "x" "ABCDEFGH" "123456" "CDE";
    const Decoded d = run(LZ5, stream, static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(d.out, want);
}

TEST_F(LzsDecode, EachMemberStartsAfreshOnTheSameCoder) {
    // The first member leaves a flag byte half used and its bytes all over the ring; the
    // second must begin with a flag byte and see the initial dictionary again.
    const Decoded first = run(LZ5, test::encode_lz5(std::string(5000, 'x') + "yz"), 5002);
    EXPECT_EQ(first.out, std::string(5000, 'x') + "yz");
    EXPECT_EQ(run(LZ5, bytes({0x00, 0x12, 0xD2}), 5).out, ramp(18, 22));
    // And "-lzs-" sees spaces again after a member that filled its ring with 'q'.
    test::TestBits spaces;
    spaces.put(0, 1).put(100, 11).put(15, 4);
    EXPECT_EQ(run(LZS, test::encode_lzs(std::string(3000, 'q')), 3000).out, std::string(3000, 'q'));
    EXPECT_EQ(run(LZS, spaces.bytes(), 17).out, std::string(17, ' '));
}

// Text with repeats at all distances, from a fixed generator.
std::string sample_text(std::size_t size) {
    static const char* const words[] = {"ring ", "window ", "flag ", "match ", "literal ", "of ", "the ",
                                        "position\n", "length ", "byte ", "stream ", "older "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < size) {
        s += words[rng() % 12];
        if (rng() % 20 == 0) s.push_back(static_cast<char>(rng()));
    }
    s.resize(size);
    return s;
}

std::string sample_random(std::size_t size) {
    std::mt19937 rng(11);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

TEST_F(LzsDecode, GreedyStreamsDecodeToTheirInput) {
    const std::string dictionary_food = std::string(20, ' ') + std::string(13, 'A') + ramp(16, 40) + ramp(200, 180) +
                                        std::string(40, '\0') + std::string(30, '\x7F') + "tail";
    struct Case {
        const char* what;
        std::string data;
    };
    const Case cases[] = {
        {"initial dictionary and spaces", dictionary_food},
        {"leading spaces", std::string(40, ' ') + "after the spaces" + std::string(17, ' ')},
        {"one byte", "z"},
        {"run", std::string(1000, 'r')},
        {"2048 bytes", sample_text(2048)},
        {"4097 bytes", sample_text(4097)},
        {"100 KB text", sample_text(100000)},
        {"random", sample_random(20000)},
    };
    test::LzsStats total[2];
    for (const Case& c : cases) {
        for (int method : {LZS, LZ5}) {
            test::LzsStats stats;
            const std::string packed = method == LZS ? test::encode_lzs(c.data, &stats) : test::encode_lz5(c.data, &stats);
            const Decoded d = run(method, packed, static_cast<std::int64_t>(c.data.size()), "after the member");
            EXPECT_EQ(d.out, c.data) << c.what << " " << methods[method].tag;
            EXPECT_EQ(d.crc, test::slow_crc16(c.data));
            EXPECT_EQ(d.taken, static_cast<std::int64_t>(packed.size()));
            EXPECT_EQ(d.stands_at, static_cast<long>(packed.size()));
            test::LzsStats& t = total[method == LZ5];
            t.from_initial += stats.from_initial;
            t.wrap_source += stats.wrap_source;
            t.wrap_dest += stats.wrap_dest;
            t.self_overlap += stats.self_overlap;
        }
    }
    // The streams held the cases they are meant to cover.
    for (const test::LzsStats& t : total) {
        EXPECT_GT(t.from_initial, 3u);
        EXPECT_GT(t.wrap_source, 10u);
        EXPECT_GT(t.wrap_dest, 10u);
        EXPECT_GT(t.self_overlap, 3u);
    }
    test::LzsStats food;
    test::encode_lz5(dictionary_food, &food);
    EXPECT_GE(food.from_initial, 6u) << "spaces, the run, both ramps, zeros and the 0x7F run";
}

TEST_F(LzsDecode, CutShortMembersStopAfterTheirOriginalSize) {
    // "-lzs-": "ab" in 18 bits; past the packed size zero bits, i.e. matches of two bytes from
    // stream position 0 (window position 17, still spaces).
    test::TestBits ab;
    ab.put(1, 1).put('a', 8).put(1, 1).put('b', 8);
    Decoded d = run(LZS, ab.bytes(), 10, "\xFF\xFF");
    EXPECT_EQ(d.out, "ab" + std::string(8, ' '));
    EXPECT_EQ(d.taken, 3);
    EXPECT_EQ(d.stands_at, 3);

    // "-lz5-": past the packed size zero bytes, i.e. flag 0 and three-byte matches from window
    // position 18 (zeros); the last one is copied whole.
    const std::string head = "\xFF" "12345678";
    d = run(LZ5, head, 20, "\xFF\xFF\xFF");
    EXPECT_EQ(d.out, "12345678" + std::string(12, '\0'));
    EXPECT_EQ(d.stands_at, 9);
    d = run(LZ5, head, 19);
    EXPECT_EQ(d.out, "12345678" + std::string(12, '\0')) << "a final match runs past the size";

    // Packed size beyond the end of the file: bytes there read as 0xFF, i.e. literals 0xFF.
    d = run(LZ5, head, 12, "", 100);
    EXPECT_EQ(d.out, "12345678" + std::string(4, '\xFF'));
    EXPECT_EQ(d.taken, 9);
}

TEST_F(LzsDecode, DamagedStreamsStayInBounds) {
    // Random streams of random sizes: each decodes to at least its size and at most one match
    // more, reads none of the bytes after it, and reports no table.
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        const int method = round % 2 ? LZ5 : LZS;
        std::string packed(rng() % 300, '\0');
        for (char& c : packed) c = static_cast<char>(rng());
        const std::int64_t original = rng() % 9000;
        const Decoded d = run(method, packed, original, "END");
        EXPECT_GE(static_cast<std::int64_t>(d.out.size()), original);
        EXPECT_LT(static_cast<std::int64_t>(d.out.size()), original + 18);
        EXPECT_LE(d.taken, static_cast<std::int64_t>(packed.size()));
        EXPECT_LE(d.stands_at, static_cast<long>(packed.size()));
        EXPECT_EQ(d.bad_tables, 0);
    }
}

// The member through the plain symbol loop: decode_c and decode_p by virtual call.
Decoded decode_by_symbols(int method, const std::string& packed, std::int64_t original) {
    test::MemIn in(packed);
    test::MemSink out;
    CrcIo io;
    const CodingInterface job = decoding_job(&in.src, &out.sink, original, static_cast<std::int64_t>(packed.size()), method);
    const auto reader = std::make_unique<BitReader>();
    std::vector<std::uint8_t> buffer(2 * (std::size_t{1} << job.dicbit) + SlideDecoder::COPY_SLACK);
    SlideDecoder slide(job, io, buffer.data(), buffer.size(), *reader);
    const std::unique_ptr<DecoderSet> coder = methods[static_cast<std::size_t>(method)].decoder.make(*reader);
    coder->decode_start(slide);
    slide.decode_symbols(*coder);
    slide.finish();
    Decoded d;
    d.crc = io.crc;
    d.taken = reader->bytes_taken();
    d.out = out.str();
    return d;
}

TEST_F(LzsDecode, MemberLoopsGiveTheBytesOfTheSymbolLoop) {
    // Sound streams (the random one longer than one read of the bit reader's, the long text
    // past the end of the workspace's windows twice), then random ones (whose last match
    // overruns the size, or which end early).  The symbol loop's buffer holds one window.
    std::vector<std::pair<std::string, std::int64_t>> inputs;
    for (const std::string& data : {sample_text(60000), sample_text(300000), sample_random(70000), std::string(5000, 'w')})
        for (int method : {LZS, LZ5})
            inputs.emplace_back(method == LZS ? test::encode_lzs(data) : test::encode_lz5(data),
                                static_cast<std::int64_t>(data.size()));
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        std::string packed(rng() % 2000, '\0');
        for (char& c : packed) c = static_cast<char>(rng());
        inputs.emplace_back(packed, rng() % 12000);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        for (int method : {LZS, LZ5}) {
            const auto& [packed, original] = inputs[i];
            const Decoded fast = run(method, packed, original);
            const Decoded plain = decode_by_symbols(method, packed, original);
            EXPECT_EQ(fast.out, plain.out) << i << " " << methods[method].tag;
            EXPECT_EQ(fast.crc, plain.crc);
            EXPECT_EQ(fast.taken, plain.taken);
        }
    }
}

TEST_F(LzsDecode, FuzzSeedsAreTheTestEncodersStreams) {
    // Seed: method - 1, original size (16 bits, little-endian), 0, the member's data.  A sound
    // seed decodes to exactly its size, and encoding that again gives the same stream.
    int seen[2] = {0, 0};
    for (const auto& seed : test::fuzz_corpus("decode_fuzz")) {
        const std::string& s = seed.bytes;
        ASSERT_GT(s.size(), 4u) << seed.name;
        const int method = static_cast<unsigned char>(s[0]) + 1;
        if (method != LZS && method != LZ5) continue;
        ASSERT_EQ(seed.name.substr(0, 4), method == LZS ? "lzs_" : "lz5_");
        const std::int64_t original = static_cast<unsigned char>(s[1]) | static_cast<unsigned char>(s[2]) << 8;
        const std::string packed = s.substr(4);
        const Decoded d = run(method, packed, original);
        EXPECT_EQ(static_cast<std::int64_t>(d.out.size()), original) << seed.name;
        EXPECT_EQ(method == LZS ? test::encode_lzs(d.out) : test::encode_lz5(d.out), packed) << seed.name;
        ++seen[method == LZ5];
    }
    EXPECT_GE(seen[0], 2);
    EXPECT_GE(seen[1], 2);
}

}  // namespace
}  // namespace kiv

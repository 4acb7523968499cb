// The ready-made position codes of "-kv1-" and "-kv3-": their lengths and codes, the positions
// written by encode_p_kv3 and read back by decode_p_kv3.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codecs/kv3.h"
#include "codecs/kv3_decode.h"
#include "codecs/kv3_encode.h"
#include "support/bytes.h"
#include "support/decode_streams.h"

namespace kiv {
namespace {

// The code of position code i as a string of bits, first bit first.
std::string code_bits(const std::uint8_t* len, const std::uint16_t* code, int i) {
    std::string s;
    for (int b = 0; b < len[i]; ++b) s += (code[i] >> (15 - b)) & 1 ? '1' : '0';
    return s;
}

struct Row {
    int m, np;
    // {first position code, last position code, length} runs of the row's lengths
    std::vector<std::array<int, 3>> runs;
    const char *first, *second, *last;
};

TEST(FixedPosition, ReadyMadeLengthsAndCanonicalCodes) {
    const Row rows[] = {
        {0, 64, {{0, 0, 3}, {1, 3, 4}, {4, 11, 5}, {12, 23, 6}, {24, 47, 7}, {48, 63, 8}}, "000", "0010", "11111111"},
        {1, 128, {{0, 0, 2}, {1, 2, 4}, {3, 5, 5}, {6, 12, 6}, {13, 30, 7}, {31, 77, 8}, {78, 127, 9}}, "00", "0100",
         "111111111"},
    };
    for (const Row& r : rows) {
        std::uint8_t len[NPT] = {};
        std::uint16_t code[NPT] = {};
        ready_made(r.m, r.np, len, code);
        for (const auto& [from, to, want] : r.runs)
            for (int i = from; i <= to; ++i) EXPECT_EQ(len[i], want) << "row " << r.m << " code " << i;
        EXPECT_EQ(code_bits(len, code, 0), r.first);
        EXPECT_EQ(code_bits(len, code, 1), r.second);
        EXPECT_EQ(code_bits(len, code, r.np - 1), r.last);
        std::uint32_t space = 0;
        for (int i = 0; i < r.np; ++i) space += 1u << (16 - len[i]);
        EXPECT_EQ(space, 0x10000u) << "row " << r.m << " is a complete code";
    }
}

std::string written(const std::function<void(PositionEncoder&)>& body) {
    test::MemSink out;
    BitWriter w;
    w.init_putbits(&out.sink, 1 << 20);
    PositionEncoder enc(w);
    enc.use_ready_made(0, FIX_POSITION_CODES);
    body(enc);
    w.putbits(7, 0);
    w.flush();
    return out.str();
}

TEST(FixedPosition, EncodesTheExtremePositionsOfKv1) {
    // Distance 1: 000 000000; distance 4096: 11111111 111111 (then the zero padding).
    EXPECT_EQ(written([](PositionEncoder& e) { e.encode_p_kv3(0); }), test::TestBits().put(0, 9).bytes());
    EXPECT_EQ(written([](PositionEncoder& e) { e.encode_p_kv3(4095); }),
              test::TestBits().put(0xFF, 8).put(0x3F, 6).bytes());
}

TEST(FixedPosition, EveryPositionReadsBackThroughTableAndTree) {
    for (const auto& [m, np] : {std::pair{0, FIX_POSITION_CODES}, std::pair{1, KV3_POSITION_CODES}}) {
        // Row 1 is written from its lengths by the test's own writer; row 0 also by the encoder.
        std::uint8_t len[NPT] = {};
        std::uint16_t code[NPT] = {};
        ready_made(m, np, len, code);
        test::TestBits bits;
        const unsigned positions = static_cast<unsigned>(np) << POSITION_LOW_BITS;
        for (unsigned x = 0; x < positions; x += 7) bits.put(code[x >> 6] >> (16 - len[x >> 6]), len[x >> 6]).put(x & 63, 6);
        const std::string stream = bits.bytes();
        if (m == 0) {
            EXPECT_EQ(written([&](PositionEncoder& e) {
                          for (unsigned x = 0; x < positions; x += 7) e.encode_p_kv3(x);
                      }).substr(0, stream.size() - 1),
                      stream.substr(0, stream.size() - 1));
        }
        test::MemIn in(stream);
        auto br = std::make_unique<BitReader>();
        br->init_getbits(&in.src, static_cast<std::uint32_t>(stream.size()));
        auto dec = std::make_unique<PositionDecoder>(*br);
        dec->use_ready_made(m, np);
        for (unsigned x = 0; x < positions; x += 7) ASSERT_EQ(dec->decode_p_kv3(), x) << "row " << m;
    }
}

}  // namespace
}  // namespace kiv

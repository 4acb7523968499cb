// The "-kv1-" encoder: its first codes and fixed positions bit for bit, its symbols against the
// plain transcription of the match finder (maxmatch 60, 4096-byte window), its bytes against
// the plain model of the adaptive coder, and round trips through kiv's decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "codecs/adaptive_encode.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "support/bytes.h"
#include "support/decode_streams.h"
#include "support/adaptive_reference.h"
#include "support/encode_support.h"

namespace kiv {
namespace {

std::string bits(const std::string& s) {
    test::RefBits b;
    b.code(s);
    return b.bytes();
}

TEST(FixAdaptiveEncode, FirstCodesAndFixedPositions) {
    struct Case {
        unsigned symbol, position;
        const char* stream;
    } cases[] = {
        {0, 0, "110001100"},
        {255, 0, "10001011"},
        {256, 0, "10001100" "000" "000000"},            // length 3 at distance 1
        {313, 4095, "11000101" "11111111" "111111"},    // length 60 at distance 4096
    };
    for (const Case& c : cases) {
        test::MemSink out;
        auto w = std::make_unique<BitWriter>();
        w->init_putbits(&out.sink, 1000);
        auto enc = std::make_unique<FixAdaptiveEncoder>(*w);
        enc->encode_start(12);
        enc->output(static_cast<std::uint16_t>(c.symbol), static_cast<std::uint16_t>(c.position));
        enc->encode_end();
        w->flush();
        EXPECT_EQ(out.str(), bits(c.stream)) << c.symbol;
    }
}

std::string decode_kv1(const std::string& packed, std::size_t original) {
    test::MemIn in(packed);
    test::MemSink out;
    const CodingInterface job = decoding_job(&in.src, &out.sink, static_cast<std::int64_t>(original), static_cast<std::int64_t>(packed.size()), KV1);
    CrcIo io;
    auto work = std::make_unique<DecoderWorkspace>();
    decode(job, io, *work);
    return out.str();
}

std::string sample(const std::string& label) {
    std::mt19937 g(11);
    std::string s;
    if (label == "text") {
        static const char* const vocab[] = {"the ", "tree ", "leaf ", "of ", "weight ", "and ", "\n", "swap ", "a "};
        while (s.size() < 200000) s += vocab[g() % 9];
    } else if (label == "one_byte_2mb") {  // the longest match, over 32768 times: rebuilds
        s.assign(2100000, 'a');
    } else if (label == "random") {  // does not shrink: the stream stops at the file's size
        while (s.size() < 30000) s += static_cast<char>(g());
    } else if (label == "slides_and_distances") {  // repeats at every distance up to the window
        while (s.size() < 100000) {
            const std::size_t back = 1 + g() % 4095;
            if (s.size() > back + 60 && g() % 3)
                s += s.substr(s.size() - back, 3 + g() % 58);
            else
                s += static_cast<char>('a' + g() % 26);
        }
    }
    return s;
}

class FixAdaptiveEncodeSample : public ::testing::TestWithParam<const char*> {};

TEST_P(FixAdaptiveEncodeSample, SymbolsAndBytesAgreeWithThePlainModelsAndDecode) {
    const std::string data = sample(GetParam());
    auto enc = std::make_unique<SlideEncoder>();
    EXPECT_EQ(enc->encode_alloc(KV1), KV1);
    EXPECT_EQ(enc->dicsiz, 4096u);
    EXPECT_EQ(enc->maxmatch, 60u);
    const std::vector<test::Symbol> want = test::reference_symbols(data, 12, 60);
    ASSERT_TRUE(test::encoder_symbols(*enc, data) == want) << GetParam();

    test::RefStats st;
    const std::string model = test::ref_encode_kv1(want, &st);
    const test::Packed packed = test::encoder_pack(*enc, data);
    EXPECT_EQ(packed.crc, test::slow_crc16(data));
    if (model.size() < data.size()) {
        EXPECT_FALSE(packed.unpackable);
        ASSERT_TRUE(packed.bytes == model) << GetParam() << ": " << packed.bytes.size() << " bytes, model " << model.size();
        EXPECT_TRUE(decode_kv1(packed.bytes, data.size()) == data) << GetParam();
    } else {
        EXPECT_TRUE(packed.unpackable);
        EXPECT_EQ(packed.bytes, model.substr(0, data.size()));  // up to the ceiling, then nothing
    }
    if (std::string(GetParam()) == "one_byte_2mb") {
        EXPECT_GE(st.symbols, 34000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, FixAdaptiveEncodeSample,
                         ::testing::Values("text", "one_byte_2mb", "random", "slides_and_distances"),
                         [](const auto& info) { return std::string(info.param); });

// Codes past 16 levels: literal weights in a golden-ratio ladder (symbol j about 150 * 1.618^(j+1)
// times, shuffled) keep the never-seen symbols deep, and 150 of them follow once each just
// before the first rebuild.  Such a literal stream cannot come out of the match finder, so it
// goes to the coder directly; its bytes must be the model's, and kiv's decoder must read it.
TEST(FixAdaptiveEncode, CodesDeeperThan16LevelsAreWrittenAndReadRootFirst) {
    std::vector<test::Symbol> symbols;
    std::mt19937 g(5);
    int total = 0;
    for (int j = 0, w = static_cast<int>(150 * 1.618); total + w <= 32000; ++j, w = static_cast<int>(w * 1.618)) {
        symbols.insert(symbols.end(), static_cast<std::size_t>(w), test::Symbol{static_cast<std::uint16_t>(j), 0});
        total += w;
    }
    std::shuffle(symbols.begin(), symbols.end(), g);
    for (unsigned c = 100; c < 250; ++c) symbols.push_back({static_cast<std::uint16_t>(c), 0});
    test::RefStats st;
    const std::string model = test::ref_encode_kv1(symbols, &st);
    ASSERT_GT(st.deepest_code, 16u);

    test::MemSink out;
    auto writer = std::make_unique<BitWriter>();
    writer->init_putbits(&out.sink, 1u << 20);
    auto enc = std::make_unique<FixAdaptiveEncoder>(*writer);
    enc->encode_start(12);
    std::string data;
    for (const test::Symbol& s : symbols) {
        enc->output(s.c, s.p);
        data += static_cast<char>(s.c);
    }
    enc->encode_end();
    writer->flush();
    const std::string packed = out.str();
    EXPECT_TRUE(packed == model);
    EXPECT_TRUE(decode_kv1(packed, data.size()) == data);
}

// The run's encoder serves member after member: each starts from a fresh tree.
TEST(FixAdaptiveEncode, SecondMemberIsCodedLikeTheFirst) {
    auto enc = std::make_unique<SlideEncoder>();
    enc->encode_alloc(KV1);
    const std::string a = sample("text"), b = sample("slides_and_distances");
    test::encoder_pack(*enc, a);
    EXPECT_TRUE(test::encoder_pack(*enc, b).bytes == test::ref_encode_kv1(test::reference_symbols(b, 12, 60)));
}

}  // namespace
}  // namespace kiv

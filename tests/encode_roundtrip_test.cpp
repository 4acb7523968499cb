// Whole members through the encoder and its block coder, decoded again by an independent
// decoder: the bytes, the symbol stream, the CRC, the sizes and the early stop.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "support/encode_support.h"
#include "support/bytes.h"

namespace kiv {
namespace {

// Named inputs, drawn from a fixed seed so that a label gives the same bytes on every call, are
// packed with methods 5 and 6 and must come back unchanged from both a reference decoder and the
// program's own. Random data checks the stop at the size ceiling, and two threads working at once
// are checked against what one thread produced. The tests put more than one member through an
// encoder, so they also show that nothing from one member reaches the next.
std::string sample(const std::string& label) {
    std::mt19937 g(7);
    std::string s;
    if (label == "one_byte") return "Q";
    if (label == "text") {
        static const char* const w[] = {"kiv ", "stores ", "each ", "file ", "as ", "a ", "member ", "\n", "with ",
                                        "its ", "header ", "and ", "data ", "compressed ", "by ", "blocks "};
        while (s.size() < 400000) s += w[g() % 16];
        return s;
    }
    if (label == "binary") {
        for (std::uint32_t i = 0; s.size() < 300000; ++i) {
            // A record is six bytes: i, the low 16 bits of its square, and a random value from 0
            // to 4. For i = 300 the first two are 300 and 90000 - 65536 = 24464.
            const std::uint16_t v[3] = {static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i * i),
                                        static_cast<std::uint16_t>(g() % 5)};
            s.append(reinterpret_cast<const char*>(v), sizeof v);
        }
        return s;
    }
    if (label == "long_runs") {
        while (s.size() < 300000) s += std::string(g() % 2000, static_cast<char>(g() % 3));
        return s;
    }
    if (label == "short_patterns") {  // too_flag and shifted hashes
        while (s.size() < 300000) s += (g() % 64 ? "xyz" : "xyzw");
        return s;
    }
    if (label == "skewed_bytes") {  // deep Huffman trees
        while (s.size() < 200000) {
            // k counts the one bits at the low end of r, so a higher k is about half as likely as
            // the one below it. An r ending in 0111 gives k = 3 and a byte from 27 to 30. The cap
            // of 24 keeps the largest value at 24 * 9 + 3 = 219, within a byte.
            unsigned r = g();
            int k = 0;
            while ((r & 1) && k < 24) r >>= 1, ++k;
            s.push_back(static_cast<char>(k * 9 + (g() % 3 == 0 ? g() % 4 : 0)));
        }
        return s;
    }
    // A label without a branch above also ends here, so a misspelled one would be tested as an
    // empty member.
    return s;  // "empty"
}

class RoundTrip : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(RoundTrip, DecodesToTheInputWithTheSameSymbols) {
    const auto [label, method] = GetParam();
    const std::string data = sample(label);
    auto enc = std::make_unique<SlideEncoder>();
    enc->encode_alloc(method);
    const test::Packed p = test::encoder_pack(*enc, data);
    EXPECT_EQ(p.crc, test::slow_crc16(data));
    EXPECT_EQ(p.original, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(p.packed, static_cast<std::int64_t>(p.bytes.size()));
    if (data.size() < 2) {
        // Nothing fits under a ceiling of 0 or 1 byte: the member will be stored.
        EXPECT_TRUE(p.unpackable);
        return;
    }
    // Output cut off at the ceiling is not a whole stream, so there would be no point in decoding
    // it.
    ASSERT_FALSE(p.unpackable);
    EXPECT_LT(p.bytes.size(), data.size());
    std::string error;
    std::vector<test::Symbol> decoded_symbols;
    EXPECT_EQ(test::reference_decode(p.bytes, data.size(), enc->dicbit, &error, &decoded_symbols), data) << error;
    // The encoder goes through the data a second time to list its symbols, which must equal those
    // read back from the first packing.
    EXPECT_EQ(decoded_symbols, test::encoder_symbols(*enc, data));

    // And through the program's own decoder.
    test::MemIn packed(p.bytes);
    test::MemSink restored;
    CodingInterface job;
    job.in = &packed.src;
    job.out = &restored.sink;
    job.original = static_cast<std::int64_t>(data.size());
    job.packed = p.packed;
    job.dicbit = static_cast<int>(enc->dicbit);
    job.method = method;
    CrcIo io;
    DecoderWorkspace work;
    EXPECT_EQ(decode(job, io, work).crc, p.crc);
    EXPECT_EQ(restored.str(), data);
}

INSTANTIATE_TEST_SUITE_P(Varied, RoundTrip,
                         ::testing::Combine(::testing::Values("empty", "one_byte", "text", "binary", "long_runs",
                                                              "short_patterns", "skewed_bytes"),
                                            ::testing::Values(5, 6)),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // names must be unique: text with method 5 becomes text_kv5.
                             return std::string(std::get<0>(info.param)) + "_kv" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(RoundTripLimits, RandomDataStopsAtItsOwnSize) {
    std::mt19937 g(11);
    std::string data(100000, '\0');
    for (char& c : data) c = static_cast<char>(g());
    for (int method : {5, 6}) {
        auto enc = std::make_unique<SlideEncoder>();
        enc->encode_alloc(method);
        const test::Packed p = test::encoder_pack(*enc, data);
        EXPECT_TRUE(p.unpackable);
        EXPECT_EQ(p.packed, static_cast<std::int64_t>(data.size()));
        // This holds only if at most data.size() bytes were written: 100000 bytes pass, while
        // 100001 would be cut and differ.
        EXPECT_EQ(p.bytes, p.bytes.substr(0, data.size()));
        EXPECT_LE(p.original, static_cast<std::int64_t>(data.size()));  // the read stops early
        // The encoder is ready for the next member at once.
        const test::Packed again = test::encoder_pack(*enc, "abcabcabcabcabcabcabcabc");
        EXPECT_FALSE(again.unpackable);
        EXPECT_EQ(test::reference_decode(again.bytes, 24, enc->dicbit), "abcabcabcabcabcabcabcabc");
    }
}

// The coders keep all their state in their own objects: two threads, each with an encoder and
// a decoder workspace of its own, give the bytes that one thread alone gives.
TEST(RoundTripThreads, TwoCodersRunAtOnce) {
    struct Work {
        int method;
        std::string data;
        std::string packed;
        std::string decoded;
    };
    Work works[2] = {{5, sample("text"), {}, {}}, {6, sample("binary"), {}, {}}};
    const auto run = [](Work& w) {
        auto enc = std::make_unique<SlideEncoder>();
        enc->encode_alloc(w.method);
        DecoderWorkspace decoder;
        // The later rounds reuse the encoder and the workspace, and only the last round's results
        // remain in w.
        for (int round = 0; round < 3; ++round) {
            w.packed = test::encoder_pack(*enc, w.data).bytes;
            test::MemIn packed(w.packed);
            test::MemSink restored;
            const CodingInterface job = decoding_job(&packed.src, &restored.sink, static_cast<std::int64_t>(w.data.size()), static_cast<std::int64_t>(w.packed.size()), w.method);
            CrcIo io;
            decode(job, io, decoder);
            w.decoded = restored.str();
        }
    };
    std::string alone[2];
    for (int i = 0; i < 2; ++i) {
        run(works[i]);
        alone[i] = works[i].packed;
    }
    // std::thread copies its arguments, so std::ref is needed to hand over works[1] itself. Each
    // thread then writes only to its own element.
    std::thread other(run, std::ref(works[1]));
    run(works[0]);
    // The results of works[1] may be read only after the join; before it, the other thread could
    // still be writing them.
    other.join();
    for (int i = 0; i < 2; ++i) {
        // With the comparison inside EXPECT_TRUE, a mismatch prints the method number instead of
        // two long binary strings.
        EXPECT_TRUE(works[i].packed == alone[i]) << works[i].method;
        EXPECT_TRUE(works[i].decoded == works[i].data) << works[i].method;
    }
}

}  // namespace
}  // namespace kiv

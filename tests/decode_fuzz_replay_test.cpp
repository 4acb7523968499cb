// Replays the decoder fuzz corpus through the fuzz entry in the normal build.
#include <gtest/gtest.h>

#include <set>

#include "../fuzz/decode_fuzz_entry.h"
#include "support/fuzz_corpus.h"
#include "support/test_run.h"

namespace kiv {
namespace {

TEST(DecodeFuzzReplay, CorpusAndRegressionsDecodeDeterministically) {
    for (const auto& seeds : {test::fuzz_corpus("decode_fuzz"), test::fuzz_regressions("decode_fuzz")}) {
        for (const auto& seed : seeds) {
            testing::internal::CaptureStderr();
            const int r = fuzz::fuzz_decode(seed.data(), seed.bytes.size());
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(r, 0) << seed.name;
        }
        EXPECT_GE(seeds.size(), 3u);
    }
}

TEST(DecodeFuzzReplay, SeedsDecodeWithoutReportsWholeAndCut) {
    // The hand-made seeds are sound streams: each must decode with no table report, whole (as the
    // suite decodes them, rebuilds and all) and cut to the fuzzer's output cap, where it must give
    // the first bytes of the whole decode.  Between them they hold every compressing method.
    const auto seeds = test::fuzz_corpus("decode_fuzz");
    std::set<int> methods_seen;
    for (const auto& seed : seeds) {
        ASSERT_GT(seed.bytes.size(), 4u) << seed.name;
        testing::internal::CaptureStderr();
        const fuzz::FuzzDecoded whole = fuzz::fuzz_decode_once(seed.data(), seed.bytes.size(), 0xFFFF);
        const fuzz::FuzzDecoded cut = fuzz::fuzz_decode_once(seed.data(), seed.bytes.size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << seed.name;
        EXPECT_EQ(whole.status, -1) << seed.name;
        EXPECT_EQ(cut.status, -1) << seed.name;
        const auto cap = static_cast<std::size_t>(fuzz::fuzz_original(seed.data()));
        ASSERT_GE(cut.out.size(), cap) << seed.name;
        EXPECT_EQ(cut.out.substr(0, cap), whole.out.substr(0, cap)) << seed.name;
        methods_seen.insert(fuzz::fuzz_method(seed.data()[0]));
    }
    EXPECT_EQ(methods_seen, (std::set<int>{KV1, KV2, KV3, KV4, KV5, KV6, LZS, LZ5}));
    test_run().clear_error_reported();
}

}  // namespace
}  // namespace kiv

// Replays the decoder fuzz corpus through the fuzz entry in the normal build.
#include <gtest/gtest.h>

#include "../fuzz/decode_fuzz_entry.h"
#include "support/fuzz_corpus.h"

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

TEST(DecodeFuzzReplay, SeedsDecodeWithoutReports) {
    // The hand-made seeds are sound streams: each must decode with no table report.
    const auto seeds = test::fuzz_corpus("decode_fuzz");
    int checked = 0;
    for (const auto& seed : seeds) {
        ASSERT_GT(seed.bytes.size(), 4u) << seed.name;
        testing::internal::CaptureStderr();
        const fuzz::FuzzDecoded d = fuzz::fuzz_decode_once(seed.data(), seed.bytes.size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << seed.name;
        EXPECT_EQ(d.status, -1) << seed.name;
        ++checked;
    }
    EXPECT_GE(checked, 5);
    error_reported = false;
}

}  // namespace
}  // namespace kiv

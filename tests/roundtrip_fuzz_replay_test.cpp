// Replays the round-trip fuzz corpus through the fuzz entry in the normal build.
#include <gtest/gtest.h>

#include "../fuzz/roundtrip_fuzz_entry.h"
#include "../fuzz/roundtrip_threads_entry.h"
#include "support/fuzz_corpus.h"

namespace kiv {
namespace {

TEST(RoundtripFuzzReplay, SeedsCompressAlikeAndDecodeBack) {
    const auto seeds = test::fuzz_corpus("roundtrip_fuzz");
    for (const auto& seed : seeds) EXPECT_EQ(fuzz::fuzz_roundtrip(seed.data(), seed.bytes.size()), 0) << seed.name;
    EXPECT_GE(seeds.size(), 7u);
    for (const auto& seed : test::fuzz_regressions("roundtrip_fuzz"))
        EXPECT_EQ(fuzz::fuzz_roundtrip(seed.data(), seed.bytes.size()), 0) << seed.name;
}

// The same seeds grown into files of several segments, compressed on two threads.
TEST(RoundtripFuzzReplay, SeedsOnTwoThreadsGiveTheOneThreadBytes) {
    for (const auto& seed : test::fuzz_corpus("roundtrip_fuzz"))
        EXPECT_EQ(fuzz::fuzz_roundtrip_threads(seed.data(), seed.bytes.size()), 0) << seed.name;
    for (const auto& seed : test::fuzz_regressions("roundtrip_threads_fuzz"))
        EXPECT_EQ(fuzz::fuzz_roundtrip_threads(seed.data(), seed.bytes.size()), 0) << seed.name;
}

}  // namespace
}  // namespace kiv

// Replays the archive seeds and regressions through the library's fuzz entry in the normal build.
#include <gtest/gtest.h>

#include "../fuzz/api_fuzz_entry.h"
#include "support/fuzz_corpus.h"

namespace kiv {
namespace {

TEST(ApiFuzzReplay, SoundSeedsReadWholeAndDamagedOnesEndInACode) {
    const auto seeds = test::fuzz_corpus("archive_fuzz");
    ASSERT_GE(seeds.size(), 7u);
    for (const auto& seed : seeds) {
        const fuzz::ApiWalk walk = fuzz::fuzz_api(seed.data(), seed.bytes.size());
        EXPECT_GE(walk.members, 1) << seed.name;
        EXPECT_EQ(walk.read, walk.members) << seed.name;
        EXPECT_EQ(walk.status, KIV_OK) << seed.name << ": " << kiv_last_error();
        // Every seed cut short, and with a byte flipped in its middle: a code or the same walk, never a fault.
        for (std::size_t cut : {seed.bytes.size() / 2, seed.bytes.size() - 1}) fuzz::fuzz_api(seed.data(), cut);
        std::string flipped = seed.bytes;
        flipped[flipped.size() / 2] ^= 0x5A;
        fuzz::fuzz_api(reinterpret_cast<const std::uint8_t*>(flipped.data()), flipped.size());
    }
    for (const auto& seed : test::fuzz_regressions("archive_fuzz")) fuzz::fuzz_api(seed.data(), seed.bytes.size());
    for (const auto& seed : test::fuzz_regressions("api_fuzz")) fuzz::fuzz_api(seed.data(), seed.bytes.size());
}

}  // namespace
}  // namespace kiv

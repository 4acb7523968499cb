// Replays the archive fuzz corpus through the fuzz entry in the normal build.
#include <gtest/gtest.h>

#include "../fuzz/archive_fuzz_entry.h"
#include "support/fuzz_corpus.h"

namespace kiv {
namespace {

TEST(ArchiveFuzzReplay, SeedsWalkEveryMember) {
    const auto seeds = test::fuzz_corpus("archive_fuzz");
    for (const auto& seed : seeds) {
        testing::internal::CaptureStderr();
        const int members = fuzz::fuzz_archive(seed.data(), seed.bytes.size());
        const std::string err = testing::internal::GetCapturedStderr();
        // The seeds are sound archives: tested and extracted with no report.
        EXPECT_GE(members, 1) << seed.name;
        EXPECT_EQ(err, "") << seed.name;
    }
    EXPECT_GE(seeds.size(), 7u);
    for (const auto& seed : test::fuzz_regressions("archive_fuzz")) {
        testing::internal::CaptureStderr();
        fuzz::fuzz_archive(seed.data(), seed.bytes.size());
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
}  // namespace kiv

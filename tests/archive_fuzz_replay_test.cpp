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
        // Seeds named for what they hold are sound archives: no report, at least one member.
        if (seed.name.rfind("found_", 0) != 0) {
            EXPECT_GE(members, 1) << seed.name;
            EXPECT_EQ(err, "") << seed.name;
        }
    }
    EXPECT_GE(seeds.size(), 7u);
}

}  // namespace
}  // namespace kiv

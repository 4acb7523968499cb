// Replays the archive fuzz corpus through the fuzz entry in the normal build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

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

TEST(ArchiveFuzzReplay, EscapesOfUnsafeNamesMeetTheSafetyRule) {
    // The extraction directory exists, so a ".." member is refused by the rule on names, not
    // stopped by a directory that cannot be made.
    const auto seeds = test::fuzz_regressions("archive_fuzz");
    const auto unsafe = std::find_if(seeds.begin(), seeds.end(), [](const auto& s) { return s.name == "unsafe_member_paths"; });
    ASSERT_NE(unsafe, seeds.end());
    testing::internal::CaptureStderr();
    EXPECT_EQ(fuzz::fuzz_archive(unsafe->data(), unsafe->bytes.size()), 4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unsafe path, not extracted ../escape.txt"), std::string::npos) << err;
    EXPECT_NE(err.find("Unsafe path, not extracted a/../../up.txt"), std::string::npos) << err;
    EXPECT_EQ(err.find("Cannot make directory"), std::string::npos) << err;
}

TEST(ArchiveFuzzReplayDeathTest, AFileOutsideTheExtractionAnywhereInTheScratchTreeAborts) {
    // What one or two ".." would leave behind, one level and two levels above the extraction.
    const auto seed = test::fuzz_corpus("archive_fuzz").front();
    for (const char* where : {"", fuzz::FUZZ_OUTER}) {
        const std::filesystem::path stray = fuzz::fuzz_scratch().root / where / "escaped.txt";
        EXPECT_DEATH(
            {
                std::FILE* f = std::fopen(stray.c_str(), "w");
                if (f) std::fclose(f);
                fuzz::fuzz_archive(seed.data(), seed.bytes.size());
            },
            "")
            << where;
        EXPECT_TRUE(std::filesystem::remove(stray)) << where;
    }
    testing::internal::CaptureStderr();
    EXPECT_GE(fuzz::fuzz_archive(seed.data(), seed.bytes.size()), 1);  // the tree is sound again
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kiv

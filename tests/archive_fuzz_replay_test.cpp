// Replays the archive fuzz corpus through the fuzz entry in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../fuzz/archive_fuzz_entry.h"

namespace kiv {
namespace {

TEST(ArchiveFuzzReplay, SeedsWalkEveryMember) {
    const std::filesystem::path dir = std::filesystem::path(KIV_SOURCE_DIR) / "fuzz" / "corpus" / "archive_fuzz";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        testing::internal::CaptureStderr();
        const int members = fuzz::fuzz_archive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const std::string err = testing::internal::GetCapturedStderr();
        // Seeds named for what they hold are sound archives: no report, at least one member.
        if (entry.path().filename().string().rfind("found_", 0) != 0) {
            EXPECT_GE(members, 1) << entry.path();
            EXPECT_EQ(err, "") << entry.path();
        }
        ++seen;
    }
    EXPECT_GE(seen, 7);
}

}  // namespace
}  // namespace kiv

// Replays the decoder fuzz corpus through the fuzz entry in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../fuzz/decode_fuzz_entry.h"

namespace kiv {
namespace {

TEST(DecodeFuzzReplay, CorpusDecodesDeterministically) {
    const std::filesystem::path dir = std::filesystem::path(KIV_SOURCE_DIR) / "fuzz" / "corpus" / "decode_fuzz";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        testing::internal::CaptureStderr();
        const int r = fuzz::fuzz_decode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 0) << entry.path();
        ++seen;
    }
    EXPECT_GE(seen, 5);
}

TEST(DecodeFuzzReplay, SeedsDecodeWithoutReports) {
    // The hand-made seeds are sound streams: each must decode with no table report.
    const std::filesystem::path dir = std::filesystem::path(KIV_SOURCE_DIR) / "fuzz" / "corpus" / "decode_fuzz";
    for (const char* name : {"kv4_text", "kv5_text", "kv6_binary", "kv5_single_symbols", "kv5_long_codes"}) {
        std::ifstream in(dir / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 4u) << name;
        testing::internal::CaptureStderr();
        const fuzz::FuzzDecoded d =
            fuzz::fuzz_decode_once(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
        EXPECT_EQ(d.status, -1) << name;
    }
    error_reported = false;
}

}  // namespace
}  // namespace kiv

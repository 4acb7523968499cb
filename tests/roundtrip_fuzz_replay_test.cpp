// Replays the round-trip fuzz corpus through the fuzz entry in the normal build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../fuzz/roundtrip_fuzz_entry.h"

namespace kiv {
namespace {

TEST(RoundtripFuzzReplay, SeedsCompressAlikeAndDecodeBack) {
    const std::filesystem::path dir = std::filesystem::path(KIV_SOURCE_DIR) / "fuzz" / "corpus" / "roundtrip_fuzz";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(fuzz::fuzz_roundtrip(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
            << entry.path();
        ++seen;
    }
    EXPECT_GE(seen, 7);
}

}  // namespace
}  // namespace kiv

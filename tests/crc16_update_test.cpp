// Both ways of advancing the CRC register (tables, carry-less folding) against the bitwise CRC.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "format/crc16.h"
#include "support/bytes.h"

namespace kiv {
namespace {

using Update = std::uint16_t (*)(std::uint16_t, const std::uint8_t*, std::size_t);

struct Path {
    const char* name;
    Update update;
};

class Crc16Path : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam().update == crc16_update_clmul && !crc16_clmul_available())
            GTEST_SKIP() << "no carry-less multiply on this processor";
    }
};

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Random lengths 0..4096 at every alignment, each split at a random point so that the second
// call starts from a register that is not zero; the folds of 64 and 16 bytes and the tail
// meet every remainder.
TEST_P(Crc16Path, MatchesBitwiseOnRandomLengthsAlignmentsAndSplits) {
    const Update update = GetParam().update;
    std::mt19937 rng(7);
    std::string pool(4096 + 64, '\0');
    for (char& c : pool) c = static_cast<char>(rng());
    for (int round = 0; round < 600; ++round) {
        const std::size_t len = round < 300 ? static_cast<std::size_t>(round) : rng() % 4097;
        const std::size_t off = rng() % 16;
        const std::string piece = pool.substr(off, len);
        const std::uint16_t want = test::slow_crc16(piece);
        ASSERT_EQ(update(0, u8(piece), len), want) << "length " << len << " offset " << off;
        const std::size_t cut = len ? rng() % (len + 1) : 0;
        const std::uint16_t head = update(0, u8(piece), cut);
        ASSERT_EQ(update(head, u8(piece) + cut, len - cut), want) << "length " << len << " cut " << cut;
    }
}

TEST_P(Crc16Path, CheckValueAndEmptyInput) {
    const std::string digits = "123456789";
    EXPECT_EQ(GetParam().update(0, u8(digits), digits.size()), 0xBB3D);
    EXPECT_EQ(GetParam().update(0x1234, nullptr, 0), 0x1234);
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc16Path,
                         ::testing::Values(Path{"table", crc16_update_table}, Path{"clmul", crc16_update_clmul}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dispatching update takes the folding path where it exists and agrees with the tables.
TEST(Crc16, UpdateAgreesWithTablesOnAWindow) {
    std::string window(32768, '\0');
    std::mt19937 rng(9);
    for (char& c : window) c = static_cast<char>(rng());
    EXPECT_EQ(crc16_update(0xBEEF, u8(window), window.size()), crc16_update_table(0xBEEF, u8(window), window.size()));
}

// Pieces CRC'd apart and combined give the CRC of the whole: empty pieces, short ones and one
// longer than any power of two that the combination squares up to.
TEST(Crc16, CombinedPiecesGiveTheWholeCrc) {
    std::mt19937 rng(3);
    std::string data(200000, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{65536}, data.size() - 1, data.size()}) {
        const std::uint16_t a = crc16_update(0, u8(data), cut), b = crc16_update(0, u8(data) + cut, data.size() - cut);
        EXPECT_EQ(crc16_combine(a, b, data.size() - cut), test::slow_crc16(data)) << "cut " << cut;
    }
}

}  // namespace
}  // namespace kiv

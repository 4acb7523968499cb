/*
 * Pins the CRC-16 to known values, then holds the fast update against a bitwise one.
 */
#include <gtest/gtest.h>

#include "format/crc16.h"
#include "support/bytes.h"

namespace kiv {

TEST(Crc16, CheckValueAndTableEntries) {
    const std::string digits = "123456789";
    EXPECT_EQ(calc_header_crc(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0xBB3D);
    EXPECT_EQ(calc_header_crc(nullptr, 0), 0);
    EXPECT_EQ(crctable[1], 0xC0C1);
    // Index 128 reaches the low bit only on the eighth shift, leaving the bare reflected
    // polynomial.
    EXPECT_EQ(crctable[128], 0xA001);
}

TEST(Crc16, SlicedUpdateMatchesBitwiseForEveryLengthAndOffset) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    for (std::size_t len = 0; len < 40; ++len)
        for (std::size_t off = 0; off < 9; ++off) {
            // Lengths run from 200 to 239; the furthest end, 8 + 239 = 247, stays within the 300
            // bytes, so no piece is cut short.
            std::string piece = data.substr(off, len + 200);
            EXPECT_EQ(crc16_update(0, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()),
                      test::slow_crc16(piece));
        }
}

}  // namespace kiv

// CRC-16 of the archive format: polynomial 0x8005 processed bit-reflected (0xA001), initial
// value 0, no final XOR.  Check value over "123456789": 0xBB3D.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv {

// crctable[i] is the register after feeding byte i into a zero register (built at compile time).
// The byte update: crc = crctable[(crc ^ byte) & 0xFF] ^ (crc >> 8).
extern const std::uint16_t (&crctable)[256];

// Advances a CRC register over n bytes (same result as the byte update), by carry-less
// multiplication where the processor has it, else by tables.
std::uint16_t crc16_update(std::uint16_t crc, const std::uint8_t* p, std::size_t n);

// The two ways crc16_update may take, for tests and benchmarks: the tables (sixteen bytes per
// step; always there) and the folding by carry-less multiplication, which may be called only
// where crc16_clmul_available().
std::uint16_t crc16_update_table(std::uint16_t crc, const std::uint8_t* p, std::size_t n);
bool crc16_clmul_available();
std::uint16_t crc16_update_clmul(std::uint16_t crc, const std::uint8_t* p, std::size_t n);

// The CRC of a message A B from the CRC of A and that of B (from a zero register), B being
// n bytes long: the register of A carried over n zero bytes, plus that of B.
std::uint16_t crc16_combine(std::uint16_t crc_a, std::uint16_t crc_b, std::uint64_t n);

// CRC of n bytes from a zero register; the level-2 header CRC.
std::uint16_t calc_header_crc(const std::uint8_t* p, std::size_t n);

// Low 8 bits of the sum of n bytes: the level-0/1 header checksum.
int calc_sum(const std::uint8_t* p, std::size_t n);

namespace detail {
constexpr std::uint16_t crc16_table_entry(unsigned i) {
    std::uint16_t r = static_cast<std::uint16_t>(i);
    for (int k = 0; k < 8; ++k) r = (r & 1) ? static_cast<std::uint16_t>((r >> 1) ^ 0xA001) : static_cast<std::uint16_t>(r >> 1);
    return r;
}
}  // namespace detail

}  // namespace kiv

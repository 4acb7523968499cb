// CRC-16 with slicing by sixteen: table[k][b] is the register contribution of byte b followed
// by k zero bytes, so sixteen input bytes fold into the register with sixteen independent
// lookups; only the first two depend on the register.  The tables take 8 KiB.  The input is
// taken as four 32-bit words, from which bytes come out with fewer instructions than from two
// 64-bit ones.
#include "format/crc16.h"

#include <array>
#include <bit>
#include <cstring>

namespace kiv {
namespace {

using Tables = std::array<std::array<std::uint16_t, 256>, 16>;

constexpr Tables build_tables() {
    Tables t{};
    for (unsigned i = 0; i < 256; ++i) t[0][i] = detail::crc16_table_entry(i);
    for (unsigned k = 1; k < 16; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>(t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8));
    return t;
}

constexpr Tables tables = build_tables();
static_assert(tables[0][1] == 0xC0C1 && tables[0][128] == 0xA001);

const std::uint16_t plain_table_storage[256] = {
#define E(i) tables[0][i]
#define R8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef E
};

}  // namespace

const std::uint16_t (&crctable)[256] = plain_table_storage;

std::uint16_t crc16_update(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = crc;
    const auto le32 = [](const std::uint8_t* q) {
        std::uint32_t v;
        std::memcpy(&v, q, 4);
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
        return v;
    };
    while (n >= 16) {
        const std::uint32_t w0 = le32(p) ^ c, w1 = le32(p + 4), w2 = le32(p + 8), w3 = le32(p + 12);
        c = tables[15][w0 & 0xFF] ^ tables[14][(w0 >> 8) & 0xFF] ^ tables[13][(w0 >> 16) & 0xFF] ^ tables[12][w0 >> 24] ^
            tables[11][w1 & 0xFF] ^ tables[10][(w1 >> 8) & 0xFF] ^ tables[9][(w1 >> 16) & 0xFF] ^ tables[8][w1 >> 24] ^
            tables[7][w2 & 0xFF] ^ tables[6][(w2 >> 8) & 0xFF] ^ tables[5][(w2 >> 16) & 0xFF] ^ tables[4][w2 >> 24] ^
            tables[3][w3 & 0xFF] ^ tables[2][(w3 >> 8) & 0xFF] ^ tables[1][(w3 >> 16) & 0xFF] ^ tables[0][w3 >> 24];
        p += 16;
        n -= 16;
    }
    while (n--) c = tables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return static_cast<std::uint16_t>(c);
}

std::uint16_t calc_header_crc(const std::uint8_t* p, std::size_t n) { return crc16_update(0, p, n); }

int calc_sum(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    while (n--) sum += *p++;
    return static_cast<int>(sum & 0xFF);
}

}  // namespace kiv

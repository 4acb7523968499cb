// CRC-16 of the archive format.
//
// Algorithm.  The register is the remainder of the message, as a polynomial over GF(2) times
// x^16, modulo P(x) = x^16 + x^15 + x^2 + 1.  Bits are taken least significant first, so the
// register's bit 0 is the coefficient of x^15 and the polynomial 0x8005 appears reflected as
// 0xA001.  A register c that is not zero at the start of a message counts as c added to the
// message's first sixteen bits.  The plain form is the byte update with crctable.
//
// Optimizations.  Slicing by sixteen: table[k][b] is the register contribution of byte b
// followed by k zero bytes, so sixteen input bytes fold into the register with sixteen
// independent lookups; only the first two depend on the register.  The tables take 8 KiB.  The
// input is taken as four 32-bit words, from which bytes come out with fewer instructions than
// from two 64-bit ones.
//
// Where the processor multiplies without carries (PCLMULQDQ, chosen once at run time), long
// inputs are folded instead.  A 128-bit accumulator A stands for the polynomial of everything
// read so far (or one congruent to it modulo P); appending F more bits makes it A x^F + D.  A
// splits into a high half Ah x^64 + a low half Al, and x^(F+64) and x^F may be replaced by their
// remainders modulo P, which are of degree below 16: so A x^F is congruent to two 64 x 16-bit
// carry-less products, and the new accumulator is their sum plus the next 128 data bits.  Four
// accumulators fold 64 bytes at a time (F = 512) so that the multiplier's latency overlaps;
// they are then folded into one (F = 128).  The final remainder needs no reduction of its own:
// the accumulator's 16 bytes are a message whose CRC from a zero register is exactly the CRC of
// everything folded into it, which the tables compute, and they take the last bytes too.
//
// In the processor's reflected view a 64-bit lane holds the coefficient of x^(63 - i) in bit i,
// the low lane of a 128-bit value holds its high-degree half, and the carry-less product of two
// lanes comes out shifted by one degree (its bit 127 is always 0): the constants are the
// remainders of x^(F+63) and x^(F-1) for that reason.
#include "format/crc16.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define KIV_CRC16_CLMUL 1
#endif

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

std::uint16_t crc16_update_table(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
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

#if KIV_CRC16_CLMUL

namespace {

// x^e mod P with bit d the coefficient of x^d.
constexpr std::uint32_t xpow_mod(unsigned e) {
    std::uint32_t r = 1;
    while (e--) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x18005;
    }
    return r;
}

// A remainder as a reflected 64-bit lane: the coefficient of x^d in bit 63 - d.
constexpr long long lane(std::uint32_t r) {
    std::uint64_t v = 0;
    for (unsigned d = 0; d < 16; ++d)
        if ((r >> d) & 1) v |= std::uint64_t{1} << (63 - d);
    return static_cast<long long>(v);
}

// Folding constants for a distance of F bits: {low lane: x^(F+63), high lane: x^(F-1)}.
struct FoldConstants {
    long long lo, hi;
};
constexpr FoldConstants fold_by(unsigned f) { return {lane(xpow_mod(f + 63)), lane(xpow_mod(f - 1))}; }
constexpr FoldConstants FOLD_128 = fold_by(128), FOLD_512 = fold_by(512);
static_assert(xpow_mod(16) == 0x8005);

// Below this the final table step costs more than folding saves.
constexpr std::size_t CLMUL_MIN = 64;

__attribute__((target("pclmul"))) inline __m128i fold(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

__attribute__((target("pclmul"))) inline __m128i load128(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

bool crc16_clmul_available() { return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2"); }

__attribute__((target("pclmul"))) std::uint16_t crc16_update_clmul(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    if (n < CLMUL_MIN) return crc16_update_table(crc, p, n);
    const __m128i k128 = _mm_set_epi64x(FOLD_128.hi, FOLD_128.lo);
    __m128i x = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(crc));
    if (n >= 128) {
        const __m128i k512 = _mm_set_epi64x(FOLD_512.hi, FOLD_512.lo);
        __m128i x1 = load128(p + 16), x2 = load128(p + 32), x3 = load128(p + 48);
        p += 64;
        n -= 64;
        do {
            x = _mm_xor_si128(fold(x, k512), load128(p));
            x1 = _mm_xor_si128(fold(x1, k512), load128(p + 16));
            x2 = _mm_xor_si128(fold(x2, k512), load128(p + 32));
            x3 = _mm_xor_si128(fold(x3, k512), load128(p + 48));
            p += 64;
            n -= 64;
        } while (n >= 64);
        x = _mm_xor_si128(fold(x, k128), x1);
        x = _mm_xor_si128(fold(x, k128), x2);
        x = _mm_xor_si128(fold(x, k128), x3);
    } else {
        p += 16;
        n -= 16;
    }
    for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, k128), load128(p));
    std::uint8_t rest[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x);
    return crc16_update_table(crc16_update_table(0, rest, 16), p, n);
}

#else

bool crc16_clmul_available() { return false; }
std::uint16_t crc16_update_clmul(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    return crc16_update_table(crc, p, n);
}

#endif

std::uint16_t crc16_update(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
    using Update = std::uint16_t (*)(std::uint16_t, const std::uint8_t*, std::size_t);
    static const Update update = crc16_clmul_available() ? crc16_update_clmul : crc16_update_table;
    return update(crc, p, n);
}

namespace {

// a(x) b(x) mod P, both in the register's reflected form (bit 15: the coefficient of x^0),
// by carry-less shifts and adds.
std::uint16_t multiply_mod(std::uint16_t a, std::uint16_t b) {
    std::uint16_t product = 0;
    for (std::uint16_t m = 0x8000; m != 0; m >>= 1) {
        if (a & m) product ^= b;
        b = static_cast<std::uint16_t>(b & 1 ? (b >> 1) ^ 0xA001 : b >> 1);  // times x
    }
    return product;
}

}  // namespace

std::uint16_t crc16_combine(std::uint16_t crc_a, std::uint16_t crc_b, std::uint64_t n) {
    std::uint16_t shift = 0x8000;  // x^(8n) mod P, from x^0 by squares of x^8
    for (std::uint16_t square = 0x0080; n != 0; n >>= 1, square = multiply_mod(square, square))
        if (n & 1) shift = multiply_mod(shift, square);
    return static_cast<std::uint16_t>(multiply_mod(shift, crc_a) ^ crc_b);
}

std::uint16_t calc_header_crc(const std::uint8_t* p, std::size_t n) { return crc16_update(0, p, n); }

int calc_sum(const std::uint8_t* p, std::size_t n) {
    unsigned sum = 0;
    while (n--) sum += *p++;
    return static_cast<int>(sum & 0xFF);
}

}  // namespace kiv

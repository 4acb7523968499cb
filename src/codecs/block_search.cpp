// block_header_passes: the header fields of the block decoder, read without building tables.
//
// The checks go from the cheapest and most selective on: the 5-bit count of the code-length
// code (at most 19), then the code-length lengths, whose code space is summed as they come and
// which fail, for most offsets, within a few entries; only a complete code-length code leads to
// decoding the literal/length lengths.  A count beyond an alphabet, a zero run past its end or
// a length above 16 is refused although the decoder would clip it: no writer makes them, and a
// start missed only costs time.
#include "codecs/block_search.h"

#include <bit>
#include <cstring>

namespace kiv {
namespace {

constexpr std::uint32_t FULL = 1u << 16;  // the code space of a complete code

class Bits {
public:
    Bits(const std::uint8_t* data, std::size_t size, std::uint64_t bit) : data_(data), size_(size), pos_(bit) {}
    // The next n bits (1..25) without consuming them.
    std::uint32_t peek(unsigned n) const {
        const std::uint64_t byte = pos_ >> 3;
        std::uint64_t v;
        if (byte + 8 <= size_) {
            std::memcpy(&v, data_ + byte, 8);
            if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        } else {
            v = 0;
            for (unsigned i = 0; i < 8; ++i)
                v = v << 8 | (byte + i < size_ ? data_[byte + i] : 0u);
        }
        return static_cast<std::uint32_t>((v << (pos_ & 7)) >> (64 - n));
    }
    std::uint32_t get(unsigned n) {
        const std::uint32_t v = peek(n);
        pos_ += n;
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint64_t pos_;
};

// A length as the code-length and position lists send it: 3 bits, 7 followed by ones and a 0.
// 0 when it is above 16 (refused by the caller as 17).
unsigned small_length(Bits& in) {
    unsigned v = in.get(3);
    if (v == 7) {
        while (in.get(1)) {
            if (++v > 16) return 17;
        }
    }
    return v;
}

// Reads a list of n lengths (nn symbols, zero skip after entry `special`, -1 none) and tells
// whether it forms a complete code; lengths go to len[0..nn).
bool complete_small_code(Bits& in, unsigned n, unsigned nn, int special, std::uint8_t* len) {
    if (n > nn) return false;
    std::uint32_t space = 0;
    unsigned i = 0;
    while (i < n) {
        const unsigned v = small_length(in);
        if (v > 16) return false;
        len[i++] = static_cast<std::uint8_t>(v);
        if (v) {
            space += FULL >> v;
            if (space > FULL) return false;
        }
        if (static_cast<int>(i) == special) {
            for (unsigned z = in.get(2); z > 0 && i < nn; --z) len[i++] = 0;
        }
    }
    for (; i < nn; ++i) len[i] = 0;
    return space == FULL;
}

// Canonical decoding of the code-length code, bit by bit (only candidates that got this far).
class SmallDecoder {
public:
    explicit SmallDecoder(const std::uint8_t* len) {
        for (unsigned s = 0; s < NT; ++s) ++count_[len[s]];
        count_[0] = 0;
        unsigned offs[17] = {};
        for (unsigned l = 1; l < 16; ++l) offs[l + 1] = offs[l] + count_[l];
        for (unsigned s = 0; s < NT; ++s)
            if (len[s]) symbol_[offs[len[s]]++] = static_cast<std::uint8_t>(s);
    }
    unsigned decode(Bits& in) const {
        int code = 0, first = 0, index = 0;
        for (unsigned l = 1; l <= 16; ++l) {
            code |= static_cast<int>(in.get(1));
            const int n = count_[l];
            if (code - n < first) return symbol_[index + (code - first)];
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        return NT;  // cannot happen for a complete code
    }

private:
    unsigned count_[17] = {};
    std::uint8_t symbol_[NT] = {};
};

}  // namespace

HeaderCheck check_block_header(const std::uint8_t* data, std::size_t size, std::uint64_t bit, PositionCode code) {
    Bits in(data, size, bit + 16);  // the block size may be anything
    std::uint8_t len[NT] = {};
    const unsigned n_cl = in.get(TBIT);
    int single_cl = -1;
    if (n_cl == 0) {
        single_cl = static_cast<int>(in.get(TBIT));
        if (single_cl >= NT) return HeaderCheck::fails;
    } else if (!complete_small_code(in, n_cl, NT, 3, len)) {
        return HeaderCheck::fails;
    }

    const unsigned n_c = in.get(CBIT);
    bool single_c = false;
    if (n_c == 0) {
        if (in.get(CBIT) >= static_cast<unsigned>(NC)) return HeaderCheck::fails;
        single_c = true;
    } else {
        if (n_c > static_cast<unsigned>(NC)) return HeaderCheck::fails;
        const SmallDecoder cl(len);
        std::uint32_t space = 0;
        for (unsigned i = 0; i < n_c;) {
            const unsigned s = single_cl >= 0 ? static_cast<unsigned>(single_cl) : cl.decode(in);
            if (s <= 2) {
                i += s == 0 ? 1 : s == 1 ? in.get(4) + 3 : in.get(CBIT) + 20;
                if (i > static_cast<unsigned>(NC)) return HeaderCheck::fails;
            } else {
                space += FULL >> (s - 2);
                if (space > FULL) return HeaderCheck::fails;
                ++i;
            }
        }
        if (space != FULL) return HeaderCheck::fails;
    }

    const unsigned pbit = static_cast<unsigned>(code.pbit);
    const unsigned n_p = in.get(pbit);
    if (n_p == 0) {
        if (in.get(pbit) >= static_cast<unsigned>(code.np)) return HeaderCheck::fails;
        return single_c ? HeaderCheck::empty : HeaderCheck::passes;
    }
    std::uint8_t plen[NPMAX];
    return complete_small_code(in, n_p, static_cast<unsigned>(code.np), -1, plen) ? HeaderCheck::passes
                                                                                  : HeaderCheck::fails;
}

std::uint64_t find_block_start(const std::uint8_t* data, std::size_t size, std::uint64_t from, std::uint64_t to,
                               PositionCode code) {
    for (std::uint64_t bit = from; bit < to; ++bit) {
        // The cheapest test inline: the count of the code-length code, 5 bits after 16.
        const std::uint64_t at = bit + 16;
        const std::uint64_t byte = at >> 3;
        if (byte + 2 <= size) {
            const unsigned two = static_cast<unsigned>(data[byte]) << 8 | data[byte + 1];
            if (((two << (at & 7)) & 0xFFFF) >> 11 > static_cast<unsigned>(NT)) continue;
        }
        if (block_header_passes(data, size, bit, code)) return bit;
    }
    return to;
}

}  // namespace kiv

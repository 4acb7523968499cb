// block_header_passes: the header fields of the block decoder, read without building tables.
//
// The checks go from the cheapest and most selective on: the 5-bit count of the code-length
// code (at most 19), then the code-length lengths, whose code space is summed as they come and
// which fail, for most offsets, within a few entries; only a complete code-length code leads to
// decoding the literal/length lengths.  A count beyond an alphabet, a zero run past its end or
// a length above 16 is refused although the decoder would clip it: no writer makes them, and a
// start missed only costs time.
#include "codecs/block_search.h"

#include <algorithm>
#include <bit>

#include "stream/bitio.h"

namespace kiv {
namespace {

constexpr std::uint32_t FULL = 1u << 16;  // the code space of a complete code

// The bits from a position on, through a 64-bit window refilled eight bytes at a time.
class Bits {
public:
    Bits(const std::uint8_t* data, std::size_t size, std::uint64_t bit) : data_(data), size_(size), next_(bit >> 3) {
        refill();
        const unsigned skip = static_cast<unsigned>(bit & 7);
        win_ <<= skip;
        avail_ -= skip;
    }
    // The next n bits (1..25).
    std::uint32_t get(unsigned n) {
        if (avail_ < n) refill();
        const auto v = static_cast<std::uint32_t>(win_ >> (64 - n));
        win_ <<= n;
        avail_ -= n;
        return v;
    }
    // The next n bits (1..25), not consumed.
    std::uint32_t peek(unsigned n) {
        if (avail_ < n) refill();
        return static_cast<std::uint32_t>(win_ >> (64 - n));
    }
    void skip(unsigned n) {
        win_ <<= n;
        avail_ -= n;
    }
    // The count of one bits that follow (at most 32), not consumed.
    unsigned ones() {
        if (avail_ < 32) refill();
        return static_cast<unsigned>(std::countl_one(win_ | (~std::uint64_t{0} >> 32)));
    }

private:
    void refill() {
        std::uint64_t v;
        if (next_ + 8 <= size_) {
            v = BitReader::load_be64(data_ + next_);
        } else {
            v = 0;
            for (unsigned i = 0; i < 8; ++i) v = v << 8 | (next_ + i < size_ ? data_[next_ + i] : 0u);
        }
        win_ |= v >> avail_;
        next_ += (63 - avail_) >> 3;
        avail_ |= 56;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_;
    std::uint64_t win_ = 0;
    unsigned avail_ = 0;
};

// A length as the code-length and position lists send it: 3 bits, 7 followed by ones and a 0.
// 17 for any length above 16 (which the caller refuses).
unsigned small_length(Bits& in) {
    unsigned v = in.get(3);
    if (v == 7) {
        const unsigned ones = in.ones();
        if (ones > 9) return 17;
        v += ones;
        in.get(ones + 1);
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

// Decoding of the code-length code through a table of its longest code's width, up to
// MAX_WIDTH bits (only candidates whose code-length code is complete get this far).
constexpr unsigned MAX_WIDTH = 10;

class SmallDecoder {
public:
    explicit SmallDecoder(const std::uint8_t* len) {
        unsigned count[17] = {};
        for (unsigned s = 0; s < NT; ++s) {
            ++count[len[s]];
            if (len[s] > width_) width_ = len[s];
        }
        // Canonical codes: shorter first, equal lengths in symbol order.
        std::uint32_t code = 0, first[17] = {};
        count[0] = 0;
        for (unsigned l = 1; l <= 16; ++l) {
            code = (code + count[l - 1]) << 1;
            first[l] = code;
        }
        for (unsigned s = 0; s < NT; ++s) {
            const unsigned l = len[s];
            if (l == 0) continue;
            const std::uint32_t c = first[l]++;
            const std::uint32_t from = c << (width_ - l), to = (c + 1) << (width_ - l);
            for (std::uint32_t i = from; i < to; ++i) table_[i] = static_cast<std::uint16_t>(s | l << 5);
        }
    }
    unsigned decode(Bits& in) const {
        const unsigned e = table_[in.peek(width_)];
        in.skip(e >> 5);
        return e & 31;
    }

private:
    unsigned width_ = 1;
    std::uint16_t table_[1 << MAX_WIDTH];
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
        // A code-length code with longer codes is left to the decode that confirms a find.
        if (single_cl < 0 && *std::max_element(len, len + NT) > MAX_WIDTH) return HeaderCheck::passes;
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

namespace {

// The code-length code of a header at `bit` on a 64-bit view: false when it surely fails
// (count above 19, code space over-full, or the list ends without filling it), true when the
// full check must tell.  Most offsets end here within a few entries.
bool code_lengths_may_pass(const std::uint8_t* data, std::size_t size, std::uint64_t bit) {
    const std::uint64_t at = bit + 16;
    const std::uint64_t byte = at >> 3;
    if (byte + 8 > size) return true;
    std::uint64_t w = BitReader::load_be64(data + byte);
    w <<= at & 7;  // 57 bits at least are the stream's
    const unsigned n = static_cast<unsigned>(w >> 59);
    if (n > static_cast<unsigned>(NT)) return false;
    if (n == 0) {
        // One code-length symbol for every literal/length entry: zero runs leave the code empty,
        // and length L entries fill it only when there are 2^L of them.
        // (A single literal/length symbol uses no code-length code at all.)
        const unsigned c = static_cast<unsigned>((w << 5) >> 59);
        const unsigned n_c = static_cast<unsigned>((w << 10) >> 55);
        if (c >= static_cast<unsigned>(NT)) return false;
        return n_c == 0 || (c >= 3 && n_c == 1u << (c - 2));
    }
    unsigned pos = 5;
    std::uint32_t space = 0;
    for (unsigned i = 0; i < n;) {
        if (pos > 40) return true;  // the view may not hold the next entry
        unsigned v = static_cast<unsigned>((w << pos) >> 61);
        pos += 3;
        if (v == 7) {
            const unsigned ones = static_cast<unsigned>(std::countl_one(w << pos));
            if (ones > 9) return false;
            v += ones;
            pos += ones + 1;
        }
        if (v) {
            space += FULL >> v;
            if (space > FULL) return false;
        }
        if (++i == 3) {
            i += static_cast<unsigned>((w << pos) >> 62);
            pos += 2;
        }
    }
    return space == FULL;
}

}  // namespace

std::uint64_t find_block_start(const std::uint8_t* data, std::size_t size, std::uint64_t from, std::uint64_t to,
                               PositionCode code) {
    for (std::uint64_t bit = from; bit < to; ++bit)
        if (code_lengths_may_pass(data, size, bit) && block_header_passes(data, size, bit, code)) return bit;
    return to;
}

}  // namespace kiv

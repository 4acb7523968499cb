// Test-side writers of "-kv4-"/"-kv5-"/"-kv6-" block streams, independent of kiv's encoder.
// Every helper takes a bit sink with put(value, nbits) (most significant bit first), such as
// kiv::test::TestBits or the header-only MsbBits below (for benchmarks and fuzz seeds).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/methods.h"
#include "codecs/slide_decode.h"

namespace kiv::test {

// The window of a method, as the method table gives it.
inline unsigned dicbit_of(int method) { return static_cast<unsigned>(methods[static_cast<std::size_t>(method)].dicbit); }

// A header-only MSB-first bit sink.
class MsbBits {
public:
    MsbBits& put(std::uint32_t value, unsigned nbits) {
        for (unsigned i = nbits; i-- > 0;) {
            if (used_ % 8 == 0) bytes_.push_back('\0');
            if ((value >> i) & 1) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (used_ % 8)));
            ++used_;
        }
        return *this;
    }
    std::string bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::size_t used_ = 0;
};

// The canonical code of a length list: shorter codes first, equal lengths in symbol order.
struct Code {
    explicit Code(std::vector<int> lengths) : len(std::move(lengths)), code(len.size()) {
        std::uint32_t next = 0;
        for (int l = 1; l <= 16; ++l) {
            for (std::size_t s = 0; s < len.size(); ++s)
                if (len[s] == l) code[s] = next++;
            next <<= 1;
        }
    }
    template <class B>
    void put(B& b, int sym) const { b.put(code[sym], static_cast<unsigned>(len[sym])); }
    std::vector<int> len;
    std::vector<std::uint32_t> code;
};

// One length of the code-length or position code: 3 bits, or 7 + ones as 111, ones, 0.
template <class B>
void put_pt_entry(B& b, int len) {
    if (len < 7) {
        b.put(static_cast<std::uint32_t>(len), 3);
    } else {
        b.put(7, 3);
        for (int i = 7; i < len; ++i) b.put(1, 1);
        b.put(0, 1);
    }
}

// A full length list (count field = len.size()); with i_special 3 the 2-bit zero-skip `skip`
// follows the third entry, and the skipped entries (which must be 0) are not sent.
template <class B>
void put_pt_len(B& b, const std::vector<int>& len, unsigned nbit, int i_special, int skip = 0) {
    b.put(static_cast<std::uint32_t>(len.size()), nbit);
    for (std::size_t i = 0; i < len.size(); ++i) {
        put_pt_entry(b, len[i]);
        if (static_cast<int>(i) + 1 == i_special) {
            b.put(static_cast<std::uint32_t>(skip), 2);
            i += static_cast<std::size_t>(skip);
        }
    }
}

// The single-symbol form: a zero count, then the symbol, in nbit bits each.
template <class B>
void put_single(B& b, unsigned nbit, int sym) {
    b.put(0, nbit);
    b.put(static_cast<std::uint32_t>(sym), nbit);
}

// Literal/length lengths, one code-length symbol per entry (0 -> s = 0, L -> s = L + 2).
template <class B>
void put_c_len(B& b, const std::vector<int>& c_len, const Code& t) {
    b.put(static_cast<std::uint32_t>(c_len.size()), 9);
    for (int l : c_len) t.put(b, l == 0 ? 0 : l + 2);
}

// A position value as class code and low bits.
template <class B>
void put_position(B& b, const Code& p, unsigned value) {
    int cls = 0;
    for (unsigned v = value; v; v >>= 1) ++cls;
    p.put(b, cls);
    if (cls >= 2) b.put(value & ((1u << (cls - 1)) - 1), static_cast<unsigned>(cls - 1));
}

// A symbol of the shared stream: c 0..255 a literal, 256..509 a match of length c - 253 whose
// position value (distance back - 1) is pos.
struct Sym {
    unsigned c;
    unsigned pos = 0;
};

// What a decoder must produce from `syms`: the window starts as spaces, copies run byte by byte.
inline std::string simulate(const std::vector<Sym>& syms, unsigned dicbit) {
    const std::size_t dicsiz = std::size_t{1} << dicbit;
    std::string window(dicsiz, ' '), out;
    for (const Sym& s : syms) {
        if (s.c < 256) {
            window[out.size() % dicsiz] = static_cast<char>(s.c);
            out.push_back(static_cast<char>(s.c));
            continue;
        }
        for (unsigned k = 0; k < s.c - 253; ++k) {
            const char b = window[(out.size() + dicsiz * 16 - s.pos - 1) % dicsiz];
            window[out.size() % dicsiz] = b;
            out.push_back(b);
        }
    }
    return out;
}

// Greedy matches through a hash of three bytes, distances up to the window size.
inline std::vector<Sym> find_symbols(const std::string& data, unsigned dicbit) {
    std::vector<Sym> syms;
    const std::size_t dicsiz = std::size_t{1} << dicbit;
    std::vector<std::int64_t> head(1 << 16, -1);
    auto hash = [&](std::size_t i) {
        return ((static_cast<unsigned char>(data[i]) << 8) ^ (static_cast<unsigned char>(data[i + 1]) << 4) ^
                static_cast<unsigned char>(data[i + 2])) & 0xFFFF;
    };
    for (std::size_t i = 0; i < data.size();) {
        std::size_t best = 0, dist = 0;
        if (i + 3 <= data.size()) {
            const std::int64_t cand = head[hash(i)];
            if (cand >= 0 && i - static_cast<std::size_t>(cand) <= dicsiz) {
                std::size_t l = 0;
                while (l < 256 && i + l < data.size() && data[static_cast<std::size_t>(cand) + l] == data[i + l]) ++l;
                if (l >= 3) best = l, dist = i - static_cast<std::size_t>(cand);
            }
            head[hash(i)] = static_cast<std::int64_t>(i);
        }
        if (best) {
            syms.push_back({static_cast<unsigned>(best + 253), static_cast<unsigned>(dist - 1)});
            for (std::size_t k = 1; k < best; ++k)
                if (i + k + 3 <= data.size()) head[hash(i + k)] = static_cast<std::int64_t>(i + k);
            i += best;
        } else {
            syms.push_back({static_cast<unsigned char>(data[i])});
            ++i;
        }
    }
    return syms;
}

// Codes `syms` with one fixed, complete set of codes in every block: literal/length symbols in
// 9 bits (256 and 257 in 8), position classes 0 and 1 in 3 bits and the rest in 4 or 5.
// Enough to drive every path of the decoder over large inputs.
inline std::string encode_fixed_symbols(const std::vector<Sym>& syms, unsigned dicbit,
                                        std::size_t block_symbols = 65535) {
    const unsigned pbit = dicbit <= 13 ? 4 : 5;
    std::vector<int> c_len(510, 9);
    c_len[256] = c_len[257] = 8;
    // 2/8 + 12/16 = 1 for 14 classes; 2/8 + 10/16 + 4/32 = 1 for 16.
    std::vector<int> p_len = {3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
    if (dicbit > 13) p_len = {3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5};
    const Code c(c_len), p(p_len);
    // Code-length code: lengths 8 and 9 (symbols 10 and 11) in 1 bit each.
    std::vector<int> t_len(12, 0);
    t_len[10] = t_len[11] = 1;
    const Code t(t_len);

    MsbBits b;
    for (std::size_t at = 0; at < syms.size(); at += block_symbols) {
        const std::size_t n = std::min(block_symbols, syms.size() - at);
        b.put(static_cast<std::uint32_t>(n & 0xFFFF), 16);
        put_pt_len(b, t_len, 5, 3);
        put_c_len(b, c_len, t);
        put_pt_len(b, p_len, pbit, -1);
        for (std::size_t k = at; k < at + n; ++k) {
            c.put(b, static_cast<int>(syms[k].c));
            if (syms[k].c >= 256) put_position(b, p, syms[k].pos);
        }
    }
    b.put(0, 7);
    return b.bytes();
}

inline std::string encode_fixed(const std::string& data, unsigned dicbit, std::size_t block_symbols = 65535) {
    return encode_fixed_symbols(find_symbols(data, dicbit), dicbit, block_symbols);
}

// A SlideDecoder over a window and bit reader of its own, for driving a coder by hand; the
// buffer holds the history and `windows` windows.
struct HandDecoder {
    HandDecoder(const CodingInterface& job, CrcIo& io, std::size_t windows = 1)
        : window((1 + windows) * (std::size_t{1} << job.dicbit) + SlideDecoder::COPY_SLACK),
          reader(std::make_unique<BitReader>()),
          slide(job, io, window.data(), window.size(), *reader) {}
    std::vector<std::uint8_t> window;
    std::unique_ptr<BitReader> reader;
    SlideDecoder slide;
};

}  // namespace kiv::test

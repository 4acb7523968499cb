// Test support for the encoder: a symbol-capturing EncoderSet, a literal transcription of the
// match finder to compare symbol streams with, and a small independent decoder of the block
// format of methods 5 and 6 for round trips.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codecs/encoder_set.h"
#include "codecs/slide_encode.h"
#include "stream/crcio.h"
#include "support/decode_streams.h"

namespace kiv::test {

// c is a literal byte below 256, or a match length plus 253, so the shortest match, 3, is 256. p
// is the distance back less one, and 0 for a literal.
struct Symbol {
    std::uint16_t c;
    std::uint16_t p;
    bool operator==(const Symbol&) const = default;
};

inline Symbol lit(char ch) { return {static_cast<std::uint8_t>(ch), 0}; }
inline Symbol match(unsigned len, unsigned pos) { return {static_cast<std::uint16_t>(len + 253), static_cast<std::uint16_t>(pos)}; }

inline std::string describe(const Symbol& s) {
    return s.c < 256 ? "lit(" + std::to_string(s.c) + ")"
                     : "match(" + std::to_string(s.c - 253) + "," + std::to_string(s.p) + ")";
}

class CaptureSet final : public EncoderSet {
public:
    void encode_start(unsigned) override { ++starts; }
    // A literal's p carries no meaning, so it is cleared to keep it from upsetting comparisons
    // with lit().
    void output(std::uint16_t c, std::uint16_t p) override { symbols.push_back({c, c >= 256 ? p : std::uint16_t{0}}); }
    void encode_end() override { ++ends; }
    std::vector<Symbol> symbols;
    int starts = 0, ends = 0;
};

// The symbols the run's encoder (method 5 or 6) hands to its coder for data.
inline std::vector<Symbol> encoder_symbols(SlideEncoder& enc, const std::string& data) {
    CaptureSet capture;
    EncoderSet* const own = enc.encode_set;
    // The capture lives on this stack frame, so the encoder's own coder must be put back before
    // returning.
    enc.encode_set = &capture;
    MemIn in(data);
    CodingInterface job;
    job.in = &in.src;
    job.original = static_cast<std::int64_t>(data.size());
    CrcIo io;
    enc.encode(job, io);
    enc.encode_set = own;
    return capture.symbols;
}

// Compressed bytes of data by the encoder's own coder; packed/crc/unpackable reported.
struct Packed {
    std::string bytes;
    std::int64_t original = 0, packed = 0;
    std::uint16_t crc = 0;
    bool unpackable = false;
};
inline Packed encoder_pack(SlideEncoder& enc, const std::string& data, std::int64_t ceiling = -1) {
    MemIn in(data);
    MemSink out;
    CodingInterface job;
    job.in = &in.src;
    job.out = &out.sink;
    // A ceiling of 0 or more replaces the size told to the encoder, while the source still holds
    // all of data.
    job.original = ceiling < 0 ? static_cast<std::int64_t>(data.size()) : ceiling;
    CrcIo io;
    enc.encode(job, io);
    return {out.str(), job.original, job.packed, io.crc, enc.bitwriter.unpackable};
}

// ---------------------------------------------------------------------------------------------
// The match finder written out plainly, one statement per step, for comparison with the real
// one on varied data.  Reads data in the same block sizes as the encoder.
inline std::vector<Symbol> reference_symbols(const std::string& data, unsigned dicbit, unsigned maxmatch) {
    // pos stays in [dicsiz, 2 * dicsiz), so with dicbit 15 the highest position is 65535 and still
    // fits the 16-bit tables. Position 0 is never inserted and marks the end of a chain.
    const unsigned dicsiz = 1u << dicbit, txtsiz = 2 * dicsiz + maxmatch;
    std::vector<std::uint8_t> text(txtsiz + 8, ' ');
    std::vector<std::uint16_t> hash(32768, 0), prev(32768, 0);
    std::vector<std::uint8_t> too_flag(32768, 0);
    std::size_t inpos = 0;
    auto fread_data = [&](unsigned at, unsigned n) {
        const std::size_t k = std::min<std::size_t>(n, data.size() - inpos);
        for (std::size_t i = 0; i < k; ++i) text[at + i] = static_cast<std::uint8_t>(data[inpos + i]);
        inpos += k;
        return static_cast<unsigned>(k);
    };
    std::vector<Symbol> out;
    unsigned pos, remainder, hval = 0, matchpos = 0;
    int matchlen;

    auto insert = [&] {
        prev[pos & (dicsiz - 1)] = hash[hval];
        hash[hval] = static_cast<std::uint16_t>(pos);
    };
    auto update = [&] {
        // Slides the upper part of the text down by dicsiz and refills the gap. Stored positions
        // move by the same amount, and those that fall out of the window become 0. At the end of
        // the input old bytes stay behind the data, which is why match lengths are cut to
        // remainder.
        for (unsigned i = 0; i < dicsiz + maxmatch; ++i) text[i] = text[i + dicsiz];
        remainder += fread_data(txtsiz - dicsiz, dicsiz);
        pos -= dicsiz;
        for (unsigned i = 0; i < 32768; ++i) {
            hash[i] = static_cast<std::uint16_t>(hash[i] > dicsiz ? hash[i] - dicsiz : 0);
            too_flag[i] = 0;
        }
        for (unsigned i = 0; i < dicsiz; ++i) prev[i] = static_cast<std::uint16_t>(prev[i] > dicsiz ? prev[i] - dicsiz : 0);
    };
    auto get_next = [&] {
        remainder--;
        pos++;
        if (pos >= txtsiz - maxmatch) update();
        // Three shifts of 5 push a byte out of the 15 bits, so the hash depends on just the three
        // bytes at pos. It must come after update(), which moves pos.
        hval = ((hval << 5) ^ text[pos + 2]) & 0x7FFF;
    };
    auto match_insert = [&] {
        int limit = static_cast<int>(maxmatch);
        if (matchlen < 2) matchlen = 2;
        matchpos = pos;
        unsigned off = 0, h = hval;
        // A flagged chain has grown too long, so the search goes by three bytes further into the
        // look-ahead whose chain is not flagged. If none turns up before maxmatch - 3, it falls
        // back to the bytes at pos.
        if (too_flag[h]) {
            do {
                off++;
                h = ((h << 5) ^ text[pos + off + 2]) & 0x7FFF;
            } while (too_flag[h] && off < maxmatch - 3);
            if (off == maxmatch - 3) {
                off = 0;
                h = hval;
            }
        }
        for (;;) {
            unsigned chain = 0;
            unsigned q = hash[h];
            // Chain entries are positions of the bytes at off, so the bound is shifted by off too.
            // It keeps the distance from pos to cand below dicsiz.
            const unsigned bound = pos > dicsiz ? pos + off - dicsiz : off;
            while (q > bound) {
                chain++;
                const unsigned cand = q - off;
                // A candidate can only beat the best match if it also agrees at index matchlen, so
                // one comparison rejects most others early.
                if (text[cand + matchlen] == text[pos + matchlen]) {
                    int k = 0;
                    while (k < limit && text[cand + k] == text[pos + k]) k++;
                    if (k > matchlen) {
                        matchpos = cand;
                        matchlen = k;
                        if (k == limit) break;
                    }
                }
                q = prev[q & (dicsiz - 1)];
            }
            if (chain >= 256) too_flag[h] = 1;
            // A search at off finds only matches that cover the three bytes there. With off 1 that
            // means 4 bytes or more; if none was found, a second pass from off 0 looks for matches
            // of up to 3.
            if (matchlen > static_cast<int>(off) + 2 || off == 0) break;
            limit = static_cast<int>(off) + 2;
            off = 0;
            h = hval;
        }
        // Inserting after the search keeps pos from matching itself.
        insert();
    };

    remainder = fread_data(dicsiz, dicsiz + maxmatch);
    matchlen = 2;
    pos = dicsiz;
    if (remainder <= 1) matchlen = static_cast<int>(remainder);
    hval = ((text[pos] << 10) ^ (text[pos + 1] << 5) ^ text[pos + 2]) & 0x7FFF;
    insert();
    while (remainder > 0) {
        const int lastmatchlen = matchlen;
        // Taken before get_next(), which may slide pos while matchpos stays as it was.
        const unsigned lastmatchoffset = pos - matchpos - 1;
        matchlen = lastmatchlen - 1;
        get_next();
        match_insert();
        if (matchlen > static_cast<int>(remainder)) matchlen = static_cast<int>(remainder);
        // The match at pos - 1 is held back one step. If pos has a longer one, or the held one is
        // under 3, a single literal goes out and the new match is held instead.
        if (matchlen > lastmatchlen || lastmatchlen < 3) {
            out.push_back({text[pos - 1], 0});
        } else {
            out.push_back({static_cast<std::uint16_t>(lastmatchlen + 253),
                           static_cast<std::uint16_t>(lastmatchoffset & (dicsiz - 1))});
            // The match began at pos - 1, so a length of 5 inserts three more positions here and
            // the get_next() below lands on the first byte after it.
            for (int i = lastmatchlen - 2; i > 0; --i) {
                get_next();
                insert();
            }
            get_next();
            matchlen = 2;
            match_insert();
            if (matchlen > static_cast<int>(remainder)) matchlen = static_cast<int>(remainder);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// An independent decoder of the block format: canonical codes decoded bit by bit by counting
// codes per length, so it shares nothing with the encoder's tables.  Decodes a method-5/6
// stream to `original` bytes; "" with *error set on a malformed stream.
namespace detail {

struct BitIn {
    const std::string& s;
    std::size_t bit = 0;
    unsigned get(unsigned n) {
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit) {
            // Bits past the end read as 0, so a truncated stream raises no error here, and loops
            // that wait for a 0 bit still end.
            const unsigned b = bit / 8 < s.size() ? (static_cast<std::uint8_t>(s[bit / 8]) >> (7 - bit % 8)) & 1 : 0;
            v = (v << 1) | b;
        }
        return v;
    }
};

struct DecodingCode {
    int single = -1;
    int count[17] = {};
    std::vector<int> symbol;  // by length, then symbol
    bool build(const std::vector<int>& len) {
        single = -1;
        for (int& c : count) c = 0;
        symbol.clear();
        std::uint32_t kraft = 0;
        for (int l : len) {
            if (l > 16) return false;
            if (l) {
                ++count[l];
                kraft += 1u << (16 - l);
            }
        }
        for (int l = 1; l <= 16; ++l)
            for (std::size_t s = 0; s < len.size(); ++s)
                if (len[s] == l) symbol.push_back(static_cast<int>(s));
        // Only a complete code passes: lengths 1, 2, 2 add up to 32768 + 16384 + 16384 = 65536.
        return kraft == 65536;
    }
    int decode(BitIn& in) const {
        if (single >= 0) return single;
        // first is the lowest code of the current length and index the place of its symbol. With
        // lengths 1, 2, 2 the bits 11 fail at length 1, then give code 3, first 2, index 1, and so
        // symbol[2].
        int code = 0, first = 0, index = 0;
        for (int l = 1; l <= 16; ++l) {
            code |= static_cast<int>(in.get(1));
            const int c = count[l];
            if (code - first < c) return symbol[index + code - first];
            index += c;
            first = (first + c) << 1;
            code <<= 1;
        }
        return -1;
    }
};

inline bool read_pt_len(BitIn& in, DecodingCode& code, int nn, unsigned nbit, int i_special) {
    const int n = static_cast<int>(in.get(nbit));
    // A count of 0 means that one symbol is used throughout and takes no bits in the stream.
    if (n == 0) {
        code.single = static_cast<int>(in.get(nbit));
        return code.single < nn;
    }
    std::vector<int> len(nn, 0);
    int i = 0;
    while (i < n) {
        int c = static_cast<int>(in.get(3));
        // Lengths from 7 up go on in unary: 111 followed by 110 is 9.
        if (c == 7)
            while (in.get(1)) ++c;
        if (i >= nn) return false;
        len[i++] = c;
        // After i_special lengths, two bits say how many of the next ones are zero; -1 turns this
        // off.
        if (i == i_special) {
            int z = static_cast<int>(in.get(2));
            while (z-- > 0 && i < nn) len[i++] = 0;
        }
    }
    return code.build(len);
}

inline bool read_c_len(BitIn& in, DecodingCode& c, const DecodingCode& t) {
    const int n = static_cast<int>(in.get(9));
    if (n == 0) {
        c.single = static_cast<int>(in.get(9));
        return c.single < 510;
    }
    std::vector<int> len(510, 0);
    int i = 0;
    while (i < n) {
        const int s = t.decode(in);
        if (s < 0) return false;
        // Symbols 0 to 2 are runs of zeros: one, 3 to 18, or 20 and more. Higher symbols are a
        // length plus 2.
        int zeros = s == 0 ? 1 : s == 1 ? static_cast<int>(in.get(4)) + 3 : s == 2 ? static_cast<int>(in.get(9)) + 20 : 0;
        if (s > 2) {
            if (i >= 510) return false;
            len[i++] = s - 2;
        }
        while (zeros-- > 0) {
            if (i >= 510) return false;
            len[i++] = 0;
        }
    }
    return c.build(len);
}

}  // namespace detail

// An original of 0 also returns "", and *error is left alone on success, so callers should clear
// it first and test that.
inline std::string reference_decode(const std::string& packed, std::size_t original, unsigned dicbit,
                                    std::string* error = nullptr, std::vector<Symbol>* symbols = nullptr) {
    using namespace detail;
    // The highest class, 13 or 15, reaches pos 8191 or 32767, enough for dicbit 13 or 15.
    const int np = dicbit <= 13 ? 14 : 16;
    const unsigned pbit = dicbit <= 13 ? 4 : 5;
    BitIn in{packed};
    DecodingCode c, t, p;
    std::string out;
    std::uint32_t blocksize = 0;
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return std::string();
    };
    while (out.size() < original) {
        if (blocksize == 0) {
            blocksize = in.get(16);
            // The block size counts symbols, not bytes, and 65536 does not fit in 16 bits, so it
            // is stored as 0.
            if (blocksize == 0) blocksize = 65536;
            if (!read_pt_len(in, t, 19, 5, 3)) return fail("bad code-length code");
            if (!read_c_len(in, c, t)) return fail("bad literal/length code");
            if (!read_pt_len(in, p, np, pbit, -1)) return fail("bad position code");
        }
        --blocksize;
        const int sym = c.decode(in);
        if (sym < 0) return fail("bad literal/length symbol");
        if (sym < 256) {
            out.push_back(static_cast<char>(sym));
            if (symbols) symbols->push_back({static_cast<std::uint16_t>(sym), 0});
            continue;
        }
        const int j = p.decode(in);
        if (j < 0) return fail("bad position class");
        // Class j gives the top bit and j - 1 further bits the rest: class 5 covers 16 to 31.
        const unsigned pos = j == 0 ? 0 : (1u << (j - 1)) + in.get(static_cast<unsigned>(j - 1));
        if (symbols) symbols->push_back({static_cast<std::uint16_t>(sym), static_cast<std::uint16_t>(pos)});
        // Copying byte by byte lets a match overlap its own output: pos 0 repeats the last byte.
        for (int k = 0; k < sym - 253 && out.size() < original; ++k) {
            const std::size_t back = pos + 1;
            out.push_back(back <= out.size() ? out[out.size() - back] : ' ');  // a fresh window holds spaces
        }
    }
    return out;
}

}  // namespace kiv::test

// Block headers of the static-Huffman decoder.
//
// Damaged headers are kept in bounds as follows (each one-line decision sits where it acts):
// entries announced beyond an array are read and dropped; a zero run is clipped at the array's
// end; a single-symbol value outside its alphabet is reported as "Bad table (5)" and becomes
// symbol 0; lengths above 16 and incomplete codes are reported by make_table.  A table that
// could not be built decodes everything as symbol 0 with no bits, so the member runs to its
// byte count and fails its CRC check.
#include "codecs/huf_decode.h"

#include <algorithm>

#include "driver/diagnostics.h"

namespace kiv {

void HufDecoder::decode_start(SlideDecoder& slide) {
    if (slide.dicbit <= 13) {
        np = 14;
        pbit = 4;
    } else {
        np = 16;
        pbit = 5;
    }
    br.init_getbits(slide.infile, slide.compsize);
    blocksize = 0;
}

// The hot loop.  Before each code at least 32 bits are in `buf` (refilled through the reader
// when fewer): a literal/length code takes at most 16, a position at most 16 + 14.
void HufDecoder::decode_member(SlideDecoder& s) {
    static_assert(16 + 14 <= 32, "a position must fit the bits guaranteed after a refill");
    std::uint8_t* const text = s.text();
    const std::uint32_t dicsiz = s.dicsiz;
    const std::uint64_t origsize = s.origsize;
    const unsigned n_pos = static_cast<unsigned>(np);
    while (s.count < origsize) {
        if (blocksize == 0) read_block_header();
        std::uint32_t left = blocksize ? blocksize : 0x10000u;  // 0 stands for 65536 codes
        BitReader::State st = br.save();
        std::uint64_t buf = st.buf;
        unsigned avail = st.avail;
        std::uint64_t count = s.count;
        std::uint32_t loc = s.loc;
        auto refill = [&] {
            br.restore({buf, avail});
            br.fillbuf(0);
            st = br.save();
            buf = st.buf;
            avail = st.avail;
        };
        while (left && count < origsize) {
            if (avail < 32) refill();
            unsigned j = c_table[buf >> (64 - C_TABLE_BITS)];
            if (j >= NC) j = walk(j, NC, static_cast<std::uint32_t>(buf >> 48), 1u << (15 - C_TABLE_BITS));
            buf <<= c_len[j];
            avail -= c_len[j];
            --left;
            if (j < 256) {
                text[loc] = static_cast<std::uint8_t>(j);
                ++count;
                if (++loc == dicsiz) {
                    s.write_window();
                    loc = 0;
                }
                continue;
            }
            if (avail < 32) refill();
            unsigned p = pt_table[buf >> (64 - PT_TABLE_BITS)];
            if (p >= n_pos) p = walk(p, n_pos, static_cast<std::uint32_t>(buf >> 48), 1u << (15 - PT_TABLE_BITS));
            buf <<= pt_len[p];
            avail -= pt_len[p];
            if (p > 1) {
                const unsigned extra = p - 1;
                p = (1u << extra) + static_cast<unsigned>(buf >> (64 - extra));
                buf <<= extra;
                avail -= extra;
            }
            const unsigned length = j - 253;
            count += length;
            s.loc = loc;
            s.put_match(p, length);
            loc = s.loc;
        }
        blocksize = static_cast<std::uint16_t>(left);
        br.restore({buf, avail});
        s.count = count;
        s.loc = loc;
    }
}

void HufDecoder::read_block_header() {
    blocksize = br.getbits(16);
    read_pt_len(NT, TBIT, 3);
    read_c_len();
    read_pt_len(np, pbit, -1);
}

void HufDecoder::build(int n, std::uint8_t* len, int tablebits, std::uint16_t* table) {
    // An all-zero list would keep an earlier block's table, whose nodes may be gone: use symbol 0.
    if (make_table(n, len, tablebits, table, nodes) != TableBuild::built) {
        std::fill(len, len + n, 0);
        std::fill(table, table + (1 << tablebits), 0);
    }
}

void HufDecoder::read_pt_len(int nn, int nbit, int i_special) {
    const int n = br.getbits(static_cast<unsigned>(nbit));
    if (n == 0) {
        int c = br.getbits(static_cast<unsigned>(nbit));
        if (c >= nn) {  // outside the alphabet: reported, and taken as symbol 0
            error("Bad table (5)\n", "");
            c = 0;
        }
        std::fill(pt_len, pt_len + nn, 0);
        std::fill(std::begin(pt_table), std::end(pt_table), static_cast<std::uint16_t>(c));
        return;
    }
    int i = 0;
    while (i < n) {
        const std::uint32_t bits = br.peek(16);
        int c = static_cast<int>(bits >> 13);
        if (c == 7) {
            // Ones after the 3-bit field, at most 13 of them: lengths up to 20, as the 16 bits
            // in view allow; make_table rejects those above 16.
            for (std::uint32_t mask = 1u << 12; mask && (bits & mask); mask >>= 1) ++c;
        }
        br.fillbuf(c < 7 ? 3u : static_cast<unsigned>(c - 3));
        if (i < nn) pt_len[i] = static_cast<std::uint8_t>(c);  // entries past the alphabet are dropped
        ++i;
        if (i == i_special) {
            for (int z = br.getbits(2); z > 0; --z, ++i)
                if (i < nn) pt_len[i] = 0;
        }
    }
    for (; i < nn; ++i) pt_len[i] = 0;
    build(nn, pt_len, PT_TABLE_BITS, pt_table);
}

void HufDecoder::read_c_len() {
    const int n = br.getbits(CBIT);
    if (n == 0) {
        int c = br.getbits(CBIT);
        if (c >= NC) {  // 510 or 511: reported, and taken as symbol 0
            error("Bad table (5)\n", "");
            c = 0;
        }
        std::fill(std::begin(c_len), std::end(c_len), 0);
        std::fill(std::begin(c_table), std::end(c_table), static_cast<std::uint16_t>(c));
        return;
    }
    int i = 0;
    while (i < n) {
        unsigned c = pt_table[br.peek(PT_TABLE_BITS)];
        if (c >= static_cast<unsigned>(NT)) c = walk(c, NT, br.peek(16), 1u << (15 - PT_TABLE_BITS));
        br.fillbuf(pt_len[c]);
        if (c <= 2) {
            int run = c == 0 ? 1 : c == 1 ? br.getbits(4) + 3 : br.getbits(CBIT) + 20;
            for (; run > 0; --run, ++i)
                if (i < NC) c_len[i] = 0;  // a run past the last symbol is clipped
        } else {
            if (i < NC) c_len[i] = static_cast<std::uint8_t>(c - 2);  // entry 510 (count 511) is dropped
            ++i;
        }
    }
    for (; i < NC; ++i) c_len[i] = 0;
    build(NC, c_len, C_TABLE_BITS, c_table);
}

}  // namespace kiv

// Block headers of the static-Huffman decoder.
//
// Damaged headers are kept in bounds as follows (each one-line decision sits where it acts):
// entries announced beyond an array are read and dropped; a zero run is clipped at the array's
// end; a single-symbol value outside its alphabet becomes symbol 0.  An incomplete code is
// built and used as it is (a code that stays inside the part of the code space it uses decodes
// whole; the unused part decodes as symbol 0).  All lengths 0 keep the table as it was (within
// a member; a member starts from tables of symbol 0, and its walks meet no node of an earlier
// member).  Over-subscribed lengths and lengths above 16 are refused: everything decodes as
// symbol 0 with no bits, so the member runs to its byte count and fails its CRC check.
// Incomplete and refused codes and single values outside the alphabet count as bad tables,
// which the decoder's user reports.
#include "codecs/block_decode.h"

#include <algorithm>
#include <memory>


namespace kiv {

std::unique_ptr<DecoderSet> make_block_decoder(BitReader& reader) { return std::make_unique<BlockDecoder>(reader); }

void run_block_decoder(SlideDecoder& slide, DecoderSet& coder) { static_cast<BlockDecoder&>(coder).decode_member(slide); }

void BlockDecoder::decode_start(SlideDecoder& slide) {
    const PositionCode code = position_code(slide.dicbit);
    np = code.np;
    pbit = code.pbit;
    br.init_getbits(slide.in, slide.compsize);
    blocksize = 0;
    irregular = false;
    c_table_set = pt_table_set = false;
    // Nodes below NT are made only by a position tree (from np up), and a kept code-length
    // table walked as a position table takes its symbols np..18 for such nodes: they must be
    // this member's, or lead to symbol 0.  Every other node a walk reaches was made by a build
    // of this member (a table's entries and children are its own build's nodes or its own
    // symbols), so clearing these few suffices.
    std::fill_n(nodes.left, NT, 0);
    std::fill_n(nodes.right, NT, 0);
}

// The hot loop.  Before each symbol at least SYMBOL_BITS bits are in the cursor: a
// literal/length code takes at most 16, a position at most 16 + 14 more.  While 8 bytes remain
// in the reader's chunk the refill is one big-endian load; otherwise the reader's careful tail
// refills.  The inner loop runs to the end of the block, the window or the original size,
// whichever comes first, so that one pointer test per symbol covers the last two.
void BlockDecoder::decode_member(SlideDecoder& s) {
    constexpr unsigned SYMBOL_BITS = 16 + 16 + (NPMAX - 2);
    static_assert(SYMBOL_BITS <= 56, "a symbol must fit the bits left by a refill");
    const std::uint32_t dicsiz = s.dicsiz;
    const std::uint32_t mask = dicsiz - 1;
    const std::uint64_t origsize = s.origsize;
    const unsigned n_pos = static_cast<unsigned>(np);
    while (s.count < origsize) {
        if (blocksize == 0) {
            if (block_limit == 0) return;
            --block_limit;
            read_block_header();
            if (irregular && halt_on_irregular) return;
        }
        std::uint32_t left = blocksize ? blocksize : 0x10000u;  // 0 stands for 65536 codes
        BitReader::Cursor cur = br.begin_fast();
        std::uint8_t* const text = s.text();
        std::uint8_t* const start = text + s.loc;
        std::uint8_t* const limit = s.stretch_end();
        std::uint8_t* out = start;
        do {
            if (cur.avail < SYMBOL_BITS) {
                if (cur.end - cur.next >= 8) {
                    BitReader::refill_fast(cur);
                } else {
                    br.end_fast(cur);
                    br.top_up();
                    cur = br.begin_fast();
                }
            }
            --left;
            unsigned e = c_fast[cur.buf >> (64 - C_TABLE_BITS)];
            unsigned j = e >> 5;
            unsigned n = e & 31;
            if (j >= NC) {
                j = walk(j, NC, static_cast<std::uint32_t>(cur.buf >> 48), 1u << (15 - C_TABLE_BITS));
                n = c_len[j];
            }
            cur.buf <<= n;
            cur.avail -= n;
            if (j < 256) {
                *out++ = static_cast<std::uint8_t>(j);
                continue;
            }
            e = pt_fast[cur.buf >> (64 - PT_TABLE_BITS)];
            unsigned c = e >> 5;
            n = e & 31;
            if (c >= n_pos) {
                c = walk(c, n_pos, static_cast<std::uint32_t>(cur.buf >> 48), 1u << (15 - PT_TABLE_BITS));
                n = pt_len[c] + (c > 1 ? c - 1 : 0);
            }
            // Class c > 1 is followed by c - 1 low bits: the last bits of the n taken.
            std::uint32_t p = c;
            if (c > 1) p = (1u << (c - 1)) | (static_cast<std::uint32_t>(cur.buf >> (64 - n)) & ((1u << (c - 1)) - 1));
            cur.buf <<= n;
            cur.avail -= n;
            const unsigned length = j - 253;
            SlideDecoder::copy_match(out, (p & mask) + 1, length);
            out += length;
        } while (left && out < limit);
        blocksize = static_cast<std::uint16_t>(left);
        br.end_fast(cur);
        s.count += static_cast<std::uint64_t>(out - start);
        s.loc = static_cast<std::uint32_t>(out - text);
        if (s.loc >= dicsiz) s.write_window();
    }
}

void BlockDecoder::read_block_header() {
    blocksize = br.getbits(16);
    read_pt_len(NT, TBIT, 3);
    read_c_len();
    read_pt_len(np, pbit, -1);
    make_fast_tables();
}

void BlockDecoder::make_fast_tables() {
    // Direct entries have codes of at most the table's width (none at all in a single-symbol
    // table), or are symbol 0 in the unused entries of an incomplete code (at most 16 bits), so
    // every length field fits its 5 bits.
    // A code of L bits owns the 2^(12 - L) consecutive entries it starts, aligned to their
    // number: fill them as one run.  So does symbol 0 where an incomplete code leaves entries
    // unused: they run to the table's end, where the run is clipped.  A length of 0 (the
    // single-symbol table, or a table kept for all-zero lengths, whose entries differ) or
    // beyond the table's width (symbol 0 of a long code, in the unused entries) goes entry by
    // entry.
    constexpr unsigned size = 1u << C_TABLE_BITS;
    for (unsigned i = 0; i < size;) {
        const unsigned j = c_table[i];
        const unsigned len = j < NC ? c_len[j] : 0;
        const unsigned run = len == 0 || len > C_TABLE_BITS ? 1 : std::min(size >> len, size - i);
        std::fill_n(c_fast + i, run, static_cast<std::uint16_t>(j << 5 | len));
        i += run;
    }
    for (unsigned i = 0; i < (1u << PT_TABLE_BITS); ++i) {
        const unsigned c = pt_table[i];
        const unsigned bits = c < static_cast<unsigned>(np) ? pt_len[c] + (c > 1 ? c - 1 : 0) : 0;
        pt_fast[i] = static_cast<std::uint16_t>(c << 5 | bits);
    }
}

void BlockDecoder::build(int n, std::uint8_t* len, int tablebits, std::uint16_t* table, bool& table_set) {
    const TableBuild result = make_table(n, len, tablebits, table, nodes);
    if (result != TableBuild::built) irregular = true;
    if (result == TableBuild::incomplete || result == TableBuild::refused) ++bad_tables;
    if (result == TableBuild::refused) std::fill(len, len + n, 0);
    // All lengths 0 keep the table of an earlier block of the member (whose nodes no later
    // build has touched: the small trees stay below the literal/length tree's nodes, and the
    // code-length tree is the one pt_table holds; where a walk takes a symbol of another
    // alphabet for a node, it meets a node of this member or a cleared one); the first block's
    // is symbol 0, whatever an earlier member left, so that no member depends on which decoded
    // before it.
    if (result == TableBuild::empty && !table_set) std::fill(table, table + (1 << tablebits), 0);
    table_set = true;
}

void BlockDecoder::read_pt_len(int nn, int nbit, int i_special) {
    const int n = br.getbits(static_cast<unsigned>(nbit));
    if (n == 0) {
        int c = br.getbits(static_cast<unsigned>(nbit));
        if (c >= nn) {  // outside the alphabet: a bad table, taken as symbol 0
            ++bad_tables;
            irregular = true;
            c = 0;
        }
        std::fill(pt_len, pt_len + nn, 0);
        std::fill(std::begin(pt_table), std::end(pt_table), static_cast<std::uint16_t>(c));
        pt_table_set = true;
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
    build(nn, pt_len, PT_TABLE_BITS, pt_table, pt_table_set);
}

void BlockDecoder::read_c_len() {
    const int n = br.getbits(CBIT);
    if (n == 0) {
        int c = br.getbits(CBIT);
        if (c >= NC) {  // 510 or 511: a bad table, taken as symbol 0
            ++bad_tables;
            irregular = true;
            c = 0;
        }
        std::fill(std::begin(c_len), std::end(c_len), 0);
        std::fill(std::begin(c_table), std::end(c_table), static_cast<std::uint16_t>(c));
        c_table_set = true;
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
    build(NC, c_len, C_TABLE_BITS, c_table, c_table_set);
}

}  // namespace kiv

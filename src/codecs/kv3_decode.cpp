// The "-kv3-" block decoder.
//
// Algorithm.  A member is a sequence of blocks, each coded with static Huffman codes of its own.
// A block begins with 16 bits, the number N of literal/length symbols it holds (0 stands for
// 65536).  Then come the code lengths of the 286 literal/length symbols, each a presence bit
// followed, when it is 1, by 4 bits holding the length minus one.  A flag bit follows: 1 sends
// the 128 position code lengths in 4 bits each, 0 asks for the ready-made code of row 1.
// Either list has a single-value form: when its first three lengths are all 1 (which no
// complete code can have), 9 bits name the one value that every code of the block stands for,
// and such codes take no bits at all.  Then the N symbols: 0..255 a literal byte, 256..284 a
// match of 3..31 bytes, 285 an escape whose real symbol is 285 plus the next 8 bits (285..540,
// matches of 32..287 bytes).  After a match symbol comes its position: the code of the
// position divided by 64, then its low 6 bits.  The codes are canonical, so the lengths alone
// give them (make_table).
//
// Optimizations.  A literal/length code of up to 12 bits takes one lookup in a copy of c_table
// that holds each symbol's length beside it; a position code of up to 8 bits takes one lookup
// in pt_table.  Only longer codes walk the tree, one node per bit.  The member loop keeps the
// bit buffer in a local cursor refilled eight bytes at a time, and runs to the end of the
// block, the window or the original size, whichever comes first, with one pointer test per
// symbol for the last two.
//
// Damaged blocks stay in bounds: tables are built from prefix codes only (an incomplete code is
// used as it is, its unused part decoding as symbol 0; over-subscribed lengths give a table of
// symbol 0), and a walk that should still not end at a symbol gives symbol 0 (walk_tree).
// Each remaining decision is stated where it acts.
#include "codecs/kv3_decode.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace kiv {

std::unique_ptr<DecoderSet> make_kv3_decoder(BitReader& reader) { return std::make_unique<Kv3Decoder>(reader); }

void run_kv3_decoder(SlideDecoder& slide, DecoderSet& coder) { static_cast<Kv3Decoder&>(coder).decode_member(slide); }

namespace {
constexpr unsigned SINGLE_VALUE_BITS = 9;
constexpr unsigned C_LEN_BITS = 4;   // a literal/length length minus one
constexpr unsigned PT_LEN_BITS = 4;  // a position code length, 0..15
}  // namespace

void Kv3Decoder::decode_start_kv3(SlideDecoder& slide) {
    br.init_getbits(slide.in, slide.compsize);
    position.np = KV3_POSITION_CODES;
    blocksize = 0;
    c_table_set = position_table_set = false;
}

// Before each symbol at least SYMBOL_BITS bits are in the cursor: a literal/length code takes
// at most 16, the escape 8 more, a position code at most 15 and its low bits 6.  Where fewer
// than 8 bytes remain in the reader's chunk its careful tail refills.
void Kv3Decoder::decode_member(SlideDecoder& s) {
    constexpr unsigned SYMBOL_BITS = 16 + ESCAPE_BITS + 15 + POSITION_LOW_BITS;
    static_assert(SYMBOL_BITS <= 56, "a symbol must fit the bits left by a refill");
    const std::uint32_t dicsiz = s.dicsiz;
    const std::uint32_t mask = dicsiz - 1;
    const std::uint64_t origsize = s.origsize;
    constexpr unsigned np = KV3_POSITION_CODES;
    const std::uint16_t* const pt_table = position.pt_table;
    const std::uint8_t* const pt_len = position.pt_len;
    while (s.count < origsize) {
        if (blocksize == 0) read_block_header();
        std::uint32_t left = blocksize ? blocksize : 0x10000u;  // 0 stands for 65536 symbols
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
            const unsigned e = c_fast[cur.buf >> (64 - C_TABLE_BITS)];
            unsigned j = e >> FAST_LEN_BITS;
            unsigned n = e & FAST_LEN_MASK;
            if (j >= static_cast<unsigned>(NC_KV3)) {
                j = walk_tree(nodes, j, NC_KV3, static_cast<std::uint32_t>(cur.buf >> 48), 1u << (15 - C_TABLE_BITS));
                n = c_len[j];
            }
            cur.buf <<= n;
            cur.avail -= n;
            if (j < 256) {
                *out++ = static_cast<std::uint8_t>(j);
                continue;
            }
            if (j == ESCAPE) {
                j += static_cast<unsigned>(cur.buf >> (64 - ESCAPE_BITS));
                cur.buf <<= ESCAPE_BITS;
                cur.avail -= ESCAPE_BITS;
            }
            unsigned c = pt_table[cur.buf >> (64 - PositionDecoder::PT_TABLE_BITS)];
            if (c >= np)
                c = walk_tree(position.nodes, c, np, static_cast<std::uint32_t>(cur.buf >> 48),
                              1u << (15 - PositionDecoder::PT_TABLE_BITS));
            n = pt_len[c];
            cur.buf <<= n;
            const std::uint32_t p = c << POSITION_LOW_BITS | static_cast<std::uint32_t>(cur.buf >> (64 - POSITION_LOW_BITS));
            cur.buf <<= POSITION_LOW_BITS;
            cur.avail -= n + POSITION_LOW_BITS;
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

void Kv3Decoder::read_block_header() {
    blocksize = br.getbits(16);
    read_tree_c();
    if (br.getbits(1)) {
        // The single-value form has filled pt_table, which make_table of its all-zero lengths
        // would leave as it is: no build is needed.
        if (!read_tree_p())
            build(KV3_POSITION_CODES, position.pt_len, PositionDecoder::PT_TABLE_BITS, position.pt_table,
                  position.nodes, position_table_set);
        position_table_set = true;
    } else {
        position.use_ready_made(1, KV3_POSITION_CODES);
        position_table_set = true;
    }
}

void Kv3Decoder::read_tree_c() {
    for (int i = 0; i < NC_KV3; ++i) {
        c_len[i] = br.getbits(1) ? static_cast<std::uint8_t>(br.getbits(C_LEN_BITS) + 1) : 0;
        if (i == 2 && c_len[0] == 1 && c_len[1] == 1 && c_len[2] == 1) {
            unsigned v = br.getbits(SINGLE_VALUE_BITS);
            if (v >= static_cast<unsigned>(NC_KV3)) {  // 286..511 is no symbol: a bad table, taken as symbol 0
                ++bad_tables;
                v = 0;
            }
            std::fill(std::begin(c_len), std::end(c_len), 0);
            std::fill(std::begin(c_table), std::end(c_table), static_cast<std::uint16_t>(v));
            c_table_set = true;
            build_c_fast();
            return;
        }
    }
    build(NC_KV3, c_len, C_TABLE_BITS, c_table, nodes, c_table_set);
    build_c_fast();
}

bool Kv3Decoder::read_tree_p() {
    std::uint8_t* const pt_len = position.pt_len;
    for (int i = 0; i < KV3_POSITION_CODES; ++i) {
        pt_len[i] = static_cast<std::uint8_t>(br.getbits(PT_LEN_BITS));
        if (i == 2 && pt_len[0] == 1 && pt_len[1] == 1 && pt_len[2] == 1) {
            unsigned v = br.getbits(SINGLE_VALUE_BITS);
            if (v >= static_cast<unsigned>(KV3_POSITION_CODES)) {  // 128..511 is no position code: a bad table, taken as 0
                ++bad_tables;
                v = 0;
            }
            std::fill(pt_len, pt_len + KV3_POSITION_CODES, 0);
            std::fill(std::begin(position.pt_table), std::end(position.pt_table), static_cast<std::uint16_t>(v));
            return true;
        }
    }
    return false;
}

void Kv3Decoder::build(int n, std::uint8_t* len, int tablebits, std::uint16_t* table, TreeNodes& tree,
                       bool& table_set) {
    const TableBuild result = make_table(n, len, tablebits, table, tree);
    if (result == TableBuild::incomplete || result == TableBuild::refused) ++bad_tables;
    if (result == TableBuild::refused) std::fill(len, len + n, 0);
    // All lengths 0 keep the table of an earlier block of the member, with its nodes (each tree
    // has arrays of its own, written only by its table's builds); the first block's is symbol
    // 0, whatever an earlier member left, so that no member depends on which decoded before it.
    if (result == TableBuild::empty && !table_set) std::fill(table, table + (1 << tablebits), 0);
    table_set = true;
}

void Kv3Decoder::build_c_fast() {
    // Direct entries of a built table have codes of at most 12 bits (16 for symbol 0 in the
    // entries an incomplete code leaves unused), and lengths are 0 in the other cases, so every
    // length fits its field.
    for (std::size_t i = 0; i < std::size(c_table); ++i) {
        const unsigned j = c_table[i];
        const unsigned n = j < static_cast<unsigned>(NC_KV3) ? c_len[j] : 0;
        c_fast[i] = static_cast<std::uint16_t>(j << FAST_LEN_BITS | n);
    }
}

}  // namespace kiv

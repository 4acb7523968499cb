// decode_p_kv3: the position code of "-kv1-" (always ready-made) and of "-kv3-" (ready-made or
// sent with the block), read through an 8-bit direct table and a tree for longer codes.
// Kv3Decoder: the block decoder of "-kv3-" (its row's kv3_decoder).
#pragma once

#include <cstdint>

#include "codecs/block_format.h"
#include "codecs/maketbl.h"
#include "codecs/kv3.h"
#include "codecs/slide_decode.h"
#include "stream/bitio.h"

namespace kiv {

class PositionDecoder {
public:
    static constexpr int PT_TABLE_BITS = 8;

    explicit PositionDecoder(BitReader& reader) : br(reader) {}

    // ready_made(m) for np position codes, then the table built from it (a complete code).
    void use_ready_made(int m, int position_codes) {
        np = position_codes;
        ready_made(m, np, pt_len, nullptr);
        build_table();
    }
    // make_table(np, pt_len, 8, pt_table): all-zero lengths leave pt_table as it was.
    TableBuild build_table() { return make_table(np, pt_len, PT_TABLE_BITS, pt_table, nodes); }

    // The next position, distance back minus one.
    std::uint16_t decode_p_kv3() {
        unsigned j = pt_table[br.peek(PT_TABLE_BITS)];
        if (j >= static_cast<unsigned>(np))
            j = walk_tree(nodes, j, static_cast<unsigned>(np), br.peek(16), 1u << (15 - PT_TABLE_BITS));
        br.fillbuf(pt_len[j]);
        return static_cast<std::uint16_t>((j << POSITION_LOW_BITS) + br.getbits(POSITION_LOW_BITS));
    }

    BitReader& br;
    int np = FIX_POSITION_CODES;
    std::uint8_t pt_len[NPT] = {};
    std::uint16_t pt_table[1 << PT_TABLE_BITS] = {};
    TreeNodes nodes{};
};

// "-kv3-": blocks of N literal/length symbols, each block headed by its own literal/length code
// lengths and either its own position code lengths or a flag for the ready-made row 1.
class Kv3Decoder final : public DecoderSet {
public:
    static constexpr int NC_KV3 = 286;           // 256 literals, lengths 3 to 31, the escape
    static constexpr unsigned ESCAPE = 285;      // followed by 8 bits added to it
    static constexpr unsigned ESCAPE_BITS = 8;
    static constexpr int C_TABLE_BITS = 12;

    explicit Kv3Decoder(BitReader& reader) : br(reader), position(reader) {}

    void decode_start(SlideDecoder& slide) override { decode_start_kv3(slide); }
    std::uint16_t decode_c() override { return decode_c_kv3(); }
    std::uint16_t decode_p() override { return position.decode_p_kv3(); }

    // Bit reader started over the member, np = 128, no block yet.
    void decode_start_kv3(SlideDecoder& slide);
    // The next literal/length symbol (0..540), reading a block header first when one is due.
    std::uint16_t decode_c_kv3() {
        if (blocksize == 0) read_block_header();
        --blocksize;  // a count of 0 thus yields 65536 symbols
        const unsigned e = c_fast[br.peek(C_TABLE_BITS)];
        unsigned j = e >> FAST_LEN_BITS;
        unsigned n = e & FAST_LEN_MASK;
        if (j >= static_cast<unsigned>(NC_KV3)) {
            j = walk_tree(nodes, j, NC_KV3, br.peek(16), 1u << (15 - C_TABLE_BITS));
            n = c_len[j];
        }
        br.fillbuf(n);
        if (j == ESCAPE) j += br.getbits(ESCAPE_BITS);  // up to 540: a match of 287 bytes
        return static_cast<std::uint16_t>(j);
    }

    // The whole member: the symbols of decode_c_kv3 and decode_p_kv3 with SlideDecoder's loop,
    // the bit buffer, loc and count in locals.
    void decode_member(SlideDecoder& slide);

    // The literal/length lengths (presence bit, then 4 bits + 1), or the single-value form;
    // builds c_table.
    void read_tree_c();
    // The position lengths (4 bits each), or the single-value form, which fills pt_table itself;
    // returns whether it did.
    bool read_tree_p();

    BitReader& br;
    PositionDecoder position;  // np, pt_len, pt_table and decode_p_kv3
    std::uint8_t c_len[NC_KV3] = {};
    std::uint16_t c_table[1 << C_TABLE_BITS] = {};
    TreeNodes nodes{};  // of c_table; the position tree has its own
    std::uint16_t blocksize = 0;  // the block counter: symbols still to come in this block

private:
    // c_table with each symbol's length beside it, so that a short code takes one lookup:
    //     c_fast[i] = symbol << 5 | its code length    (a node: node << 5, length 0)
    // The length is at most 12, or 16 for symbol 0 in the entries an incomplete code leaves
    // unused.
    static constexpr unsigned FAST_LEN_BITS = 5;
    static constexpr unsigned FAST_LEN_MASK = (1u << FAST_LEN_BITS) - 1;
    static_assert(16 <= FAST_LEN_MASK && TreeNodes::SIZE << FAST_LEN_BITS <= 0x10000);

    void read_block_header();
    void build_c_fast();
    // make_table over lengths read from the stream; table_set: the table was written in this member.
    void build(int n, std::uint8_t* len, int tablebits, std::uint16_t* table, TreeNodes& tree, bool& table_set);

    bool c_table_set = false;
    bool position_table_set = false;

    std::uint16_t c_fast[1 << C_TABLE_BITS] = {};
};

}  // namespace kiv

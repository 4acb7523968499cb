// The static-Huffman block decoder of methods 4 to 6 (their rows' block_decoder).
//
// A member is a sequence of blocks.  Each block: 16 bits block size (0 means 65536), the
// code-length code (19 symbols), the literal/length lengths coded with it (510 symbols), the
// position-class code (np symbols), then block-size literal/length codes, each match code
// followed by its position class code and the class's low bits.
#pragma once

#include <cstdint>

#include "codecs/block_format.h"
#include "codecs/maketbl.h"
#include "codecs/slide_decode.h"
#include "stream/bitio.h"

namespace kiv {

class BlockDecoder final : public DecoderSet {
public:
    static constexpr int C_TABLE_BITS = 12;
    static constexpr int PT_TABLE_BITS = 8;

    explicit BlockDecoder(BitReader& reader) : br(reader) {}

    // decode_start_st1: np and pbit from the dictionary size, bit reader started, no block yet.
    void decode_start(SlideDecoder& slide) override;
    // decode_c_st1
    std::uint16_t decode_c() override {
        if (blocksize == 0) read_block_header();
        --blocksize;
        unsigned j = c_table[br.peek(C_TABLE_BITS)];
        if (j >= NC) j = walk(j, NC, br.peek(16), 1u << (15 - C_TABLE_BITS));
        br.fillbuf(c_len[j]);
        return static_cast<std::uint16_t>(j);
    }
    // decode_p_st1
    std::uint16_t decode_p() override {
        unsigned j = pt_table[br.peek(PT_TABLE_BITS)];
        if (j >= static_cast<unsigned>(np)) j = walk(j, static_cast<unsigned>(np), br.peek(16), 1u << (15 - PT_TABLE_BITS));
        br.fillbuf(pt_len[j]);
        if (j == 0) return 0;
        return static_cast<std::uint16_t>((1u << (j - 1)) + br.getbits(j - 1));
    }

    // The whole member: the same symbols as the decode_c/decode_p loop of SlideDecoder, with
    // the bit buffer, loc and count in locals.
    void decode_member(SlideDecoder& slide);

    // Reads the lengths of the code-length code (nn = 19, nbit = 5, i_special = 3) or of the
    // position code (nn = np, nbit = pbit, i_special = -1) into pt_len and builds pt_table.
    void read_pt_len(int nn, int nbit, int i_special);
    // Reads the literal/length lengths into c_len with the code-length code; builds c_table.
    void read_c_len();

    BitReader& br;
    std::uint8_t c_len[NC] = {};
    std::uint16_t c_table[1 << C_TABLE_BITS] = {};
    std::uint8_t pt_len[NPT] = {};
    std::uint16_t pt_table[1 << PT_TABLE_BITS] = {};
    TreeNodes nodes{};
    // The hot loop's copies of c_table and pt_table, one lookup per code (built per block):
    //     c_fast[i]  = symbol << 5 | its code length     (a node: node << 5, length 0)
    //     pt_fast[i] = class << 5 | code length + the class's low bits   (a node: node << 5)
    std::uint16_t c_fast[1 << C_TABLE_BITS] = {};
    std::uint16_t pt_fast[1 << PT_TABLE_BITS] = {};
    std::uint16_t blocksize = 0;  // literal/length codes left in the block
    // For a decode of a stretch of the member (one member on several threads): decode_member
    // reads at most this many more block headers and returns at the block end after the last.
    std::uint64_t block_limit = ~std::uint64_t{0};
    // Raised by a header with a table that is not a complete code or a single symbol inside
    // its alphabet (such a block may depend on tables of blocks before it); with
    // halt_on_irregular, decode_member returns right after reading such a header.
    bool irregular = false;
    bool halt_on_irregular = false;
    int np = position_code(13).np;  // set per member
    int pbit = position_code(13).pbit;

private:
    void read_block_header();
    void make_fast_tables();
    unsigned walk(unsigned j, unsigned n, std::uint32_t bits, std::uint32_t mask) const {
        return walk_tree(nodes, j, n, bits, mask);
    }
    // make_table over lengths read from the stream; table_set: the table was written in this member.
    void build(int n, std::uint8_t* len, int tablebits, std::uint16_t* table, bool& table_set);

    bool c_table_set = false;
    bool pt_table_set = false;
};

}  // namespace kiv

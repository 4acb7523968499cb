// The static-Huffman block encoder of methods 5 and 6 (their rows' block_encoder).
//
// Symbols gather in a buffer, eight to a group behind one flag byte (bit 7 for the group's first
// symbol; a 1 marks a match of three bytes: length - 3, position high, position low; a literal
// takes one byte).  When a new group would find fewer than 25 bytes free, and at the end of the
// member, the buffered symbols go out as one block with its own three codes.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>

#include "codecs/block_format.h"
#include "codecs/encoder_set.h"
#include "codecs/maketree.h"
#include "stream/bitio.h"

namespace kiv {

// Where output() ends its blocks, from the kinds of the symbols alone: the buffer's fill (a flag
// byte per group of eight symbols, one byte per literal, three per match).  A block ends before
// the first symbol of a group that finds `limit` bytes or more gathered, and at the member's end.
struct BlockCut {
    explicit BlockCut(unsigned bufsiz) : limit(bufsiz - 24) {}
    // At a group's start (symbols % 8 == 0): the next symbol opens a new block.
    bool full() const { return fill >= limit; }
    void next_block() { fill = symbols = 0; }
    void add(bool match) {
        if (symbols % 8 == 0) ++fill;
        fill += match ? 3u : 1u;
        ++symbols;
    }
    // A whole group, from its start.
    void add_group(unsigned matches) {
        fill += 9 + 2 * matches;
        symbols += 8;
    }

    unsigned limit;
    unsigned fill = 0;     // bytes gathered in the block
    unsigned symbols = 0;  // symbols in the block
};

class BlockEncoder final : public EncoderSet {
public:
    explicit BlockEncoder(BitWriter& writer) : bw(writer) {}

    // Takes the symbol buffer: 32768 bytes, or nine tenths as often as needed down to 4096.
    // Returns false when even that fails.
    bool alloc_buf();
    // Takes a buffer of exactly `size` bytes.
    bool alloc_buf(std::uint16_t size);

    // encode_start_st1 / output_st1 / encode_end_st1.
    void encode_start(unsigned dicbit) override;
    void output(std::uint16_t c, std::uint16_t p) override;
    void encode_end() override;

    // Codes what output() gathered as one block, without the member's end mark: the coder of
    // one block of a member coded a block at a time (BlockCut found where it ends).
    void end_block() { send_block(); }

    unsigned dicbit = 13;  // the member's, from encode_start
    std::uint16_t bufsiz = 0;

    std::uint16_t c_freq[2 * NC - 1] = {};
    std::uint16_t p_freq[2 * NPMAX - 1] = {};
    std::uint16_t t_freq[2 * NT - 1] = {};
    std::uint8_t c_len[NC] = {};
    std::uint16_t c_code[NC] = {};
    std::uint8_t pt_len[NPT] = {};
    std::uint16_t pt_code[NPT] = {};
    int np = position_code(13).np;  // set per member
    int pbit = position_code(13).pbit;

    // Trees whose code lengths were clamped so far (each said "17" to `notes`, if any).
    unsigned clamps() const { return tree.clamps; }

private:
    void send_block();
    void count_t_freq();
    void write_pt_len(int n, int nbit, int i_special);
    void write_c_len();
    void encode_c(unsigned c) { bw.putcode(c_len[c], c_code[c]); }
    void encode_p(unsigned p);
    void write_code_length(int s) { bw.putcode(pt_len[s], pt_code[s]); }

    BitWriter& bw;
    TreeMaker tree;
    std::unique_ptr<std::uint8_t[]> buf;
    std::uint16_t output_pos = 0;
    std::uint16_t output_mask = 0;
    std::uint16_t cpos = 0;
};

// Significant bits of p: its position class (0 for 0).
inline int position_class(unsigned p) { return std::bit_width(p); }

}  // namespace kiv

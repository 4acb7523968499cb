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

// Where full blocks go when they are coded elsewhere: the buffer's first n bytes and the counts
// taken over them, valid for the call only.
class BlockSink {
public:
    virtual void block(const std::uint8_t* buf, unsigned n, const std::uint16_t* c_freq,
                       const std::uint16_t* p_freq) = 0;

protected:
    ~BlockSink() = default;
};

class HufEncoder final : public EncoderSet {
public:
    explicit HufEncoder(BitWriter& writer) : bw(writer) {}

    // Takes the symbol buffer: 32768 bytes, or nine tenths as often as needed down to 4096.
    // Returns false when even that fails.
    bool alloc_buf();

    // encode_start_st1 / output_st1 / encode_end_st1.
    void encode_start(unsigned dicbit) override;
    void output(std::uint16_t c, std::uint16_t p) override;
    void encode_end() override;

    // Codes one block of a member of window 2^dicbit from a buffer and counts that another
    // coder gathered.  Needs no buffer of its own.
    void code_block(unsigned dicbit, const std::uint8_t* data, const std::uint16_t* c_counts,
                    const std::uint16_t* p_counts);

    // Set: full blocks go there instead of being coded (the writer then sees only the end
    // mark of encode_end).
    BlockSink* sink = nullptr;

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
    void code(const std::uint8_t* data);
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

// EncoderSet: one row of encode_define, the entropy coder that the sliding-dictionary encoder
// hands its symbols to.
#pragma once

#include <cstdint>

namespace kiv {

class EncoderSet {
public:
    virtual ~EncoderSet() = default;
    // Sets the coder and the bit writer up for a new member.
    virtual void encode_start() = 0;
    // c: 0..255 a literal byte, 256 and above a match of length c - 253;
    // p: the match's distance back minus one (ignored for a literal).
    virtual void output(std::uint16_t c, std::uint16_t p) = 0;
    // Codes what is still held and writes the closing bits.
    virtual void encode_end() = 0;
};

}  // namespace kiv

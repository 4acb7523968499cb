// EncoderSet: the entropy coder that the sliding-dictionary encoder hands its symbols to (made
// by the method row's EncoderRow::make).
#pragma once

#include <cstdint>

#include "stream/byte_io.h"

namespace kiv {

class EncoderSet {
public:
    virtual ~EncoderSet() = default;
    // Sets the coder up for a new member with a window of 2^dicbit bytes (the bit writer is
    // already started).
    virtual void encode_start(unsigned dicbit) = 0;
    // c: 0..255 a literal byte, 256 and above a match of length c - 253;
    // p: the match's distance back minus one (ignored for a literal).
    virtual void output(std::uint16_t c, std::uint16_t p) = 0;
    // Codes what is still held and writes the closing bits.
    virtual void encode_end() = 0;

    // Where the coder's remarks go ("17" when a tree's code lengths are clamped); none: counted only.
    ByteSink* notes = &standard_error_sink();
};

}  // namespace kiv

// encode_p_kv3: a position in the ready-made position code of "-kv1-".
#pragma once

#include <cassert>
#include <cstdint>

#include "codecs/block_format.h"
#include "codecs/kv3.h"
#include "stream/bitio.h"

namespace kiv {

class PositionEncoder {
public:
    explicit PositionEncoder(BitWriter& writer) : bw(writer) {}

    // ready_made(m) for np position codes.
    void use_ready_made(int m, int position_codes) {
        np = position_codes;
        ready_made(m, np, pt_len, pt_code);
    }

    // Writes position x (distance back minus one): the code of x / 64, then the low 6 bits.
    void encode_p_kv3(unsigned x) {
        const unsigned code = x >> POSITION_LOW_BITS;
        assert(code < static_cast<unsigned>(np));
        bw.putcode(pt_len[code], pt_code[code]);
        bw.putbits(POSITION_LOW_BITS, x);
    }

    BitWriter& bw;
    int np = FIX_POSITION_CODES;
    std::uint8_t pt_len[NPT] = {};
    std::uint16_t pt_code[NPT] = {};
};

}  // namespace kiv

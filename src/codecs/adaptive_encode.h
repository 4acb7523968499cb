// The encoder of "-kv1-": {output_dyn, encode_start_fix, encode_end_dyn}.
#pragma once

#include <cassert>
#include <cstdint>

#include "codecs/adaptive.h"
#include "codecs/encoder_set.h"
#include "codecs/kv3_encode.h"
#include "stream/bitio.h"

namespace kiv {

class FixAdaptiveEncoder final : public EncoderSet {
public:
    explicit FixAdaptiveEncoder(BitWriter& writer) : bw(writer), pos(writer) {}

    // encode_start_fix: the character tree and the ready-made position code (the bit writer is
    // already started by encode()).
    void encode_start(unsigned dicbit) override;
    void output(std::uint16_t c, std::uint16_t p) override { output_dyn(c, p); }
    void encode_end() override { encode_end_dyn(); }

    // A literal, or a match symbol and its position in the ready-made code.
    void output_dyn(unsigned c, unsigned p) {
        encode_c_dyn(c);
        if (c >= 256) pos.encode_p_kv3(p);
    }
    // The path from the root to the symbol's leaf, root side first (escaped symbols as n1 and 8
    // plain bits), then the symbol is counted.
    void encode_c_dyn(unsigned c) {
        unsigned extra = 0;
        const bool escaped = c >= static_cast<unsigned>(tree.n1);
        if (escaped) {
            extra = c - static_cast<unsigned>(tree.n1);
            c = static_cast<unsigned>(tree.n1);
        }
        std::uint64_t code = 0;
        unsigned len = 0;
        for (int q = tree.s_node[c]; q != AdaptiveHuffman::ROOT_C; q = tree.parent[q]) {
            assert(len < 64);  // weights below 2^16 keep the tree far shallower
            code |= static_cast<std::uint64_t>(q & 1) << len++;
        }
        for (; len > 16; len -= 16) bw.putbits(16, static_cast<std::uint32_t>(code >> (len - 16)));
        bw.putbits(len, static_cast<std::uint32_t>(code));
        if (escaped) bw.putbits(8, extra);
        tree.update_c(c);
    }
    // Seven zero bits push out the last, partly filled byte.
    void encode_end_dyn() { bw.putcode(7, 0); }

    BitWriter& bw;
    AdaptiveHuffman tree;
    PositionEncoder pos;
};

}  // namespace kiv

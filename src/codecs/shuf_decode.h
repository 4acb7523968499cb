// decode_p_st0: the position code of "-kv1-" (always ready-made) and of "-kv3-" (ready-made or
// sent with the block), read through an 8-bit direct table and a tree for longer codes.
#pragma once

#include <cstdint>

#include "codecs/block_format.h"
#include "codecs/maketbl.h"
#include "codecs/shuf.h"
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
    std::uint16_t decode_p_st0() {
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

}  // namespace kiv

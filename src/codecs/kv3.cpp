/*
 * Expands one row of length steps into canonical code lengths and left-aligned codes in a single
 * pass.
 */
#include "codecs/kv3.h"

#include <cassert>

namespace kiv {

const std::int32_t fixed[2][16] = {
    {3, 1, 4, 12, 24, 48, 0},       // "-kv1-": 64 position codes, lengths 3 to 8
    {2, 1, 1, 3, 6, 13, 31, 78, 0}, // "-kv3-" blocks with the flag bit 0: 128 codes, lengths 2 to 9
};

void ready_made(int m, int np, std::uint8_t* pt_len, std::uint16_t* pt_code) {
    assert(m == 0 || m == 1);
    assert(np >= 1 && np <= (m == 0 ? FIX_POSITION_CODES : KV3_POSITION_CODES));
    const std::int32_t* tbl = fixed[m];
    std::uint32_t j = static_cast<std::uint32_t>(*tbl++);
    std::uint32_t weight = 1u << (16 - j);
    std::uint32_t code = 0;
    for (int i = 0; i < np; ++i) {
        // Row 1 steps twice at i = 1: j goes from 2 to 4, weight from 0x4000 to 0x1000. The
        // closing 0 never matches, as i is past 0 by then.
        while (*tbl == i) {
            ++j;
            ++tbl;
            weight >>= 1;
        }
        pt_len[i] = static_cast<std::uint8_t>(j);
        if (pt_code) pt_code[i] = static_cast<std::uint16_t>(code);
        // A code of length j covers 2^(16 - j) of the 16-bit values.
        code += weight;
    }
}

}  // namespace kiv

// make_table: canonical codes to a direct table and a tree.
//
// Algorithm.  Codes are numbered by length, shorter first, and within a length by symbol; as
// left-aligned 16-bit values the first code of length L is the sum over l < L of
// count[l] * 2^(16 - l).  A code of L <= w bits (w = tablebits) owns the 2^(w - L) table
// entries that begin with it.  A longer code owns one entry, the one its first w bits select,
// and below it a path of L - w tree steps, one node per step, made on first use.
//
// Table entry layout (16 bits):
//     value < nchar   a symbol; its code is bitlen[value] bits long
//     value >= nchar  a node of `nodes`; walk on with the bits after the first w
//
// Safety.  The code space is counted, in 32 bits, before any entry is written (no modulo
// 65536: an over-subscription by a multiple of 65536 is caught like any other).  Lengths that
// use at most the whole of it, complete or not, are built: their canonical assignment is a
// prefix code, so every fill stays inside the table and every tree step goes through a node.
// An incomplete code simply leaves the end of the code space unused; those entries and node
// children stay 0, symbol 0, which any decoder can take.  The long-code area is cleared even
// when no code is short enough to own an entry (possible only for an incomplete code), so
// that no entry of an earlier table is ever taken for a node.  Over-subscribed lengths and
// lengths above 16 are refused: a table of all symbol 0, so that a decoder stays in bounds and
// the member ends at its CRC check.
#include "codecs/maketbl.h"

#include <algorithm>
#include <cassert>

namespace kiv {

TableBuild make_table(int nchar, const std::uint8_t* bitlen, int tablebits, std::uint16_t* table,
                      TreeNodes& nodes) {
    assert(nchar >= 1 && nchar <= NC && tablebits >= 1 && tablebits <= 16);
    const std::uint32_t table_size = 1u << tablebits;

    std::uint32_t count[17] = {};
    bool too_long = false;
    for (int ch = 0; ch < nchar; ++ch) {
        if (bitlen[ch] > 16)
            too_long = true;
        else
            ++count[bitlen[ch]];
    }
    std::uint32_t start[18];
    start[1] = 0;
    for (int len = 1; len <= 16; ++len) start[len + 1] = start[len] + (count[len] << (16 - len));
    if (!too_long && start[17] == 0) return TableBuild::empty;
    if (too_long || start[17] > 0x10000) {
        std::fill(table, table + table_size, 0);
        return TableBuild::refused;
    }

    const int shift = 16 - tablebits;
    // Entries past the short codes belong to long codes; clear them even when there is no
    // short code at all, so that no node of an earlier table is ever taken for one of ours.
    std::fill(table + (start[tablebits + 1] >> shift), table + table_size, 0);

    std::uint32_t avail = static_cast<std::uint32_t>(nchar);
    for (int ch = 0; ch < nchar; ++ch) {
        const int len = bitlen[ch];
        if (len == 0) continue;
        const std::uint32_t code = start[len];
        const std::uint32_t end = code + (1u << (16 - len));
        if (len <= tablebits) {
            std::fill(table + (code >> shift), table + (end >> shift), static_cast<std::uint16_t>(ch));
        } else {
            std::uint16_t* p = &table[code >> shift];
            std::uint32_t bits = code << tablebits;
            for (int i = len - tablebits; i > 0; --i) {
                if (*p == 0) {
                    if (avail == TreeNodes::SIZE) {  // not for n <= NC (see TreeNodes); kept in bounds all the same
                        std::fill(table, table + table_size, 0);
                        return TableBuild::refused;
                    }
                    nodes.left[avail] = nodes.right[avail] = 0;
                    *p = static_cast<std::uint16_t>(avail++);
                }
                p = (bits & 0x8000) ? &nodes.right[*p] : &nodes.left[*p];
                bits <<= 1;
            }
            *p = static_cast<std::uint16_t>(ch);
        }
        start[len] = end;
    }
    return start[17] == 0x10000 ? TableBuild::built : TableBuild::incomplete;
}

}  // namespace kiv

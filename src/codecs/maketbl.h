// Decoding tables of canonical Huffman codes: a direct table indexed by the next `tablebits`
// bits of the stream, plus tree nodes for the codes that are longer than the table is wide.
#pragma once

#include <cstdint>

#include "codecs/block_format.h"

namespace kiv {

// Node arrays shared by the tables of one decoder: node v has children left[v] (on a 0 bit) and
// right[v] (on a 1 bit), each a symbol (below the table's symbol count n) or another node.  A
// table of n symbols numbers its nodes from n up.  A complete code of k long codes below t
// table entries makes k - t nodes; an incomplete one at most 16 - tablebits more (one node per
// level is left half empty, where its codes end).  So the small tables of a block decoder
// (n <= 128, 8 bits) stay below node 2n + 7, under the literal/length table's nodes, which
// start at its n (286 or 510); and as an entry holds at most 2^(16 - tablebits) long codes, 510
// symbols under 12 bits make fewer than 510 - 32 + 4 nodes, within SIZE.
struct TreeNodes {
    static constexpr int SIZE = 2 * NC - 1;  // NC is the largest alphabet
    std::uint16_t left[SIZE];
    std::uint16_t right[SIZE];
};

enum class TableBuild {
    built,       // the lengths form a complete code; table and nodes describe it
    incomplete,  // they leave part of the code space unused (to be reported as "Bad table (5)"):
                 // built all the same, and the entries and tree children that no code reaches
                 // hold symbol 0
    empty,       // every length is 0; the table is left exactly as it was
    refused,     // over-subscribed, or a length above 16 (to be reported as "Bad table (5)"):
                 // every table entry is symbol 0, and nothing else is written
};

// Follows the tree from node j with the code bits after a table's: `mask` marks the first of
// them in `bits` (the next 16 bits of the stream).  A built table (complete or incomplete)
// holds a prefix code of at most 16 bits, so the walk ends within 16 - tablebits steps at a
// symbol below n.  A table kept from an earlier build (all lengths 0) may send the walk through
// entries of another alphabet; should it not end in time, the symbol is 0.
inline unsigned walk_tree(const TreeNodes& nodes, unsigned j, unsigned n, std::uint32_t bits, std::uint32_t mask) {
    do {
        j = (bits & mask) ? nodes.right[j] : nodes.left[j];
        mask >>= 1;
    } while (j >= n && mask);
    return j < n ? j : 0;
}

// nchar 1..NC symbols with lengths bitlen[0..nchar) (0: unused; 1..16), tablebits 1..16,
// table of 2^tablebits entries.  Prints nothing: the caller reports `incomplete` and `refused`.
TableBuild make_table(int nchar, const std::uint8_t* bitlen, int tablebits, std::uint16_t* table,
                      TreeNodes& nodes);

}  // namespace kiv

// Huffman code lengths (at most 16 bits) and left-aligned canonical codes for one block.
//
// The lengths travel in the stream, so any complete code would decode; the builder below is
// nonetheless followed step for step (heap order, tie-breaks, the order leaves leave the heap,
// the clamp to 16 bits) because the compressed bytes must come out the same on every build.
#pragma once

#include <cstdint>

#include "codecs/block_format.h"
#include "stream/byte_io.h"

namespace kiv {

class TreeMaker {
public:
    // n symbols; freq has room for 2n - 1 entries (symbols first, then the internal nodes).
    // Returns the root node (>= n) when two or more symbols occur, with every len[] and the
    // codes of the used symbols set; otherwise the one used symbol (or 0 when none), with all
    // lengths 0 and code[result] = 0.  Writes "17" to `notes` when it clamps lengths.
    int make_tree(int n, std::uint16_t* freq, std::uint8_t* len, std::uint16_t* code);

    ByteSink* notes = &standard_error_sink();  // none: the clamps are only counted
    unsigned clamps = 0;        // trees whose lengths were clamped, ever

    // The children of internal node k (k >= n of the last make_tree).
    std::uint16_t left[2 * NC - 1];
    std::uint16_t right[2 * NC - 1];

private:
    void downheap(int i);
    void make_len(int root);
    void count_len(int i);
    void make_code(int n, const std::uint8_t* len, std::uint16_t* code);

    int n_ = 0;
    std::uint16_t* freq_ = nullptr;
    std::uint8_t* len_ = nullptr;
    std::int16_t heap_[NC + 1];
    int heapsize_ = 0;
    std::uint16_t* sort_ = nullptr;  // the leaf list, kept in the caller's code array
    std::uint16_t len_cnt_[17];
    int depth_ = 0;
};

}  // namespace kiv

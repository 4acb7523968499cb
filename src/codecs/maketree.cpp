// Huffman code-length construction.
//
// Algorithm.  The used symbols go into a binary min-heap by frequency (index 1 is the top).
// Two entries at a time leave the heap and are joined under a new internal node numbered n,
// n + 1, ...; the leaves are listed in the order they leave.  The depths of the leaves are then
// counted per level (depth 16 also takes every deeper leaf); if that overfills the 16-bit code
// space, leaves are moved down from the deepest non-empty level above 16 until the counts form
// a complete code again.  Lengths are handed out by the leaf list alone: the first leaves to
// leave the heap get the longest codes.  Canonical codes follow from the counts: shorter codes
// first, equal lengths in symbol order, each left-aligned in 16 bits.
//
// Frequencies are 16-bit and wrap; the block encoder keeps a block below 65536 symbols.

#include "codecs/maketree.h"

#include <cassert>

namespace kiv {

int TreeMaker::make_tree(int n, std::uint16_t* freq, std::uint8_t* len, std::uint16_t* code) {
    assert(n >= 1 && n <= NC);
    n_ = n;
    freq_ = freq;
    len_ = len;
    heapsize_ = 0;
    heap_[1] = 0;
    for (int i = 0; i < n; ++i) {
        len[i] = 0;
        if (freq[i]) heap_[++heapsize_] = static_cast<std::int16_t>(i);
    }
    if (heapsize_ < 2) {
        code[heap_[1]] = 0;
        return heap_[1];
    }
    for (int i = heapsize_ / 2; i >= 1; --i) downheap(i);

    int avail = n;
    int k = 0;
    sort_ = code;
    do {
        const int i = heap_[1];
        if (i < n) *sort_++ = static_cast<std::uint16_t>(i);
        heap_[1] = heap_[heapsize_--];
        downheap(1);
        const int j = heap_[1];
        if (j < n) *sort_++ = static_cast<std::uint16_t>(j);
        k = avail++;
        freq[k] = static_cast<std::uint16_t>(freq[i] + freq[j]);
        heap_[1] = static_cast<std::int16_t>(k);
        downheap(1);
        left[k] = static_cast<std::uint16_t>(i);
        right[k] = static_cast<std::uint16_t>(j);
    } while (heapsize_ > 1);

    sort_ = code;
    make_len(k);
    make_code(n, len, code);
    return k;
}

// Sinks heap_[i] to its place; on equal frequencies the left child is taken, and an entry does
// not sink below a child of equal frequency.
void TreeMaker::downheap(int i) {
    const int k = heap_[i];
    int j;
    while ((j = 2 * i) <= heapsize_) {
        if (j < heapsize_ && freq_[heap_[j]] > freq_[heap_[j + 1]]) ++j;
        if (freq_[k] <= freq_[heap_[j]]) break;
        heap_[i] = heap_[j];
        i = j;
    }
    heap_[i] = static_cast<std::int16_t>(k);
}

void TreeMaker::count_len(int i) {
    if (i < n_) {
        ++len_cnt_[depth_ < 16 ? depth_ : 16];
    } else {
        ++depth_;
        count_len(left[i]);
        count_len(right[i]);
        --depth_;
    }
}

// Post: len_cnt_ describes a complete code with no length above 16 and as many leaves as the
// tree; the leaves of the list get their lengths, longest first.
void TreeMaker::make_len(int root) {
    for (auto& c : len_cnt_) c = 0;
    depth_ = 0;
    count_len(root);

    unsigned cum = 0;
    for (int i = 16; i > 0; --i) cum += static_cast<unsigned>(len_cnt_[i]) << (16 - i);
    cum &= 0xFFFF;
    if (cum != 0) {
        ++clamps;
        if (notes) notes->put(text_bytes("17"));
        len_cnt_[16] = static_cast<std::uint16_t>(len_cnt_[16] - cum);
        for (; cum != 0; --cum) {
            int i = 15;
            while (i > 0 && len_cnt_[i] == 0) --i;
            if (i == 0) break;  // cannot happen for a real tree; stops a damaged count safely
            --len_cnt_[i];
            len_cnt_[i + 1] = static_cast<std::uint16_t>(len_cnt_[i + 1] + 2);
        }
    }
    for (int i = 16; i > 0; --i)
        for (int k = len_cnt_[i]; k > 0; --k) len_[*sort_++] = static_cast<std::uint8_t>(i);
}

void TreeMaker::make_code(int n, const std::uint8_t* len, std::uint16_t* code) {
    std::uint16_t start[18];
    start[1] = 0;
    for (int i = 1; i <= 16; ++i)
        start[i + 1] = static_cast<std::uint16_t>(start[i] + (len_cnt_[i] << (16 - i)));
    for (int s = 0; s < n; ++s) {
        const int l = len[s];
        if (l == 0) continue;
        code[s] = start[l];
        start[l] = static_cast<std::uint16_t>(start[l] + (1u << (16 - l)));
    }
}

}  // namespace kiv

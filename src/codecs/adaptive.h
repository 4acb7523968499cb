// The adaptive Huffman trees of "-kv1-" and "-kv2-": one node store holding the character tree
// (root 0) and the position tree (root 628, "-kv2-" only), kept in order by the updates that
// encoder and decoder make alike after every symbol.
#pragma once

#include <cassert>
#include <cstdint>

namespace kiv {

class AdaptiveHuffman {
public:
    static constexpr int N_CHAR = 314;                 // character symbols of "-kv1-", the larger set
    static constexpr int TREESIZE_C = 2 * N_CHAR;      // 628: the character tree's share of the store
    static constexpr int ROOT_C = 0;
    static constexpr int ROOT_P = TREESIZE_C;          // 628
    static constexpr int MAX_POSITION_CODES = 128;     // an 8192-byte window in steps of 64
    static constexpr int TREESIZE = TREESIZE_C + 2 * MAX_POSITION_CODES;  // 884: nodes 0..883
    static constexpr int S_NODE_SIZE = 444;            // symbols, then position code p at 314 + p
    static constexpr int N1_NONE = 512;                // n1 when no symbol is escaped
    static constexpr std::uint32_t NO_MORE = 0xFFFFFFFFu;  // nextcount once the tree is full

    // Character tree over n_max symbols (314 or 286) for matches up to maxmatch.
    void start_c_dyn(int n_max_, unsigned maxmatch);
    // Position tree, a single leaf for position code 0, for a window of 2^dicbit bytes.
    void start_p_dyn(unsigned dicbit);

    // Counts symbol c (below n_max; an escaped symbol is counted as n1).
    void update_c(unsigned c) {
        assert(c < static_cast<unsigned>(n_max));
        if (freq[ROOT_C] == 0x8000) reconst(ROOT_C, 2 * n_max - 1);
        ++freq[ROOT_C];
        int q = s_node[c];
        do q = swap_inc(q);
        while (q != ROOT_C);
    }
    // Counts position code p (a leaf of the position tree).
    void update_p(unsigned p);
    // Adds the leaf of position code p below the tree's last node, and counts it.
    void make_new_node(unsigned p);
    // Grows the position tree for `count` bytes produced so far (before a position is coded).
    void grow_p(std::uint64_t count) {
        while (nextcount != NO_MORE && count > nextcount) {
            make_new_node(nextcount / 64);
            nextcount += 64;
            if (nextcount >= nn) nextcount = NO_MORE;
        }
    }

    // Raises node p (not a root) by one, first moving it to the top of its block; returns the
    // node to raise next.
    int swap_inc(int p);
    // Halves the leaves of the tree over nodes first..end - 1 and builds it afresh.
    void reconst(int first, int end);

    // The last node of the tree that holds node p.
    int last_node(int p) const { return p < ROOT_P ? 2 * n_max - 2 : most_p; }

    std::int16_t child[TREESIZE] = {};   // first child (even; the second is one less), or ~symbol
    std::int16_t parent[TREESIZE] = {};
    std::uint16_t freq[TREESIZE] = {};
    std::int16_t block[TREESIZE] = {};
    std::int16_t edge[TREESIZE] = {};    // by block number: the block's lowest node (its leader)
    std::int16_t stock[TREESIZE] = {};   // block numbers; 0..avail - 1 are taken
    std::int16_t s_node[S_NODE_SIZE] = {};
    std::int32_t avail = 0;
    int n_max = N_CHAR;
    int n1 = N1_NONE;
    int most_p = ROOT_P;
    std::uint16_t total_p = 0;
    std::uint32_t nextcount = NO_MORE;
    std::uint32_t nn = 0;
};

inline int AdaptiveHuffman::swap_inc(int p) {
    const int b = block[p];
    const int q = edge[b];
    if (q != p) {
        const int r = child[p], s = child[q];
        child[p] = static_cast<std::int16_t>(s);
        child[q] = static_cast<std::int16_t>(r);
        const auto relink = [this](int v, int at) {
            if (v >= 0)
                parent[v] = parent[v - 1] = static_cast<std::int16_t>(at);
            else
                s_node[~v] = static_cast<std::int16_t>(at);
        };
        relink(r, q);
        relink(s, p);
        p = q;
    } else if (p >= last_node(p) || block[p + 1] != b) {
        // p is alone in its block: it keeps the block, or joins the one in front of it.
        ++freq[p];
        if (freq[p - 1] == freq[p]) {
            stock[--avail] = static_cast<std::int16_t>(b);
            block[p] = block[p - 1];
        }
        return parent[p];
    }
    ++edge[b];  // p leaves the top of its block
    ++freq[p];
    if (freq[p - 1] == freq[p]) {
        block[p] = block[p - 1];
    } else {
        block[p] = stock[avail++];
        edge[block[p]] = static_cast<std::int16_t>(p);
    }
    return parent[p];
}

}  // namespace kiv

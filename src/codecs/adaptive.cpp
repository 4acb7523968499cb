// The adaptive Huffman trees of "-kv1-" and "-kv2-".
//
// Algorithm.  Encoder and decoder start each member from the same tree and, after every
// symbol, add one to the weight of its leaf and of each node above it, so the code follows the
// symbol counts without a table ever being sent.  All nodes live in one store: the character
// tree in nodes 0 .. 2 * n_max - 2 (root 0), the position tree of "-kv2-" from node 628 (its
// root) to most_p.  A node's `child` is its first child (even; the second child is one less)
// or, for a leaf, the complement of its symbol; the code bit of a node is the low bit of its
// number.  Within a tree, weights never rise with the node number, and each node is numbered
// after its parent.  Raising a node by one keeps that order if the node is first moved to the
// lowest-numbered node of equal weight: `swap_inc` exchanges the two subtrees and then raises
// the node now at that place.  When the character root reaches 32768 (the position tree
// counts its updates in total_p instead, its root held at 65535) the tree is rebuilt from its
// leaves with halved weights (`reconst`): the leaves are gathered in order, and the internal
// nodes are made from the two last unpaired nodes each, slotted in front of the leaves of
// equal weight.  The position tree of "-kv2-" starts as a single leaf for position code 0 and
// gains the leaf of the next code whenever the output passes another 64 bytes, until it covers
// the window (`make_new_node`): the last leaf splits into itself and the new one.
//
// Optimizations.  Nodes of equal weight form a block whose lowest node, its leader, is
// `edge[block[p]]`, so the node to exchange with is one lookup instead of a search; blocks are
// split and joined as weights change, their numbers drawn from and returned to `stock`.
#include "codecs/adaptive.h"

namespace kiv {

void AdaptiveHuffman::start_c_dyn(int n_max_, unsigned maxmatch) {
    assert(n_max_ >= 2 && n_max_ <= N_CHAR);
    n_max = n_max_;
    n1 = n_max >= static_cast<int>(maxmatch) + 254 ? N1_NONE : n_max - 1;
    // Every block number is in the pool, beyond the character tree's share too: the blocks in
    // use never outnumber the nodes in use, so stock[avail] stays inside the store.
    for (int i = 0; i < TREESIZE; ++i) {
        stock[i] = static_cast<std::int16_t>(i);
        block[i] = 0;
    }
    const int last = 2 * n_max - 2;
    for (int s = 0; s < n_max; ++s) {
        const int node = last - s;
        freq[node] = 1;
        child[node] = static_cast<std::int16_t>(~s);
        block[node] = 1;
        s_node[s] = static_cast<std::int16_t>(node);
    }
    avail = 2;
    edge[1] = static_cast<std::int16_t>(n_max - 1);
    for (int j = n_max - 2; j >= 0; --j) {
        const int i = 2 * j + 2;
        freq[j] = static_cast<std::uint16_t>(freq[i] + freq[i - 1]);
        child[j] = static_cast<std::int16_t>(i);
        parent[i] = parent[i - 1] = static_cast<std::int16_t>(j);
        if (freq[j] == freq[j + 1])
            block[j] = block[j + 1];
        else
            block[j] = stock[avail++];
        edge[block[j]] = static_cast<std::int16_t>(j);
    }
}

void AdaptiveHuffman::start_p_dyn(unsigned dicbit) {
    freq[ROOT_P] = 1;
    child[ROOT_P] = static_cast<std::int16_t>(~N_CHAR);
    s_node[N_CHAR] = ROOT_P;
    block[ROOT_P] = stock[avail];
    edge[block[ROOT_P]] = ROOT_P;
    ++avail;
    most_p = ROOT_P;
    total_p = 0;
    // The store holds leaves for 128 position codes: a larger window would still grow no further.
    nn = 1u << (dicbit < 13 ? dicbit : 13);
    nextcount = 64;
}

void AdaptiveHuffman::update_p(unsigned p) {
    // A one-leaf tree has nothing to rebuild (and cannot have counted 32768 positions: the
    // first 64 bytes hold at most 21 matches).
    if (total_p == 0x8000 && most_p != ROOT_P) {
        reconst(ROOT_P, most_p + 1);
        total_p = freq[ROOT_P];
        freq[ROOT_P] = 0xFFFF;
    }
    int q = s_node[N_CHAR + p];
    while (q != ROOT_P) q = swap_inc(q);
    ++total_p;
}

void AdaptiveHuffman::reconst(int first, int end) {
    assert(end - first >= 3);
    int j = first;
    for (int i = first; i < end; ++i) {
        if (child[i] < 0) {
            freq[j] = static_cast<std::uint16_t>((freq[i] + 1u) / 2);
            child[j] = child[i];
            ++j;
        }
        if (edge[block[i]] == i) stock[--avail] = block[i];
    }
    --j;
    int i = end - 1;
    int k = end - 2;
    while (i >= first) {
        while (i >= k) {
            freq[i] = freq[j];
            child[i] = child[j];
            --i;
            --j;
        }
        const unsigned f = freq[k] + freq[k + 1];
        int l = first;
        while (f < freq[l]) ++l;
        while (j >= l) {
            freq[i] = freq[j];
            child[i] = child[j];
            --i;
            --j;
        }
        freq[i] = static_cast<std::uint16_t>(f);
        child[i] = static_cast<std::int16_t>(k + 1);
        --i;
        k -= 2;
    }
    unsigned f = 0;
    int current = 0;
    for (i = first; i < end; ++i) {
        const int c = child[i];
        if (c < 0) {
            s_node[~c] = static_cast<std::int16_t>(i);
        } else {
            parent[c] = parent[c - 1] = static_cast<std::int16_t>(i);
        }
        if (freq[i] == f) {
            block[i] = static_cast<std::int16_t>(current);
        } else {
            current = stock[avail++];
            block[i] = static_cast<std::int16_t>(current);
            edge[current] = static_cast<std::int16_t>(i);
            f = freq[i];
        }
    }
}

void AdaptiveHuffman::make_new_node(unsigned p) {
    assert(p < MAX_POSITION_CODES && most_p + 2 < TREESIZE);
    const int q = most_p + 1;
    const int r = most_p + 2;
    child[q] = child[most_p];
    s_node[~child[q]] = static_cast<std::int16_t>(q);
    freq[q] = freq[most_p];
    block[q] = block[most_p];
    child[r] = static_cast<std::int16_t>(~(N_CHAR + static_cast<int>(p)));
    freq[r] = 0;
    child[most_p] = static_cast<std::int16_t>(r);
    parent[q] = parent[r] = static_cast<std::int16_t>(most_p);
    if (most_p == ROOT_P) {
        freq[ROOT_P] = 0xFFFF;
        ++edge[block[ROOT_P]];
    }
    block[r] = stock[avail];
    edge[block[r]] = static_cast<std::int16_t>(r);
    ++avail;
    most_p = r;
    s_node[N_CHAR + p] = static_cast<std::int16_t>(r);
    update_p(p);
}

}  // namespace kiv

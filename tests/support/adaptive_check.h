// Checks on kiv's adaptive trees for the tests: a leaf's code and the invariants of both trees.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "codecs/adaptive.h"

namespace kiv::test {

// The code of a leaf, root side first.
inline std::string code_of(const AdaptiveHuffman& t, int node, int root) {
    std::string s;
    for (int guard = 0; node != root && guard < AdaptiveHuffman::TREESIZE; ++guard, node = t.parent[node])
        s.insert(s.begin(), (node & 1) ? '1' : '0');
    return s;
}

// Every invariant of one tree (nodes first..last): children numbered after their parent and
// pointing back at it, weights the sums of the children and never rising with the node
// number, each leaf found by its symbol, and blocks that are exactly the runs of equal weight
// with edge naming each run's first node (the position root, held at 65535, excluded).
inline ::testing::AssertionResult tree_consistent(const AdaptiveHuffman& t, int first, int last, int symbol_base) {
    const int root = first;
    for (int i = first; i <= last; ++i) {
        const int c = t.child[i];
        if (c >= 0) {
            if (c <= i || c > last || c - 1 <= i)
                return ::testing::AssertionFailure() << "node " << i << " has child " << c;
            if (t.parent[c] != i || t.parent[c - 1] != i)
                return ::testing::AssertionFailure() << "children of " << i << " do not point back";
            if (i != AdaptiveHuffman::ROOT_P && t.freq[i] != t.freq[c] + t.freq[c - 1])
                return ::testing::AssertionFailure() << "weight of " << i << " is not its children's sum";
        } else if (t.s_node[~c] != i || ~c < symbol_base) {
            return ::testing::AssertionFailure() << "leaf " << i << " is not its symbol's node";
        }
        if (i > first && t.freq[i] > t.freq[i - 1])
            return ::testing::AssertionFailure() << "weight rises at node " << i;
        if (i == root) continue;
        const bool run_start = i == root + 1 || t.freq[i] != t.freq[i - 1];
        if (run_start != (t.edge[t.block[i]] == i))
            return ::testing::AssertionFailure() << "node " << i << " and the leader of its block disagree";
        if (!run_start && t.block[i] != t.block[i - 1])
            return ::testing::AssertionFailure() << "equal weights in two blocks at node " << i;
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult consistent(const AdaptiveHuffman& t) {
    auto r = tree_consistent(t, AdaptiveHuffman::ROOT_C, 2 * t.n_max - 2, 0);
    if (r && t.most_p > AdaptiveHuffman::ROOT_P) r = tree_consistent(t, AdaptiveHuffman::ROOT_P, t.most_p, AdaptiveHuffman::N_CHAR);
    if (r && (t.avail < 0 || t.avail > AdaptiveHuffman::TREESIZE)) r = ::testing::AssertionFailure() << "avail " << t.avail;
    return r;
}

}  // namespace kiv::test

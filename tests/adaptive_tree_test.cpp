// The adaptive trees themselves: their first codes, their order and bookkeeping after long,
// skewed runs of updates with rebuilds and growth, and agreement node for node with the plain
// model of tests/support/adaptive_reference.h.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "codecs/adaptive.h"
#include "support/adaptive_check.h"
#include "support/adaptive_reference.h"

namespace kiv {
namespace {

struct FirstCode {
    int n_max, symbol;
    const char* bits;
};

TEST(AdaptiveTree, FirstCodesOfBothMethods) {
    const FirstCode cases[] = {
        {314, 0, "110001100"}, {314, 115, nullptr}, {314, 116, nullptr}, {314, 255, "10001011"},
        {314, 256, "10001100"}, {314, 313, "11000101"},
        {286, 0, "111000100"}, {286, 284, "11100000"}, {286, 285, "11100001"},
    };
    auto t = std::make_unique<AdaptiveHuffman>();
    for (const FirstCode& c : cases) {
        t->start_c_dyn(c.n_max, c.n_max == 314 ? 60 : 256);
        const std::string code = test::code_of(*t, t->s_node[c.symbol], AdaptiveHuffman::ROOT_C);
        if (c.bits) {
            EXPECT_EQ(code, c.bits) << c.n_max << "/" << c.symbol;
        }
        EXPECT_TRUE(test::consistent(*t));
    }
    t->start_c_dyn(314, 60);
    EXPECT_EQ(t->n1, 512);  // no escape
    for (int s = 0; s < 314; ++s)
        EXPECT_EQ(test::code_of(*t, t->s_node[s], 0).size(), s < 116 ? 9u : 8u) << s;
    t->start_c_dyn(286, 256);
    EXPECT_EQ(t->n1, 285);
}

// Updates the trees of both kinds with skewed random symbols and checks them every so often;
// the plain model takes the same updates and must hold the same nodes.
TEST(AdaptiveTree, StaysOrderedThroughRebuildsAndGrowthAndMatchesThePlainModel) {
    for (int n_max : {314, 286}) {
        auto t = std::make_unique<AdaptiveHuffman>();
        test::RefTrees ref;
        t->start_c_dyn(n_max, n_max == 314 ? 60 : 256);
        ref.start_c(n_max, n_max == 314 ? 60 : 256);
        const bool positions = n_max == 286;
        if (positions) {
            t->start_p_dyn(13);
            ref.start_p(13);
        }
        std::mt19937 g(static_cast<unsigned>(n_max));
        std::geometric_distribution<int> skew(0.08);
        std::uint64_t count = 0;
        const int rounds = 150000;
        for (int i = 0; i < rounds; ++i) {
            // Phases: a spread, one symbol alone (long runs of equal codes), a steep skew.
            const int phase = i / 20000 % 3;
            const int c = phase == 0 ? static_cast<int>(g() % n_max) : phase == 1 ? 7 : std::min(skew(g), n_max - 1);
            t->update_c(static_cast<unsigned>(c));
            ref.update_c(c);
            if (positions) {
                count += 1 + g() % 5 + (i == 1000 ? 2000 : 0);  // in steps, and once a jump of many leaves
                t->grow_p(count);
                ref.grow(count);
                const int leaves = (t->most_p - AdaptiveHuffman::ROOT_P) / 2 + 1;
                const int p = phase == 2 ? std::min(skew(g), leaves - 1) : static_cast<int>(g() % leaves);
                t->update_p(static_cast<unsigned>(p));
                ref.update_p(p);
            }
            if (i % 997 == 0 || i == rounds - 1) {
                ASSERT_TRUE(test::consistent(*t)) << "after " << i << " updates, n_max " << n_max;
                for (int n = 0; n <= (positions ? t->most_p : 2 * n_max - 2); ++n) {
                    if (n > 2 * n_max - 2 && n < AdaptiveHuffman::ROOT_P) continue;
                    ASSERT_EQ(t->child[n], ref.child[n]) << "node " << n << " after " << i;
                    ASSERT_EQ(t->freq[n], ref.freq[n]) << "node " << n << " after " << i;
                }
            }
        }
        EXPECT_GE(ref.reconsts_c, 4) << n_max;
        if (positions) {
            EXPECT_EQ(t->most_p, 882);  // 128 leaves
            EXPECT_EQ(t->nextcount, AdaptiveHuffman::NO_MORE);
            EXPECT_GE(ref.reconsts_p, 4);
        }
    }
}

TEST(AdaptiveTree, PositionTreeGrowsOneLeafPer64BytesUpTo8192) {
    auto t = std::make_unique<AdaptiveHuffman>();
    t->start_c_dyn(286, 256);
    t->start_p_dyn(13);
    t->grow_p(64);  // not yet: the count must pass 64
    EXPECT_EQ(t->most_p, AdaptiveHuffman::ROOT_P);
    EXPECT_EQ(t->child[AdaptiveHuffman::ROOT_P], ~AdaptiveHuffman::N_CHAR);  // the root is the leaf of code 0
    t->grow_p(65);
    EXPECT_EQ(t->most_p, 630);
    EXPECT_EQ(t->freq[AdaptiveHuffman::ROOT_P], 0xFFFF);
    EXPECT_EQ(test::code_of(*t, t->s_node[AdaptiveHuffman::N_CHAR + 1], AdaptiveHuffman::ROOT_P).size(), 1u);
    EXPECT_TRUE(test::consistent(*t));
    t->grow_p(std::uint64_t{1} << 40);  // one jump past the window and beyond 32 bits
    EXPECT_EQ(t->most_p, 882);
    EXPECT_TRUE(test::consistent(*t));
    t->grow_p(~std::uint64_t{0});
    EXPECT_EQ(t->most_p, 882);
}

}  // namespace
}  // namespace kiv

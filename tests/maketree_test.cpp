#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/maketree.h"
#include "support/decode_streams.h"

namespace kiv {
namespace {

struct TreeCase {
    const char* label;
    std::vector<unsigned> freq;       // symbols 0..n-1
    int expect_result;                // root node, or the single symbol
    std::vector<unsigned> expect_len;
    std::vector<std::string> expect_code;  // per symbol, "" for unused
    bool expect_clamp;                // "17" on standard error
};

// The top len bits of a left-aligned code as 0/1 characters.
std::string code_bits(std::uint16_t code, unsigned len) {
    std::string s;
    for (unsigned i = 0; i < len; ++i) s += (code >> (15 - i)) & 1 ? '1' : '0';
    return s;
}

std::vector<unsigned> fibonacci(int count) {
    std::vector<unsigned> f = {1, 1};
    while (static_cast<int>(f.size()) < count) f.push_back(f[f.size() - 1] + f[f.size() - 2]);
    return f;
}

class MakeTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(MakeTree, LengthsCodesAndClampMessage) {
    const TreeCase& c = GetParam();
    const int n = static_cast<int>(c.freq.size());
    std::vector<std::uint16_t> freq(2 * n - 1, 0);
    for (int i = 0; i < n; ++i) freq[i] = static_cast<std::uint16_t>(c.freq[i]);
    std::vector<std::uint8_t> len(n, 0xEE);
    std::vector<std::uint16_t> code(n, 0xBEEF);
    TreeMaker tree;

    testing::internal::CaptureStderr();
    const int result = tree.make_tree(n, freq.data(), len.data(), code.data());
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, c.expect_result);
    EXPECT_EQ(err, c.expect_clamp ? "17" : "");
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(len[i], c.expect_len[i]) << "symbol " << i;
        if (!c.expect_code.empty() && len[i] != 0) {
            EXPECT_EQ(code_bits(code[i], len[i]), c.expect_code[i]) << "symbol " << i;
        }
    }
    if (result < n) {
        EXPECT_EQ(code[result], 0);
    } else {
        unsigned sum = 0;
        for (unsigned f : c.freq) sum += f;
        EXPECT_EQ(freq[result], sum & 0xFFFF);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeTree,
    ::testing::Values(
        TreeCase{"skewed", {1, 1, 2, 4}, 6, {3, 3, 2, 1}, {"110", "111", "10", "0"}, false},
        // Symbols 0 and 4 leave the heap first, so they get the long codes.
        TreeCase{"five_equal", {3, 3, 3, 3, 3}, 8, {3, 2, 2, 2, 3}, {"110", "00", "01", "10", "111"}, false},
        TreeCase{"two_used", {0, 0, 0, 9, 0, 0, 0, 2, 0, 0}, 10, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0},
                 {"", "", "", "0", "", "", "", "1", "", ""}, false},
        TreeCase{"one_used", {0, 0, 0, 0, 0, 7, 0}, 5, {0, 0, 0, 0, 0, 0, 0}, {}, false},
        TreeCase{"none_used", {0, 0, 0}, 0, {0, 0, 0}, {}, false},
        TreeCase{"fibonacci_clamped", fibonacci(20), 38,
                 {16, 16, 16, 16, 16, 16, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {}, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Kraft sum of the lengths is exactly 1 and canonical codes are prefix-free, for skewed and
// flat distributions over the full literal/length alphabet.
TEST(MakeTreeProperties, FullAlphabetGivesCompleteCanonicalCode) {
    const int n = NC;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::vector<std::uint16_t> freq(2 * n - 1, 0);
        unsigned x = seed * 2654435761u;
        for (int i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            freq[i] = static_cast<std::uint16_t>(seed % 2 ? (x >> 16) % 7 : ((x >> 16) % 3 == 0 ? 1u << (i % 12) : 0));
        }
        std::vector<std::uint8_t> len(n);
        std::vector<std::uint16_t> code(n);
        TreeMaker tree;
        testing::internal::CaptureStderr();
        const int root = tree.make_tree(n, freq.data(), len.data(), code.data());
        testing::internal::GetCapturedStderr();
        ASSERT_GE(root, n);
        std::uint64_t kraft = 0;
        for (int i = 0; i < n; ++i) {
            ASSERT_LE(len[i], 16);
            ASSERT_EQ(len[i] == 0, freq[i] == 0);
            if (len[i]) kraft += std::uint64_t{1} << (16 - len[i]);
        }
        EXPECT_EQ(kraft, 65536u);
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b) {
                if (!len[a] || !len[b]) continue;
                // Equal lengths ascend with the symbol and shorter codes come first, so a
                // lower symbol with a length not above the other's has the smaller code.
                if (len[a] <= len[b]) {
                    EXPECT_LT(code[a], code[b]);
                }
            }
    }
}

// The clamp's "17" goes where the tree is told (a worker records it for its turn), or nowhere;
// either way each clamped tree is counted.
TEST(MakeTree, ClampSaidWhereToldOrOnlyCounted) {
    const std::vector<unsigned> f = fibonacci(20);
    const auto build = [&](TreeMaker& tree) {
        std::vector<std::uint16_t> freq(2 * f.size() - 1, 0);
        for (std::size_t i = 0; i < f.size(); ++i) freq[i] = static_cast<std::uint16_t>(f[i]);
        std::vector<std::uint8_t> len(f.size());
        std::vector<std::uint16_t> code(f.size());
        tree.make_tree(static_cast<int>(f.size()), freq.data(), len.data(), code.data());
    };
    test::MemSink notes;
    TreeMaker told, silent;
    told.notes = &notes.sink;
    silent.notes = nullptr;
    testing::internal::CaptureStderr();
    build(told);
    build(told);
    build(silent);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(notes.str(), "1717");
    EXPECT_EQ(told.clamps, 2u);
    EXPECT_EQ(silent.clamps, 1u);
}

}  // namespace
}  // namespace kiv

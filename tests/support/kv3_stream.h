// A test-side writer of "-kv3-" streams, independent of kiv (which never writes the method):
// greedy matches (find_symbols), Huffman lengths from the block's own symbol frequencies, and
// the pieces of a block header for hand-built fixtures.  Every helper takes a bit sink with
// put(value, nbits), most significant bit first (TestBits, or MsbBits for benchmarks and seeds).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "support/block_streams.h"

namespace kiv::test::kv3 {

constexpr int NC = 286;  // literal/length symbols; 285 is the escape
constexpr int NP = 128;  // position codes
constexpr unsigned DICBIT = 13;

// The lengths of ready-made row 1, written out from its runs of equal lengths.
inline std::vector<int> row1_lengths() {
    std::vector<int> len(NP);
    const int runs[][3] = {{0, 0, 2}, {1, 2, 4}, {3, 5, 5}, {6, 12, 6}, {13, 30, 7}, {31, 77, 8}, {78, 127, 9}};
    for (const auto& r : runs)
        for (int i = r[0]; i <= r[1]; ++i) len[static_cast<std::size_t>(i)] = r[2];
    return len;
}

// Huffman code lengths of at most maxlen bits for the symbols of nonzero frequency (at least
// two of them): a complete code.  Too long a code halves the frequencies and tries again.
inline std::vector<int> huffman_lengths(std::vector<std::uint64_t> freq, int maxlen) {
    const std::size_t n = freq.size();
    for (;;) {
        using Item = std::pair<std::uint64_t, std::size_t>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
        std::vector<std::size_t> parent(n, SIZE_MAX);
        for (std::size_t s = 0; s < n; ++s)
            if (freq[s]) q.push({freq[s], s});
        while (q.size() > 1) {
            const Item a = q.top();
            q.pop();
            const Item b = q.top();
            q.pop();
            const std::size_t id = parent.size();
            parent.push_back(SIZE_MAX);
            parent[a.second] = parent[b.second] = id;
            q.push({a.first + b.first, id});
        }
        std::vector<int> len(n, 0);
        int longest = 0;
        for (std::size_t s = 0; s < n; ++s) {
            if (!freq[s]) continue;
            for (std::size_t v = s; parent[v] != SIZE_MAX; v = parent[v]) ++len[s];
            longest = std::max(longest, len[s]);
        }
        if (longest <= maxlen) return len;
        for (auto& f : freq) f = f ? (f + 1) / 2 : 0;
    }
}

// Literal/length lengths: per symbol a presence bit, then the length minus one in 4 bits.
template <class B>
void put_tree_c(B& b, const std::vector<int>& len) {
    for (int i = 0; i < NC; ++i) {
        const int l = len[static_cast<std::size_t>(i)];
        b.put(l ? 1 : 0, 1);
        if (l) b.put(static_cast<std::uint32_t>(l - 1), 4);
    }
}
// The single-value form: three lengths of 1, then the value in 9 bits.
template <class B>
void put_tree_c_single(B& b, unsigned v) {
    for (int i = 0; i < 3; ++i) b.put(0x10, 5);
    b.put(v, 9);
}
// Position lengths: 4 bits each.
template <class B>
void put_tree_p(B& b, const std::vector<int>& len) {
    for (int i = 0; i < NP; ++i) b.put(static_cast<std::uint32_t>(len[static_cast<std::size_t>(i)]), 4);
}
template <class B>
void put_tree_p_single(B& b, unsigned v) {
    b.put(0x111, 12);
    b.put(v, 9);
}

// Symbol c (0..509, as Sym holds it) in code `c` (null: the block's single value, no bits).
template <class B>
void put_symbol(B& b, const Code* code, unsigned c) {
    if (code) code->put(b, static_cast<int>(std::min(c, 285u)));
    if (c >= 285) b.put(c - 285, 8);
}
// Position pos in code `p` (null: the single position code, no bits), then its low 6 bits.
template <class B>
void put_position(B& b, const Code* p, unsigned pos) {
    if (p) p->put(b, static_cast<int>(pos >> 6));
    b.put(pos & 63, 6);
}

enum class Positions { sent, ready_made };

struct Options {
    Positions positions = Positions::sent;
    std::size_t block_symbols = 65535;  // 65536 writes a count of 0
};

// One block of syms[from, from + n).
template <class B>
void put_block(B& b, const std::vector<Sym>& syms, std::size_t from, std::size_t n, Positions positions) {
    std::vector<std::uint64_t> cf(NC), pf(NP);
    for (std::size_t k = from; k < from + n; ++k) {
        ++cf[std::min(syms[k].c, 285u)];
        if (syms[k].c >= 256) ++pf[syms[k].pos >> 6];
    }
    const auto used = [](const std::vector<std::uint64_t>& f) {
        return std::count_if(f.begin(), f.end(), [](std::uint64_t x) { return x != 0; });
    };
    b.put(static_cast<std::uint32_t>(n & 0xFFFF), 16);
    std::unique_ptr<Code> c, p;
    if (used(cf) == 1) {
        put_tree_c_single(b, static_cast<unsigned>(std::find_if(cf.begin(), cf.end(), [](auto x) { return x; }) - cf.begin()));
    } else {
        c = std::make_unique<Code>(huffman_lengths(cf, 16));
        put_tree_c(b, c->len);
    }
    if (positions == Positions::ready_made || used(pf) == 0) {
        b.put(0, 1);
        p = std::make_unique<Code>(row1_lengths());
    } else if (used(pf) == 1) {
        b.put(1, 1);
        put_tree_p_single(b, static_cast<unsigned>(std::find_if(pf.begin(), pf.end(), [](auto x) { return x; }) - pf.begin()));
    } else {
        b.put(1, 1);
        p = std::make_unique<Code>(huffman_lengths(pf, 15));
        put_tree_p(b, p->len);
    }
    for (std::size_t k = from; k < from + n; ++k) {
        put_symbol(b, c.get(), syms[k].c);
        if (syms[k].c >= 256) put_position(b, p.get(), syms[k].pos);
    }
}

template <class B = MsbBits>
std::string encode_symbols(const std::vector<Sym>& syms, const Options& o = {}) {
    B b;
    for (std::size_t at = 0; at < syms.size(); at += o.block_symbols)
        put_block(b, syms, at, std::min(o.block_symbols, syms.size() - at), o.positions);
    return b.bytes();
}

inline std::string encode(const std::string& data, const Options& o = {}) {
    return encode_symbols(find_symbols(data, DICBIT), o);
}

}  // namespace kiv::test::kv3

// A plain, slow model of the adaptive Huffman coder of "-kv1-" and "-kv2-", written from the
// description of the trees and sharing nothing with kiv's coder: no blocks or leaders are
// kept, the node to exchange with is found by walking down the run of equal weights, and every
// code is read off the parent links.  On top of it, test-side writers of whole "-kv1-" streams
// (from a symbol stream) and "-kv2-" streams (with a greedy matcher of their own, since kiv
// never writes "-kv2-").  Header-only, for tests, benchmarks and fuzz seeds alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/encode_support.h"

namespace kiv::test {

class RefTrees {
public:
    static constexpr int ROOT_C = 0, ROOT_P = 628, CHARS = 314;

    RefTrees() : child(884, 0), parent(884, 0), freq(884, 0), s_node(444, 0) {}

    void start_c(int n_max_, int maxmatch) {
        n_max = n_max_;
        n1 = n_max >= maxmatch + 254 ? 512 : n_max - 1;
        const int last = 2 * n_max - 2;
        for (int s = 0; s < n_max; ++s) {
            freq[last - s] = 1;
            child[last - s] = ~s;
            s_node[s] = last - s;
        }
        for (int j = n_max - 2; j >= 0; --j) {
            freq[j] = freq[2 * j + 2] + freq[2 * j + 1];
            child[j] = 2 * j + 2;
            parent[2 * j + 2] = parent[2 * j + 1] = j;
        }
    }
    void start_p(unsigned dicbit) {
        freq[ROOT_P] = 1;
        child[ROOT_P] = ~CHARS;
        s_node[CHARS] = ROOT_P;
        most_p = ROOT_P;
        total_p = 0;
        nn = 1u << dicbit;
        nextcount = 64;
    }

    // The code of a leaf as '0'/'1' characters, root side first.
    std::string code_of(int node, int root) const {
        std::string s;
        for (; node != root; node = parent[node]) s.insert(s.begin(), (node & 1) ? '1' : '0');
        return s;
    }
    std::string code_c(int c) const { return code_of(s_node[c], ROOT_C); }
    std::string code_p(int p) const { return code_of(s_node[CHARS + p], ROOT_P); }

    void update_c(int c) {
        if (freq[ROOT_C] == 32768) {
            reconst(ROOT_C, 2 * n_max - 1);
            ++reconsts_c;
        }
        ++freq[ROOT_C];
        for (int q = s_node[c]; q != ROOT_C;) q = raise(q);
    }
    void update_p(int p) {
        if (total_p == 32768) {
            reconst(ROOT_P, most_p + 1);
            ++reconsts_p;
            total_p = freq[ROOT_P];
            freq[ROOT_P] = 65535;
        }
        for (int q = s_node[CHARS + p]; q != ROOT_P;) q = raise(q);
        ++total_p;
    }
    // Before a position is coded, with count bytes produced so far.
    void grow(std::uint64_t count) {
        while (nextcount != 0xFFFFFFFFu && count > nextcount) {
            make_new_node(static_cast<int>(nextcount / 64));
            nextcount += 64;
            if (nextcount >= nn) nextcount = 0xFFFFFFFFu;
        }
    }

    std::vector<int> child, parent, freq, s_node;
    int n_max = 314, n1 = 512, most_p = ROOT_P, total_p = 0;
    std::uint32_t nextcount = 0xFFFFFFFFu, nn = 0;
    int reconsts_c = 0, reconsts_p = 0;

private:
    // Moves node p to the lowest node of its run of equal weights (never the root), raises it
    // and returns its parent.
    int raise(int p) {
        const int lowest = p < ROOT_P ? ROOT_C + 1 : ROOT_P + 1;
        int q = p;
        while (q - 1 >= lowest && freq[q - 1] == freq[p]) --q;
        if (q != p) {
            std::swap(child[p], child[q]);
            hang(p);
            hang(q);
        }
        ++freq[q];
        return parent[q];
    }
    // Points the children (or the symbol) of node n back at n.
    void hang(int n) {
        if (child[n] < 0)
            s_node[~child[n]] = n;
        else
            parent[child[n]] = parent[child[n] - 1] = n;
    }
    void reconst(int first, int end) {
        int j = first;
        for (int i = first; i < end; ++i)
            if (child[i] < 0) {
                freq[j] = (freq[i] + 1) / 2;
                child[j] = child[i];
                ++j;
            }
        --j;
        int i = end - 1, k = end - 2;
        while (i >= first) {
            for (; i >= k; --i, --j) freq[i] = freq[j], child[i] = child[j];
            const int f = freq[k] + freq[k + 1];
            int l = first;
            while (f < freq[l]) ++l;
            for (; j >= l; --i, --j) freq[i] = freq[j], child[i] = child[j];
            freq[i] = f;
            child[i] = k + 1;
            --i;
            k -= 2;
        }
        for (int n = first; n < end; ++n) hang(n);
    }
    void make_new_node(int p) {
        const int q = most_p + 1, r = most_p + 2;
        child[q] = child[most_p];
        freq[q] = freq[most_p];
        hang(q);
        child[r] = ~(CHARS + p);
        freq[r] = 0;
        child[most_p] = r;
        hang(most_p);
        hang(r);
        if (most_p == ROOT_P) freq[ROOT_P] = 65535;
        most_p = r;
        update_p(p);
    }
};

// An MSB-first bit sink fed with '0'/'1' strings and numbers; bytes() pads with zeros.
struct RefBits {
    std::string out;
    std::size_t count = 0;
    void bit(bool b) {
        if (count % 8 == 0) out.push_back('\0');
        if (b) out.back() = static_cast<char>(out.back() | (0x80 >> (count % 8)));
        ++count;
    }
    void code(const std::string& s) {
        for (char ch : s) bit(ch == '1');
    }
    void put(std::uint32_t v, unsigned n) {
        while (n-- > 0) bit((v >> n) & 1);
    }
    const std::string& bytes() const { return out; }
};

// The ready-made position code of "-kv1-" for position code p, from its table of lengths: code 0
// in 3 bits, 1-3 in 4, 4-11 in 5, 12-23 in 6, 24-47 in 7, 48-63 in 8; canonical, so each code is
// the one before plus one, shifted left by the growth in length.
inline std::string kv1_position_code(unsigned p) {
    const auto len = [](unsigned i) { return i < 1 ? 3u : i < 4 ? 4u : i < 12 ? 5u : i < 24 ? 6u : i < 48 ? 7u : 8u; };
    std::uint32_t code = 0;
    for (unsigned i = 1; i <= p; ++i) code = (code + 1) << (len(i) - len(i - 1));
    std::string s;
    for (unsigned b = len(p); b-- > 0;) s += (code >> b) & 1 ? '1' : '0';
    return s;
}

struct RefStats {
    std::size_t symbols = 0, matches = 0, escapes = 0;
    int reconsts_c = 0, reconsts_p = 0, most_p = 0;
    std::size_t deepest_code = 0;  // character code, in bits
};

// The "-kv1-" stream of a symbol stream (literals; matches as length + 253 with their position).
inline std::string ref_encode_kv1(const std::vector<Symbol>& symbols, RefStats* stats = nullptr) {
    RefTrees t;
    t.start_c(314, 60);
    RefBits out;
    RefStats st;
    for (const Symbol& s : symbols) {
        const std::string code = t.code_c(s.c);
        st.deepest_code = std::max(st.deepest_code, code.size());
        out.code(code);
        t.update_c(s.c);
        if (s.c >= 256) {
            out.code(kv1_position_code(s.p >> 6u));
            out.put(s.p & 63u, 6);
            ++st.matches;
        }
        ++st.symbols;
    }
    st.reconsts_c = t.reconsts_c;
    if (stats) *stats = st;
    return out.bytes();  // the last byte padded with zeros
}

// A "-kv2-" stream of data: greedy longest matches (3 to 256 bytes, at most 8192 back, within
// the data) found along 3-byte hash chains of at most `chain` candidates.
inline std::string ref_encode_kv2(const std::string& data, RefStats* stats = nullptr, int chain = 64) {
    RefTrees t;
    t.start_c(286, 256);
    t.start_p(13);
    RefBits out;
    RefStats st;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
    std::vector<long> head(1 << 16, -1), prev(data.size(), -1);
    const auto key = [&](std::size_t i) { return (byte(i) << 8 ^ byte(i + 1) << 4 ^ byte(i + 2)) & 0xFFFF; };
    const auto insert = [&](std::size_t i) {
        if (i + 2 >= data.size()) return;
        prev[i] = head[key(i)];
        head[key(i)] = static_cast<long>(i);
    };
    const auto put_char = [&](unsigned c) {
        const unsigned sent = c >= static_cast<unsigned>(t.n1) ? static_cast<unsigned>(t.n1) : c;
        const std::string code = t.code_c(static_cast<int>(sent));
        st.deepest_code = std::max(st.deepest_code, code.size());
        out.code(code);
        t.update_c(static_cast<int>(sent));
        if (c >= static_cast<unsigned>(t.n1)) {  // n1 itself too: 8 bits of 0 follow
            out.put(c - sent, 8);
            ++st.escapes;
        }
        ++st.symbols;
    };
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t best = 0, dist = 0;
        if (i + 2 < data.size()) {
            int steps = chain;
            for (long c = head[key(i)]; c >= 0 && steps-- > 0 && i - static_cast<std::size_t>(c) <= 8192; c = prev[c]) {
                std::size_t k = 0;
                while (k < 256 && i + k < data.size() && data[static_cast<std::size_t>(c) + k] == data[i + k]) ++k;
                if (k > best) best = k, dist = i - static_cast<std::size_t>(c);
            }
        }
        if (best < 3) {
            put_char(byte(i));
            insert(i++);
            continue;
        }
        put_char(static_cast<unsigned>(best + 253));
        t.grow(i);
        const unsigned p = static_cast<unsigned>(dist - 1);
        out.code(t.code_p(static_cast<int>(p >> 6)));
        t.update_p(static_cast<int>(p >> 6));
        out.put(p & 63, 6);
        ++st.matches;
        for (std::size_t k = 0; k < best; ++k) insert(i + k);
        i += best;
    }
    st.reconsts_c = t.reconsts_c;
    st.reconsts_p = t.reconsts_p;
    st.most_p = t.most_p;
    if (stats) *stats = st;
    return out.bytes();
}

}  // namespace kiv::test

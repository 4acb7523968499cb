// Test-side writers of "-lzs-" and "-lz5-" streams, independent of kiv's decoder: a greedy
// matcher over the ring as the streams number it, and the two formats' item writers.
// Header-only, so that the benchmarks and the seed writer can use it too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/block_streams.h"

namespace kiv::test {

struct LzsFormat {
    unsigned dicsiz;   // ring size
    unsigned F;        // the first output byte goes F bytes before the ring's end
    unsigned min_len;  // shortest and longest match
    unsigned max_len;
    bool lz5;          // initial ring: the "-lz5-" dictionary, else spaces
};
inline constexpr LzsFormat LZS_FORMAT{2048, 17, 2, 17, false};
inline constexpr LzsFormat LZ5_FORMAT{4096, 18, 3, 18, true};

// One item of the stream: a literal byte, or a match from a stream position.
struct LzsItem {
    bool match = false;
    unsigned value = 0;   // literal byte, or the match's stream position
    unsigned length = 1;  // match length
};

// The ring at a member's start, by stream position (stream position P is window position
// (P + F) mod dicsiz).  For "-lz5-", built from its table of window positions.
inline std::vector<std::uint8_t> lzs_initial_ring(const LzsFormat& f) {
    std::vector<std::uint8_t> window(f.dicsiz, ' ');
    if (f.lz5) {
        for (unsigned i = 0; i < 256; ++i)
            for (unsigned k = 0; k < 13; ++k) window[18 + 13 * i + k] = static_cast<std::uint8_t>(i);
        for (unsigned i = 0; i < 256; ++i) window[3346 + i] = static_cast<std::uint8_t>(i);
        for (unsigned i = 0; i < 256; ++i) window[3602 + i] = static_cast<std::uint8_t>(255 - i);
        for (unsigned i = 0; i < 128; ++i) window[3858 + i] = 0;
    }
    std::vector<std::uint8_t> ring(f.dicsiz);
    for (unsigned p = 0; p < f.dicsiz; ++p) ring[p] = window[(p + f.F) % f.dicsiz];
    return ring;
}

// What a parse holds, so that a test can require the cases it is meant to cover.
struct LzsStats {
    unsigned literals = 0;
    unsigned matches = 0;
    unsigned from_initial = 0;   // matches reading a ring byte no output has replaced yet
    unsigned wrap_source = 0;    // matches whose source crosses the window's end
    unsigned wrap_dest = 0;      // matches whose output crosses the window's end
    unsigned self_overlap = 0;   // matches reading bytes they write themselves
};

struct LzsParse {
    std::vector<LzsItem> items;
    LzsStats stats;
};

// Greedy parse: at each byte the longest match anywhere in the ring (the first found among
// equals), else a literal.  Candidates are kept in one list per ring byte value.
inline LzsParse lzs_parse(const std::string& text, const LzsFormat& f) {
    const unsigned n = f.dicsiz;
    std::vector<std::uint8_t> ring = lzs_initial_ring(f);
    std::vector<bool> written(n, false);
    std::vector<int> next(n, -1), prev(n, -1);
    std::array<int, 256> head;
    head.fill(-1);
    auto drop = [&](unsigned p) {
        if (prev[p] >= 0) next[static_cast<unsigned>(prev[p])] = next[p];
        else head[ring[p]] = next[p];
        if (next[p] >= 0) prev[static_cast<unsigned>(next[p])] = prev[p];
    };
    auto add = [&](unsigned p) {
        prev[p] = -1;
        next[p] = head[ring[p]];
        if (next[p] >= 0) prev[static_cast<unsigned>(next[p])] = static_cast<int>(p);
        head[ring[p]] = static_cast<int>(p);
    };
    for (unsigned p = n; p-- > 0;) add(p);

    LzsParse out;
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    unsigned r = n - f.F;  // where the next byte goes, as a stream position
    std::size_t i = 0;
    while (i < size) {
        const unsigned limit = static_cast<unsigned>(std::min<std::size_t>(f.max_len, size - i));
        unsigned best = 0, best_pos = 0;
        for (int c = head[data[i]]; c >= 0 && best < limit; c = next[static_cast<unsigned>(c)]) {
            const unsigned s = static_cast<unsigned>(c);
            unsigned k = 0;
            while (k < limit) {
                // Byte k of the source is one this match has already written, or the ring's.
                const unsigned d = (s + k + n - r) % n;
                const std::uint8_t b = d < k ? data[i + d] : ring[(s + k) % n];
                if (b != data[i + k]) break;
                ++k;
            }
            if (k > best) best = k, best_pos = s;
        }
        unsigned length = 1;
        if (best >= f.min_len) {
            length = best;
            out.items.push_back({true, best_pos, length});
            ++out.stats.matches;
            bool initial = false, overlap = false;
            for (unsigned k = 0; k < length; ++k) {
                const unsigned d = (best_pos + k + n - r) % n;
                if (d < k) overlap = true;
                else if (!written[(best_pos + k) % n]) initial = true;
            }
            out.stats.from_initial += initial;
            out.stats.self_overlap += overlap;
            out.stats.wrap_source += (best_pos + f.F) % n + length > n;
            out.stats.wrap_dest += i % n + length > n;
        } else {
            out.items.push_back({false, data[i], 1});
            ++out.stats.literals;
        }
        for (unsigned k = 0; k < length; ++k) {
            drop(r);
            ring[r] = data[i + k];
            written[r] = true;
            add(r);
            r = (r + 1) % n;
        }
        i += length;
    }
    return out;
}

// "-lzs-": 1 + 8 bits per literal, 0 + 11 bits position + 4 bits (length - 2) per match.
template <class Bits = MsbBits>
std::string write_lzs(const std::vector<LzsItem>& items) {
    Bits b;
    for (const LzsItem& it : items) {
        if (it.match) b.put(0, 1).put(it.value, 11).put(it.length - 2, 4);
        else b.put(1, 1).put(it.value, 8);
    }
    return b.bytes();
}

// "-lz5-": a flag byte per eight items (lowest bit first, 1 = literal), then the items: a
// literal byte, or a match as position low byte, then position bits 8-11 over length - 3.
inline std::string write_lz5(const std::vector<LzsItem>& items) {
    std::string s;
    for (std::size_t g = 0; g < items.size(); g += 8) {
        const std::size_t flag_at = s.size();
        s.push_back('\0');
        unsigned flag = 0;
        for (std::size_t k = 0; k < 8 && g + k < items.size(); ++k) {
            const LzsItem& it = items[g + k];
            if (it.match) {
                s.push_back(static_cast<char>(it.value & 0xFF));
                s.push_back(static_cast<char>(((it.value >> 4) & 0xF0) | (it.length - 3)));
            } else {
                flag |= 1u << k;
                s.push_back(static_cast<char>(it.value));
            }
        }
        s[flag_at] = static_cast<char>(flag);
    }
    return s;
}

inline std::string encode_lzs(const std::string& text, LzsStats* stats = nullptr) {
    const LzsParse p = lzs_parse(text, LZS_FORMAT);
    if (stats) *stats = p.stats;
    return write_lzs(p.items);
}

inline std::string encode_lz5(const std::string& text, LzsStats* stats = nullptr) {
    const LzsParse p = lzs_parse(text, LZ5_FORMAT);
    if (stats) *stats = p.stats;
    return write_lz5(p.items);
}

}  // namespace kiv::test

// Inputs shared by the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>

#include "stream/byte_io.h"

namespace kiv::bench {

// Output that goes nowhere.
class DroppingSink final : public ByteSink {
public:
    DroppingSink() : ByteSink(nullptr, "") {}  // never fails
    bool put(std::span<const std::uint8_t>) override { return true; }
};

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Text-like data: words with repeats at many distances, and some noise.
inline std::string sample_text(std::size_t size) {
    static const char* const words[] = {"the ", "archive ", "member ", "window ", "of ", "data\n",
                                        "block ", "code ", "length ", "position ", "table ", "and "};
    std::mt19937 rng(42);
    std::string s;
    while (s.size() < size) {
        s += words[rng() % 12];
        if (rng() % 16 == 0) s.push_back(static_cast<char>(rng()));
    }
    s.resize(size);
    return s;
}

inline std::string sample_random(std::size_t size) {
    std::mt19937 rng(43);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace kiv::bench

// The seed files of a fuzz target, for replaying them in the normal suite.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace kiv::test {

struct Seed {
    std::string name;
    std::string bytes;
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }
};

// Every file of fuzz/corpus/<target>/, in name order.
inline std::vector<Seed> fuzz_corpus(const std::string& target) {
    const std::filesystem::path dir = std::filesystem::path(KIV_SOURCE_DIR) / "fuzz" / "corpus" / target;
    std::vector<Seed> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        seeds.push_back({entry.path().filename().string(), read_file(entry.path().string())});
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return seeds;
}

}  // namespace kiv::test

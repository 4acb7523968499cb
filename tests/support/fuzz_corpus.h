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

// Every file of fuzz/<folder>/<target>/ (none when there is no such folder), in name order.
inline std::vector<Seed> fuzz_inputs(const std::string& folder, const std::string& target) {
    const std::filesystem::path dir = std::filesystem::path(KIV_SOURCE_DIR) / "fuzz" / folder / target;
    std::vector<Seed> seeds;
    if (!std::filesystem::is_directory(dir)) return seeds;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        seeds.push_back({entry.path().filename().string(), read_file(entry.path().string())});
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return seeds;
}

// The seeds a target starts from: sound inputs, named for what they hold.
inline std::vector<Seed> fuzz_corpus(const std::string& target) { return fuzz_inputs("corpus", target); }
// Inputs the fuzzer found that once went wrong: each must now run through without a fault.
inline std::vector<Seed> fuzz_regressions(const std::string& target) { return fuzz_inputs("regress", target); }

}  // namespace kiv::test

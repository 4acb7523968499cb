// The library fuzz entry: arbitrary bytes opened with kiv_reader_open_memory, every member's
// header walked and, while the members' sizes stay small, every member read.  A member read to
// its end must give exactly the bytes its header announces; anything else the library may say
// is an error code.  Shared by the libFuzzer target, its replay runner and the test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kiv.h"

namespace kiv::fuzz {

// As the archive target's limit: the decoders have targets of their own, and the time of an
// input grows with what it decodes.
constexpr std::uint64_t API_DECODE_LIMIT = std::uint64_t{16} << 10;

struct ApiWalk {
    int members = 0;
    int read = 0;    // members read to their end
    int status = 0;  // the reader's at its end
};

inline ApiWalk fuzz_api(const std::uint8_t* data, std::size_t size) {
    ApiWalk walk;
    kiv_reader* r = kiv_reader_open_memory(data, size);
    if (!r) {
        walk.status = -1;
        return walk;
    }
    std::uint64_t total = 0;
    while (const kiv_entry* e = kiv_reader_next(r)) {
        ++walk.members;
        if (e->original > API_DECODE_LIMIT - total) continue;  // walked only
        total += e->original;
        std::uint64_t count = 0;
        char buf[1000];  // not a power of two: reads end inside the member
        long long n;
        while ((n = kiv_reader_read(r, buf, sizeof buf)) > 0) count += static_cast<std::uint64_t>(n);
        if (n == 0) {
            ++walk.read;
            if (e->kind == KIV_FILE && count != e->original) std::abort();
        }
    }
    walk.status = kiv_reader_close(r);
    return walk;
}

}  // namespace kiv::fuzz

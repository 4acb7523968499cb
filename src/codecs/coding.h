// The coding job of one member, handed from the member drivers to the coders.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kiv {

struct CodingInterface {
    std::FILE* infile = nullptr;
    std::FILE* outfile = nullptr;
    std::int64_t original = 0;  // decoding: bytes to produce; encoding: in, file size; out, bytes read
    std::int64_t packed = 0;    // decoding: compressed size; encoding: out, bytes written
    int dicbit = 13;
    int method = 0;
    std::FILE* notes = stderr;  // encoding: where the coder's remarks go ("17": code lengths clamped)
};

}  // namespace kiv

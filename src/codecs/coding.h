// The coding job of one member, handed from the member drivers to the coders.
#pragma once

#include <cstdint>

#include "stream/byte_io.h"

namespace kiv {

struct CodingInterface {
    ByteSource* in = nullptr;
    ByteSink* out = nullptr;    // decoding: none writes nothing
    std::int64_t original = 0;  // decoding: bytes to produce; encoding: in, file size; out, bytes read
    std::int64_t packed = 0;    // decoding: compressed size; encoding: out, bytes written
    int dicbit = 13;
    int method = 0;
    // encoding: where the coder's remarks go ("17": code lengths clamped); none: not said.
    ByteSink* notes = &standard_error_sink();
};

}  // namespace kiv

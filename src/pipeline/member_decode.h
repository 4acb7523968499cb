// The member decoder driver.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kiv {

// Decodes one member whose data starts at the stream's position and returns its CRC-16.
// method is the member's method number (0..10).  When `taken` is given it receives the number
// of bytes read from `in` (so a caller on a pipe can read past the rest of the member).
std::uint16_t decode_kvzuf(std::FILE* in, std::FILE* out, std::int64_t original, std::int64_t packed,
                           const char* name, int method, std::int64_t* taken = nullptr);

}  // namespace kiv

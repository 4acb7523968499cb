// Finding where a block of the static-Huffman methods may start, from anywhere in a member's
// data: the format has no index, but a block header carries three codes that must all be
// complete, which random bits seldom are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codecs/block_format.h"

namespace kiv {

// Whether the bits from `bit` on (bit 7 of data[0] is bit 0; bits past `size` bytes read as 0)
// look like a block header: a code-length code of at most 19 entries that is complete (or a
// single symbol of its alphabet), literal/length and position codes likewise complete or single
// (counts within their alphabets, zero runs inside the literal/length alphabet), and not both
// single: such a block holds no bits of its own and was every false find seen.  A real header
// passes; the decoder then confirms a find by decoding its block and the header after it.
enum class HeaderCheck { fails, passes, empty };
// `empty`: it would pass, but both the literal/length and the position code are single.
HeaderCheck check_block_header(const std::uint8_t* data, std::size_t size, std::uint64_t bit, PositionCode code);
inline bool block_header_passes(const std::uint8_t* data, std::size_t size, std::uint64_t bit, PositionCode code) {
    return check_block_header(data, size, bit, code) == HeaderCheck::passes;
}

// The first bit in [from, to) at which block_header_passes holds; `to` when there is none.
std::uint64_t find_block_start(const std::uint8_t* data, std::size_t size, std::uint64_t from, std::uint64_t to,
                               PositionCode code);

}  // namespace kiv

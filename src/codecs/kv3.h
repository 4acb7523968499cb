// The ready-made position codes of "-kv1-" and "-kv3-".
//
// A match position (distance back minus one) travels as its position code, the value divided by
// 64, in a Huffman code, followed by the low 6 bits as plain bits.  "-kv1-" always uses row 0 of
// `fixed`; a "-kv3-" block either sends its own position code lengths or asks for row 1.  A row
// is its shortest code length followed by the position codes at which the length grows by one
// (a value listed twice grows it by two), up to the first 0; the codes are canonical, so the
// lengths alone determine them.
#pragma once

#include <cstdint>

namespace kiv {

constexpr int FIX_POSITION_CODES = 64;  // np of "-kv1-": 4096-byte window / 64
constexpr int KV3_POSITION_CODES = 128; // np of "-kv3-": 8192-byte window / 64
constexpr unsigned POSITION_LOW_BITS = 6;

// The two rows of ready-made position codes.
extern const std::int32_t fixed[2][16];

// Fills pt_len (and pt_code, when given: left-aligned 16-bit codes) for position codes 0 to
// np - 1 from row m of `fixed`.  np is at most the row's alphabet (64 for row 0, 128 for row 1).
void ready_made(int m, int np, std::uint8_t* pt_len, std::uint16_t* pt_code);

}  // namespace kiv

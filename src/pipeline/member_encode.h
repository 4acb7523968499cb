// The member encoder driver.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kiv {

// Compresses `size` bytes of `in` into `out` with the run's method; fills the five-byte
// method field and the two sizes; returns the data CRC-16.
std::uint16_t encode_kvzuf(std::FILE* in, std::FILE* out, std::int64_t size, std::int64_t* original_size,
                           std::int64_t* packed_size, const char* name, char method_tag[5]);

// Stores `size` bytes (converted in text mode) and returns their CRC-16; both sizes get the count.
std::uint16_t encode_stored_crc(std::FILE* in, std::FILE* out, std::int64_t size, std::int64_t* original_size,
                                std::int64_t* packed_size);

// Forgets the method kept for the run, so that the next encode_kvzuf chooses it afresh (for a
// second run in the same process, as tests make).
void reset_kept_method();

}  // namespace kiv

// copyfile: the block copier of the whole program.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stream/crcio.h"

namespace kiv {

// Modes: 0 plain; 1 CRC; 2 CRC over the bytes read, text conversion on writing; 3 CRC over the
// converted bytes, text conversion on reading.  The CRC is left in io.crc.  A short read ends
// the run with "file read error\n", a failed write with a fatal error naming writting_filename.
std::int64_t copyfile(std::FILE* src, std::FILE* dst, std::int64_t size, int mode, CrcIo& io);
// Mode 0.
std::int64_t copyfile(std::FILE* src, std::FILE* dst, std::int64_t size);

}  // namespace kiv

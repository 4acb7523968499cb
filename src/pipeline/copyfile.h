// copyfile: the block copier of the whole program.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stream/crcio.h"

namespace kiv {

// Modes: 0 plain; 1 CRC; 2 CRC over the bytes read, text conversion on writing; 3 CRC over the
// converted bytes, text conversion on reading.  The CRC is left in io.crc and the bytes read in
// io.bytes_in.  Modes 0 and 2 (archive data) end the run with "file read error\n" on a short
// read; modes 1 and 3 (a file being archived) end it naming the reading_name of io's run on a read
// error and stop early at the file's end.  A failed write ends it with a fatal error naming its
// writing_name.
std::int64_t copyfile(std::FILE* src, std::FILE* dst, std::int64_t size, int mode, CrcIo& io);
// Mode 0.
std::int64_t copyfile(RunContext& run, std::FILE* src, std::FILE* dst, std::int64_t size);

}  // namespace kiv

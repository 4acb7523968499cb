// copyfile: the block copier of the whole program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "stream/byte_io.h"
#include "stream/crcio.h"

namespace kiv {

// Modes: 0 plain; 1 CRC; 2 CRC over the bytes read, text conversion on writing; 3 CRC over the
// converted bytes, text conversion on reading.  The CRC is left in io.crc and the bytes read in
// io.bytes_in.  Modes 0 and 2 (archive data) end the run with "file read error\n" on a short
// read (after the source's name, if it has one); modes 1 and 3 (a file being archived) end it
// with the source's read error and stop early at the file's end.  A failed write ends it with
// the sink's write error.  No sink: nothing is written.
// What cannot be had (memory, the archive's bytes) ends run.
std::int64_t copyfile(RunContext& run, ByteSource& src, ByteSink* dst, std::int64_t size, int mode, CrcIo& io);
// Mode 0 between streams: a short read names run's reading_name, a failed write its writing_name.
// Both streams stand behind the copied bytes afterwards.
std::int64_t copyfile(RunContext& run, std::FILE* src, std::FILE* dst, std::int64_t size);
// Mode 0 from the bytes of src_fd at [at, at + size), read at that position (src_fd's own position
// and any stream over it stay where they are), to dst's position; dst stands behind them
// afterwards.  Between regular files the kernel copies them; otherwise large reads and writes.
// Failures as for the streams above.
void copy_file_part(RunContext& run, int src_fd, off_t at, std::FILE* dst, std::int64_t size);

}  // namespace kiv

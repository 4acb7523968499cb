// The road of a member's bytes between a file and a coder: the running CRC-16 (which also moves
// the progress line) and the text converter (LF <-> CR LF, and EUC <-> Shift-JIS under euc_mode).
// One CrcIo serves one member at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/run_context.h"
#include "stream/indicator.h"

namespace kiv {

// The run's text conversion: text_mode converts line ends, euc_mode Japanese text as well.
struct TextOptions {
    bool text_mode = false;
    bool euc_mode = false;
};

class CrcIo {
public:
    // No conversion, no progress line, writes what it is given; failures end `run`.
    explicit CrcIo(RunContext& run) : run_(&run) {}
    // verify_mode: compute the CRC but write nothing.  progress: the line to move (none: no line).
    CrcIo(RunContext& run, TextOptions text, bool verify_mode, Indicator* progress)
        : text_mode(text.text_mode), euc_mode(text.euc_mode), verify_mode(verify_mode), progress(progress),
          run_(&run) {}

    // The run whose names a failed read or write reports.
    RunContext& run() const { return *run_; }

    // Adds n to the progress count and runs the bytes through the register; returns it.
    std::uint16_t calccrc(const std::uint8_t* p, std::size_t n);
    // Up to n bytes (converted in text mode); a short count means the end of the file.  A read
    // error ends the run naming its reading_name (file_read_failed).
    std::size_t fread_crc(std::uint8_t* buf, std::size_t n, std::FILE* fp);
    // CRC first, then (unless verifying or fp is none) the bytes, converted in text mode.
    // A failed write ends the run with a fatal error naming its writing_name and the reason.
    void fwrite_crc(const std::uint8_t* buf, std::size_t n, std::FILE* fp);

    void init_code_cache() { putc_euc_cache = getc_euc_cache = -1; }
    // Converted bytes, at most n; fewer only at the end of the file.  A read error is fatal.
    std::size_t fread_txt(std::uint8_t* buf, std::size_t n, std::FILE* fp);
    int fwrite_txt(const std::uint8_t* buf, std::size_t n, std::FILE* fp);
    void putc_euc(int c, std::FILE* fp);

    std::uint16_t crc = 0;
    // Bytes taken from the file by the reading side, before conversion: what the caller compares
    // with the size it saw, to notice a file that changed while it was read.
    std::int64_t bytes_in = 0;
    // The reading side met the end of its file: it reads no further (a file read on after a
    // short count would give the coder bytes behind a gap).
    bool input_ended = false;
    int putc_euc_cache = -1;
    int getc_euc_cache = -1;
    // When set, raised by one for every CR the input side inserts (the bit writer's ceiling).
    std::uint32_t* origsize = nullptr;
    bool text_mode = false;
    bool euc_mode = false;
    bool verify_mode = false;
    Indicator* progress = nullptr;

private:
    RunContext* run_;
};

// A read of the file being read (a file being archived, or the archive under the bit reader)
// failed: ends the run with "<reading_name>: <reason>" (read_failed).
[[noreturn]] void file_read_failed(RunContext& run);

}  // namespace kiv

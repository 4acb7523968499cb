// The road of a member's bytes between a source or sink and a coder: the running CRC-16 (which also moves
// the progress line) and the text converter (LF <-> CR LF, and EUC <-> Shift-JIS under euc_mode).
// One CrcIo serves one member at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/byte_io.h"
#include "stream/indicator.h"

namespace kiv {

// The run's text conversion: text_mode converts line ends, euc_mode Japanese text as well.
struct TextOptions {
    bool text_mode = false;
    bool euc_mode = false;
};

class CrcIo {
public:
    // No conversion, no progress line, writes what it is given.
    CrcIo() = default;
    // verify_mode: compute the CRC but write nothing.  progress: the line to move (none: no line).
    CrcIo(TextOptions text, bool verify_mode, Indicator* progress)
        : text_mode(text.text_mode), euc_mode(text.euc_mode), verify_mode(verify_mode), progress(progress) {}

    // Adds n to the progress count and runs the bytes through the register; returns it.
    std::uint16_t calccrc(const std::uint8_t* p, std::size_t n);
    // Up to n bytes (converted in text mode); a short count means the end of the input.  A read
    // error ends the run under the source's name.
    std::size_t fread_crc(std::uint8_t* buf, std::size_t n, ByteSource& in);
    // CRC first, then (unless verifying or out is none) the bytes, converted in text mode.
    // A failed write ends the run with a fatal error under the sink's name and the reason.
    void fwrite_crc(const std::uint8_t* buf, std::size_t n, ByteSink* out);
    // fwrite_crc without the CRC, for bytes whose CRC the caller combines into `crc` itself.
    void fwrite_counted(const std::uint8_t* buf, std::size_t n, ByteSink* out);

    void init_code_cache() { putc_euc_cache = getc_euc_cache = -1; }
    // Converted bytes, at most n; fewer only at the end of the input.  A read error is fatal.
    std::size_t fread_txt(std::uint8_t* buf, std::size_t n, ByteSource& in);
    // The bytes in local form; false when a write failed (errno its reason, or 0).
    bool fwrite_txt(const std::uint8_t* buf, std::size_t n, ByteSink& out);

    std::uint16_t crc = 0;
    // Bytes taken from the source by the reading side, before conversion: what the caller compares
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
    void count(std::size_t n);
    void write_out(const std::uint8_t* buf, std::size_t n, ByteSink* out);
    // Appends c's local form to `to` (at most two bytes), holding a Shift-JIS lead byte back.
    std::uint8_t* putc_euc(int c, std::uint8_t* to);
};

}  // namespace kiv

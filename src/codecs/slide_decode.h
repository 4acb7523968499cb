// The sliding-dictionary decoder: turns a method's symbol stream back into a member's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "stream/bitio.h"
#include "stream/crcio.h"

namespace kiv {

class SlideDecoder;

// The entropy decoder of a method family (made by its row's DecoderRow::make).
class DecoderSet {
public:
    virtual ~DecoderSet() = default;
    // Sets the coder up for a new member (bit reader, model, whatever heads the data).  Called
    // once, after the window has been filled with spaces; `slide` stays valid for the member
    // (some position decoders read its loc and count).
    virtual void decode_start(SlideDecoder& slide) = 0;
    // The next symbol: 0..255 a literal, 256 and above a match length code.
    virtual std::uint16_t decode_c() = 0;
    // The position value (distance back - 1) of the match just announced.
    virtual std::uint16_t decode_p() = 0;

    // Tables of the member that could not be built, each one to be reported as "Bad table (5)"
    // by the decoder's user; decode() clears it before decode_start.
    int bad_tables = 0;
};

// The window and counters of the member being decoded.
//
// Layout of the buffer: [history: dicsiz][span: k windows of dicsiz][slack: COPY_SLACK], k as
// many as the buffer holds.  The window collects the bytes of the current dicsiz-byte stretch of
// output; the dicsiz bytes before it hold the previous stretch (the history's spaces at the
// start), so that every source of a match, at most dicsiz back, lies in one straight run and a
// copy never meets a wrap.  A match starting anywhere in the window may run, with its word-wide
// overrun, into the next window or the slack.  write_window() sends exactly the window, and the
// next window is the one after it; only when the span is used up do its last window (the new
// history) and the bytes beyond it move to the front, once every k windows.
class SlideDecoder {
public:
    // The longest match: an escaped symbol of "-kv2-" or "-kv3-" goes up to 285 + 255, a
    // length of 287 (the block methods stop at 509, 256 bytes).
    static constexpr std::uint32_t MAX_MATCH = 540 - 253;
    // A match starts below dicsiz, is at most MAX_MATCH long and may overrun by 15 bytes.
    static constexpr std::uint32_t COPY_SLACK = MAX_MATCH + 16;

    // `buffer` holds buffer_bytes >= 2 * 2^job.dicbit + COPY_SLACK bytes; `reader` serves this
    // member.
    SlideDecoder(const CodingInterface& job, CrcIo& io, std::uint8_t* buffer, std::size_t buffer_bytes,
                 BitReader& reader);

    // Runs the symbol loop with `coder`, whose static type lets decode_c/decode_p inline.
    template <class Coder>
    void decode_symbols(Coder& coder);
    // Writes what the window holds beyond the last full window.
    void finish();

    // For a coder's own hot loop (it keeps loc and count in locals and stores them back first):
    // the window (it moves on at every write_window()), a match copy from position value p, and
    // the write of a full window.
    std::uint8_t* text() { return window_; }
    // Where a hot loop that starts at the window's loc must stop: the window's end, or the
    // member's last byte, whichever comes first.
    std::uint8_t* stretch_end() {
        const std::uint64_t rest = origsize - count;
        return rest < dicsiz - loc ? text() + loc + rest : text() + dicsiz;
    }
    void put_match(std::uint32_t p, std::uint32_t length);
    // Requires loc >= dicsiz: writes the window, makes the next one current with the overflow
    // at its start (leaves loc < dicsiz).
    void write_window();

    // The distance back (1..dicsiz) of position value p; p may exceed the window ("-kv4-"), and
    // then wraps as in a ring of dicsiz bytes.
    std::uint32_t distance(std::uint32_t p) const { return (p & (dicsiz - 1)) + 1; }
    // Copies length (1..MAX_MATCH) bytes from distance (1..dicsiz) back to dst, front to back,
    // so that a distance below the length repeats the bytes just copied.  May write up to 15
    // bytes past dst + length: only bytes not yet produced, or the slack, are there.
    static void copy_match(std::uint8_t* dst, std::uint32_t distance, std::uint32_t length) {
        const std::uint8_t* src = dst - distance;
        std::uint8_t* const end = dst + length;
        if (distance >= 16) {
            do {  // a sixteen-byte move reads only bytes already final
                std::memcpy(dst, src, 16);
                dst += 16;
                src += 16;
            } while (dst < end);
        } else if (distance >= 8) {
            do {
                std::memcpy(dst, src, 8);
                dst += 8;
                src += 8;
            } while (dst < end);
        } else if (distance == 1) {
            const std::uint64_t v = 0x0101010101010101ull * *src;
            do {
                std::memcpy(dst, &v, 8);
                std::memcpy(dst + 8, &v, 8);
                dst += 16;
            } while (dst < end);
        } else {
            do *dst++ = *src++;
            while (dst < end);
        }
    }

    BitReader& reader;  // started by the coder's decode_start over `in` and compsize
    ByteSource* in;
    std::uint32_t compsize;
    std::uint32_t dicbit;
    std::uint32_t dicsiz;
    std::uint32_t loc = 0;    // where the next byte goes in the window
    std::uint64_t count = 0;  // bytes produced, each match counted whole
    std::uint64_t origsize;
    int method;

private:
    std::uint8_t* text_;
    std::uint8_t* window_;     // the current window, inside the span
    std::uint8_t* span_end_;   // the end of the span's last window
    ByteSink* out_;
    CrcIo& io_;
};

template <class Coder>
void SlideDecoder::decode_symbols(Coder& coder) {
    const unsigned offset = length_offset(method);
    std::uint8_t* text = this->text();
    while (count < origsize) {
        const unsigned c = coder.decode_c();
        if (c <= 255) {
            text[loc] = static_cast<std::uint8_t>(c);
            ++count;
            if (++loc == dicsiz) {
                write_window();
                text = this->text();
            }
        } else {
            const unsigned length = c - offset;
            // The position is read before the match is counted: "-kv2-" grows its position
            // tree by the bytes produced before the match.
            const std::uint16_t p = coder.decode_p();
            count += length;
            put_match(p, length);
            text = this->text();
        }
    }
}

struct DecodeResult {
    std::uint16_t crc;   // of the bytes produced, as io.crc holds it too
    std::int64_t taken;  // bytes read from the input (at most the compressed size)
    int bad_tables;      // tables of the member that could not be built (DecoderSet::bad_tables)
};

// The working memory of decoding: a window for the largest dictionary, the bit reader with its
// read chunk, and one coder (with its tables) per method.  Taken once and reused from member to
// member, since taking and clearing it anew for every member made archives of many small files
// slow; each member's start operation resets what it uses.  One workspace serves one decode at
// a time; decodes on other threads use workspaces of their own.
class DecoderWorkspace {
public:
    // Holds the largest window's history and one window; smaller windows get several, and move
    // their history once every few windows.
    static constexpr std::size_t WINDOW_BYTES = 2 * (std::size_t{1} << 16) + SlideDecoder::COPY_SLACK;

    // Throws std::bad_alloc when the memory cannot be had (the driver asks with nothrow and
    // reports it to its run).
    DecoderWorkspace();
    // Reports nothing: without the memory the workspace is not ready() for any method.
    explicit DecoderWorkspace(std::nothrow_t) noexcept;
    // Whether the buffers are there and the coder of `method` is made (made now if it can be).
    bool ready(int method) noexcept;
    // Whether the buffers are there.
    bool has_buffers() const noexcept { return text_ && reader_; }
    DecoderWorkspace(const DecoderWorkspace&) = delete;
    DecoderWorkspace& operator=(const DecoderWorkspace&) = delete;

private:
    friend DecodeResult decode(const CodingInterface& job, CrcIo& io, DecoderWorkspace& work);

    std::unique_ptr<std::uint8_t[]> text_;
    std::unique_ptr<BitReader> reader_;
    std::array<std::unique_ptr<DecoderSet>, methods.size()> coders_;  // by method number, made on first use
};

// Decodes the member described by `job` into job.out through io.fwrite_crc, in `work`.
// The method's row must have a decoder (methods[job.method].decoder).
DecodeResult decode(const CodingInterface& job, CrcIo& io, DecoderWorkspace& work);

}  // namespace kiv

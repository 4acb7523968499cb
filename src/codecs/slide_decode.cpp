// decode: the sliding-dictionary decoder shared by every compressing method.
//
// Algorithm.  The window `text` is a ring of dicsiz = 2^dicbit bytes, filled with spaces at the
// start so that a match reaching back before the member's first byte copies spaces.  A literal
// goes to text[loc]; a match of length j and position value p copies j bytes from
// (loc - p - 1) mod dicsiz, front to back, so that a distance shorter than the length repeats
// the bytes just written.  Whenever loc reaches dicsiz the whole window goes out through
// fwrite_crc and loc restarts at 0; the rest goes out at the end.  The loop stops on the byte
// count: a final match that carries it past the original size is still copied and written
// whole, and a damaged stream cannot make the loop run on.
//
// Optimizations.  The window follows a copy of the previous one (see SlideDecoder), so a
// match source never wraps; a match moves sixteen bytes per step where the distance is 8 or
// more, distance 1 is a byte broadcast, and only distances 2 to 7 go byte by byte.  The moves
// may overrun the match into bytes not yet produced; they are overwritten before being read or
// written out.  The symbol loop is a template instantiated per coder type, so the coder's
// calls inline.
#include "codecs/slide_decode.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>


namespace kiv {

namespace {

std::uint32_t clamp_u32(std::int64_t v) {
    return v < 0 ? 0 : v > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace

DecoderWorkspace::DecoderWorkspace() : DecoderWorkspace(std::nothrow) {
    if (!has_buffers()) throw std::bad_alloc();
}

DecoderWorkspace::DecoderWorkspace(std::nothrow_t) noexcept
    : text_(new (std::nothrow) std::uint8_t[WINDOW_BYTES]), reader_(new (std::nothrow) BitReader) {}

bool DecoderWorkspace::ready(int method) noexcept {
    if (!text_ || !reader_) return false;
    const DecoderRow& row = methods[static_cast<std::size_t>(method)].decoder;
    std::unique_ptr<DecoderSet>& coder = coders_[static_cast<std::size_t>(method)];
    if (coder || !row.make) return true;
    try {
        coder = row.make(*reader_);
    } catch (...) {  // the coder's tables could not be had
        return false;
    }
    return true;
}

SlideDecoder::SlideDecoder(const CodingInterface& job, CrcIo& io, std::uint8_t* buffer, std::size_t buffer_bytes,
                           BitReader& reader_)
    : reader(reader_),
      in(job.in),
      compsize(clamp_u32(job.packed)),
      dicbit(static_cast<std::uint32_t>(job.dicbit) & 0xFFFF),
      origsize(clamp_u32(job.original)),
      method(job.method),
      text_(buffer),
      out_(job.out),
      io_(io) {
    assert(dicbit >= 1 && dicbit <= 16);
    dicsiz = 1u << dicbit;
    assert(buffer_bytes >= 2 * std::size_t{dicsiz} + COPY_SLACK);
    window_ = text_ + dicsiz;
    span_end_ = window_ + (buffer_bytes - COPY_SLACK - dicsiz) / dicsiz * dicsiz;
    std::memset(text_, ' ', dicsiz);  // the history before the first byte
}

void SlideDecoder::write_window() {
    assert(loc >= dicsiz && loc < dicsiz + COPY_SLACK);
    do {  // more than once only for a window smaller than a match
        io_.fwrite_crc(window_, dicsiz, out_);
        window_ += dicsiz;
        loc -= dicsiz;
        if (window_ == span_end_) {  // the last window becomes the history, the overflow its successor
            std::memmove(text_, window_ - dicsiz, dicsiz + loc);
            window_ = text_ + dicsiz;
        }
    } while (loc >= dicsiz);
}

void SlideDecoder::finish() {
    if (loc) io_.fwrite_crc(text(), loc, out_);
    loc = 0;
}

void SlideDecoder::put_match(std::uint32_t p, std::uint32_t length) {
    assert(length >= 1 && length <= MAX_MATCH && loc < dicsiz);
    copy_match(text() + loc, distance(p), length);
    loc += length;
    if (loc >= dicsiz) write_window();
}

DecodeResult decode(const CodingInterface& job, CrcIo& io, DecoderWorkspace& work) {
    assert(job.method >= 0 && job.method < static_cast<int>(methods.size()));
    const DecoderRow& row = methods[static_cast<std::size_t>(job.method)].decoder;
    assert(row.make && row.run);
    if (!row.make) return {0, 0, 0};  // not built: the caller skips these methods; 0 fails the CRC check
    io.crc = 0;
    SlideDecoder slide(job, io, work.text_.get(), DecoderWorkspace::WINDOW_BYTES, *work.reader_);
    std::unique_ptr<DecoderSet>& coder = work.coders_[static_cast<std::size_t>(job.method)];
    if (!coder) coder = row.make(*work.reader_);
    coder->bad_tables = 0;
    coder->decode_start(slide);
    row.run(slide, *coder);
    slide.finish();
    return {io.crc, slide.reader.bytes_taken(), coder->bad_tables};
}

}  // namespace kiv

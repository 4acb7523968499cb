// Most-significant-bit-first bit reader and writer of the compressed member data.
//
// Reader.  The stream's next bits sit at the top of a 64-bit buffer; `avail` counts the valid
// bits there and is at least 32 after every call, so a coder may peek up to 32 bits without a
// check.  Bytes come from a chunk read from the source, never more than the member's compressed
// size (`compsize`), so the stream stands inside the member afterwards and an archive read from
// a pipe can be walked on.  While 8 bytes remain in the chunk a refill is one big-endian load
// (all of the chunk is the member's); near its end bytes are taken one by one, and past the
// compressed size the stream yields zero bits; a byte past the end of the input reads as 0xFF,
// and a failed read ends the run (the source's read error, under the source's name).
// bitbuf() is the classic 16-bit view.
//
// Writer.  Bits gather in a 64-bit accumulator.  A byte goes out only while compsize <
// origsize; the first byte beyond raises `unpackable` and is dropped, so a member's compressed
// data never exceeds its original size.  origsize is a plain field because the text converter
// raises it as it inserts CRs.  While the ceiling is at least WORD_MARGIN bytes away, completed
// bytes wait in the accumulator and leave four at a time once 32 bits are pending: at most five
// bytes are ever pending then, all of which fit below the ceiling, so none of them could have
// raised `unpackable`.  Near the ceiling every byte leaves the moment it completes, as the
// ceiling rule needs; flush() also hands out the bytes still pending.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stream/byte_io.h"

namespace kiv {

class BitReader {
public:
    // Bytes read from the source at a time (fewer near the member's end).
    static constexpr std::uint32_t CHUNK_SIZE = 65536;

    // init_getbits: start a member of `compsize` bytes read from `in` (none: the member reads as
    // if its input had ended).
    void init_getbits(ByteSource* in, std::uint32_t compsize);

    // The next 16 bits of the stream, the next bit in bit 15.
    std::uint16_t bitbuf() const { return static_cast<std::uint16_t>(buf_ >> 48); }
    // The next n bits (1 <= n <= 32) as a number.
    std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(buf_ >> (64 - n)); }

    // Consumes n bits (0 <= n <= 32).
    void fillbuf(unsigned n) {
        buf_ = n ? buf_ << n : buf_;
        avail_ -= n;
        if (avail_ < 32) refill();
    }
    // Returns the next n bits (0 <= n <= 16) and consumes them; getbits(0) is 0.
    std::uint16_t getbits(unsigned n) {
        if (n == 0) return 0;
        std::uint16_t v = static_cast<std::uint16_t>(buf_ >> (64 - n));
        fillbuf(n);
        return v;
    }

    // A coder's hot loop may take bytes straight from the chunk: begin_fast() hands out
    // the buffer and the chunk's unread span, refill_fast() appends whole bytes while at least 8
    // remain in that span (they are all the member's: a chunk never holds more), and end_fast()
    // takes the state back.  Between the two the bits below avail may hold the stream's next
    // bits; end_fast() clears them.  Where fewer than 8 bytes remain, end_fast(), top_up() and
    // begin_fast() again: the careful tail keeps the end-of-member behaviour.
    struct Cursor {
        std::uint64_t buf;
        unsigned avail;
        const std::uint8_t* next;
        const std::uint8_t* end;
    };
    Cursor begin_fast() const { return {buf_, avail_, chunk_ + chunk_pos_, chunk_ + chunk_len_}; }
    // Leaves at least 56 bits in c.avail; requires c.avail < 56 and c.end - c.next >= 8.
    static void refill_fast(Cursor& c) {
        c.buf |= load_be64(c.next) >> c.avail;
        c.next += (63 - c.avail) >> 3;
        c.avail |= 56;
    }
    void end_fast(const Cursor& c) {
        const auto used = static_cast<std::uint32_t>(c.next - (chunk_ + chunk_pos_));
        chunk_pos_ += used;
        compsize_ -= used;
        avail_ = c.avail;
        buf_ = c.avail ? c.buf & (~std::uint64_t{0} << (64 - c.avail)) : 0;  // avail may be 64
        if (avail_ < 32) refill();  // a hot loop may end below the 32 bits that every call leaves
    }
    // Refills to at least 56 bits (bytewise near the end of the chunk or member).
    void top_up() { refill(); }

    static std::uint64_t load_be64(const std::uint8_t* p) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        return v;
    }

    // Bytes of the member not yet taken from the source.
    std::uint32_t compsize() const { return compsize_; }
    // Bits taken from the source but not yet consumed.
    unsigned bits_held() const { return avail_; }
    // Bytes taken from the source so far (at most the compressed size).
    std::uint32_t bytes_taken() const { return taken_; }

private:
    void refill();
    std::uint8_t next_byte();

    std::uint64_t buf_ = 0;
    unsigned avail_ = 0;
    ByteSource* in_ = nullptr;
    std::uint32_t compsize_ = 0;  // bytes of the member still to take
    std::uint32_t taken_ = 0;
    bool at_eof_ = false;
    std::uint32_t chunk_pos_ = 0, chunk_len_ = 0;
    std::uint8_t chunk_[CHUNK_SIZE];
};

class BitWriter {
public:
    // init_putbits: start a member written to `out`; compsize = 0, unpackable = 0.
    void init_putbits(ByteSink* out, std::uint32_t origsize);

    // Writes the top n bits (0..16) of x, whose low 16 - n bits are zero.
    void putcode(unsigned n, std::uint16_t x) {
        if (n) put(n, static_cast<std::uint32_t>(x) >> (16 - n));
    }
    // Writes the low n bits (0..16) of x, most significant first.
    void putbits(unsigned n, std::uint32_t x) {
        if (n) put(n, x & ((1u << n) - 1));
    }

    // Hands every completed byte to the sink; a failed write is fatal (the sink's write error).
    void flush();

    // A coder's hot loop may keep the accumulator in locals: begin_run() hands it out with the
    // number of codes of at most max_bits bits each that may go through put_run() before
    // end_run() takes the state back.  That many stay below the ceiling by WORD_MARGIN and
    // inside the output buffer, so none of them could raise `unpackable`; 0 means the careful
    // putcode/putbits must be used (near the ceiling, or with the buffer about to be written).
    struct Run {
        std::uint64_t acc;
        unsigned nbits;  // below 32 between codes
        std::uint8_t* out;
    };
    std::uint32_t begin_run(Run& r, unsigned max_bits) const {
        r = {acc_, nbits_, const_cast<std::uint8_t*>(out_) + outpos_};
        if (drain_at_ != 32 || origsize - compsize < WORD_MARGIN) return 0;
        const std::uint32_t below_ceiling = origsize - compsize - WORD_MARGIN;
        const std::uint32_t room = below_ceiling < sizeof out_ - outpos_ ? below_ceiling : sizeof out_ - outpos_;
        const std::uint64_t bits = std::uint64_t{room} * 8;
        return bits > nbits_ ? static_cast<std::uint32_t>((bits - nbits_) / max_bits) : 0;
    }
    // Writes the low n bits (0..32) of bits, whose higher bits are zero.
    static void put_run(Run& r, unsigned n, std::uint32_t bits) {
        r.acc = (r.acc << n) | bits;
        r.nbits += n;
        if (r.nbits >= 32) {
            r.nbits -= 32;
            std::uint32_t word = static_cast<std::uint32_t>(r.acc >> r.nbits);
            if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
            std::memcpy(r.out, &word, 4);
            r.out += 4;
        }
    }
    void end_run(const Run& r) {
        const auto written = static_cast<std::uint32_t>(r.out - (out_ + outpos_));
        acc_ = r.acc;
        nbits_ = r.nbits;
        outpos_ += written;
        compsize += written;
    }

    // A writer into memory, without a ceiling (a block coded apart from its member).
    void init_memory(std::vector<std::uint8_t>& into);
    // After flush(): the bits put that do not yet make a byte, how many and their value.
    unsigned pending_count() const { return nbits_; }
    std::uint32_t pending_value() const { return static_cast<std::uint32_t>(acc_) & ((1u << nbits_) - 1); }
    // Puts n whole bytes, as n putbits(8, ...) would.
    void put_bytes(const std::uint8_t* p, std::size_t n);

    std::uint32_t compsize = 0;  // bytes emitted so far (completed bytes may still be pending)
    std::uint32_t origsize = 0;  // ceiling on the bytes that may be emitted (only ever raised)
    bool unpackable = false;

private:
    // Bytes below the ceiling that allow a four-byte store: it leaves room for the five bytes
    // that may be pending at the next one.
    static constexpr std::uint32_t WORD_MARGIN = 4 + 6;

    void put(unsigned n, std::uint32_t bits) {
        acc_ = (acc_ << n) | bits;
        nbits_ += n;
        if (nbits_ >= drain_at_) settle();
    }
    void settle() {
        const bool roomy = origsize - compsize >= WORD_MARGIN;  // compsize never passes origsize
        if (roomy && drain_at_ == 32 && outpos_ <= sizeof out_ - 4) {
            nbits_ -= 32;
            const std::uint32_t word = static_cast<std::uint32_t>(acc_ >> nbits_);
            out_[outpos_] = static_cast<std::uint8_t>(word >> 24);
            out_[outpos_ + 1] = static_cast<std::uint8_t>(word >> 16);
            out_[outpos_ + 2] = static_cast<std::uint8_t>(word >> 8);
            out_[outpos_ + 3] = static_cast<std::uint8_t>(word);
            outpos_ += 4;
            compsize += 4;
            return;
        }
        if (!roomy) drain_at_ = 8;  // from here on every byte as it completes
        drain();
    }
    void drain() {
        while (nbits_ >= 8) {
            nbits_ -= 8;
            emit(static_cast<std::uint8_t>(acc_ >> nbits_));
        }
    }
    void emit(std::uint8_t byte) {
        if (compsize < origsize) {
            if (outpos_ == sizeof out_) flush_out();
            out_[outpos_++] = byte;
            ++compsize;
        } else {
            unpackable = true;
        }
    }
    void flush_out();

    std::uint64_t acc_ = 0;
    unsigned nbits_ = 0;
    unsigned drain_at_ = 8;  // pending bits that make put() settle: 32 far from the ceiling, 8 near it
    ByteSink* sink_ = nullptr;
    std::vector<std::uint8_t>* memory_ = nullptr;
    std::uint32_t outpos_ = 0;
    std::uint8_t out_[8192];
};

}  // namespace kiv

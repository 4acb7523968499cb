#include "stream/bitio.h"

#include <algorithm>
#include <bit>
#include <cstring>


namespace kiv {

void BitReader::init_getbits(ByteSource* in, std::uint32_t compsize) {
    in_ = in;
    compsize_ = compsize;
    taken_ = 0;
    at_eof_ = false;
    chunk_pos_ = chunk_len_ = 0;
    buf_ = 0;
    avail_ = 0;
    refill();
}

std::uint8_t BitReader::next_byte() {
    if (compsize_ == 0) return 0;
    --compsize_;
    if (chunk_pos_ == chunk_len_) {
        chunk_pos_ = chunk_len_ = 0;
        if (!at_eof_ && in_) {
            // compsize_ + 1 bytes of the member remain, this one included.
            std::size_t want = compsize_ + 1u < sizeof chunk_ ? compsize_ + 1u : sizeof chunk_;
            // A failed read is no end of the input, and ends the run in there: decoding on would
            // turn the rest into damaged tables and a file that is not the member.
            chunk_len_ = static_cast<std::uint32_t>(in_->read({chunk_, want}));
            taken_ += chunk_len_;
            if (chunk_len_ < want) at_eof_ = true;
        }
        if (chunk_len_ == 0) return 0xFF;  // end of file: the stream's EOF value cut to 8 bits
    }
    return chunk_[chunk_pos_++];
}

void BitReader::refill() {
    // Wide path: eight bytes of the chunk in one big-endian load, of which the whole bytes that
    // fit below the valid bits are taken (bits below avail_ are always zero).
    if (chunk_len_ - chunk_pos_ >= 8) {
        const unsigned take = (64 - avail_) >> 3;
        if (take == 0) return;
        const unsigned bits = take * 8;
        std::uint64_t v = load_be64(chunk_ + chunk_pos_);
        if (bits < 64) v = (v >> (64 - bits)) << (64 - bits);
        buf_ |= v >> avail_;
        avail_ += bits;
        chunk_pos_ += take;
        compsize_ -= take;
        return;
    }
    while (avail_ <= 56) {
        buf_ |= static_cast<std::uint64_t>(next_byte()) << (56 - avail_);
        avail_ += 8;
    }
}

void BitWriter::init_putbits(ByteSink* out, std::uint32_t origsize_) {
    sink_ = out;
    memory_ = nullptr;
    origsize = origsize_;
    compsize = 0;
    unpackable = false;
    acc_ = 0;
    nbits_ = 0;
    drain_at_ = origsize >= WORD_MARGIN ? 32 : 8;
    outpos_ = 0;
}

void BitWriter::init_memory(std::vector<std::uint8_t>& into) {
    init_putbits(nullptr, 0xFFFFFFFFu);
    memory_ = &into;
}

void BitWriter::put_bytes(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    const auto word_at = [p](std::size_t at) {
        std::uint32_t word;
        std::memcpy(&word, p + at, 4);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
        return word;
    };
    // A word at a time: in runs where the writer vouches for the room, else through put(),
    // which stores it bytewise near the ceiling.
    while (n - i >= 4) {
        Run run;
        const std::size_t fit = begin_run(run, 32);
        if (fit == 0) {
            put(32, word_at(i));
            i += 4;
            continue;
        }
        const std::size_t stop = i + 4 * std::min(fit, (n - i) / 4);
        for (; i < stop; i += 4) put_run(run, 32, word_at(i));
        end_run(run);
    }
    for (; i < n; ++i) put(8, p[i]);
}

void BitWriter::flush() {
    drain();
    flush_out();
}

void BitWriter::flush_out() {
    if (outpos_ == 0) return;
    if (memory_) {
        memory_->insert(memory_->end(), out_, out_ + outpos_);
        outpos_ = 0;
        return;
    }
    sink_->write({out_, outpos_});
    outpos_ = 0;
}

}  // namespace kiv

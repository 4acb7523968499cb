// The decoders of the two older plain sliding-dictionary methods, "-lzs-" and "-lz5-" (their rows'
// lzs_decoder and lz5_decoder).  Neither has entropy coding: a literal is a byte, a match names
// an absolute position in a ring and a length.  Their streams number the ring so that the first
// output byte goes F bytes before its end (F = 17 for "-lzs-", 18 for "-lz5-"): stream position
// P is window position (P + F) mod dicsiz.
#pragma once

#include <cstdint>

#include "codecs/slide_decode.h"
#include "stream/bitio.h"

namespace kiv {

// "-lzs-": a bit stream.  1 + 8 bits: a literal; 0 + 11 bits position + 4 bits (length - 2).
class LzsDecoder final : public DecoderSet {
public:
    static constexpr std::uint32_t DICSIZ = 2048;
    static constexpr std::uint32_t F = 17;

    explicit LzsDecoder(BitReader& reader) : br(reader) {}

    void decode_start_lzs(SlideDecoder& slide);
    // Past the packed size the reader gives zero bits: 2-byte matches up to the byte count.
    std::uint16_t decode_c_lzs() {
        // One peek holds a whole item: a literal's 9 bits or a match's 16.
        const std::uint32_t bits = br.peek(16);
        if (bits & 0x8000u) {
            br.fillbuf(9);
            return static_cast<std::uint16_t>((bits >> 7) & 0xFF);
        }
        br.fillbuf(16);
        matchpos = (bits >> 4) & (DICSIZ - 1);  // 11 bits: the source is inside the ring
        return static_cast<std::uint16_t>(256 + (bits & 0x0F));
    }
    // (loc - matchpos - 18) mod 2048: the copy then starts at window position matchpos + 17.
    std::uint16_t decode_p_lzs() const {
        return static_cast<std::uint16_t>((slide_->loc - matchpos - (F + 1)) & (DICSIZ - 1));
    }

    void decode_start(SlideDecoder& slide) override { decode_start_lzs(slide); }
    std::uint16_t decode_c() override { return decode_c_lzs(); }
    std::uint16_t decode_p() override { return decode_p_lzs(); }

    // The whole member: the bytes of SlideDecoder::decode_symbols with this coder.
    void decode_member(SlideDecoder& slide);

    BitReader& br;
    std::uint32_t matchpos = 0;  // stream position of the match just announced (11 bits)

private:
    SlideDecoder* slide_ = nullptr;  // the member being decoded, for its loc
};

// "-lz5-": a byte stream.  A flag byte governs the eight items after it, lowest bit first: a set
// bit is a literal byte, a clear one a match of two bytes c, d: position c + (d & 0xF0) * 16,
// length (d & 0x0F) + 3.
class Lz5Decoder final : public DecoderSet {
public:
    static constexpr std::uint32_t DICSIZ = 4096;
    static constexpr std::uint32_t F = 18;

    explicit Lz5Decoder(BitReader& reader) : br(reader) {}

    // flagcnt = 0 and the initial dictionary laid where the first stretch's matches read it.
    void decode_start_lz5(SlideDecoder& slide);
    std::uint16_t decode_c_lz5() {
        if (flagcnt == 0) {
            flagcnt = 8;
            flag = next_byte();
        }
        --flagcnt;
        std::uint32_t c = next_byte();
        if ((flag & 1) == 0) {
            const std::uint32_t d = next_byte();
            matchpos = c + ((d & 0xF0) << 4);  // 12 bits: the source is inside the ring
            c = 256 + (d & 0x0F);
        }
        flag >>= 1;
        return static_cast<std::uint16_t>(c);
    }
    // (loc - matchpos - 19) mod 4096: the copy then starts at window position matchpos + 18.
    std::uint16_t decode_p_lz5() const {
        return static_cast<std::uint16_t>((slide_->loc - matchpos - (F + 1)) & (DICSIZ - 1));
    }

    void decode_start(SlideDecoder& slide) override { decode_start_lz5(slide); }
    std::uint16_t decode_c() override { return decode_c_lz5(); }
    std::uint16_t decode_p() override { return decode_p_lz5(); }

    // The whole member: the bytes of SlideDecoder::decode_symbols with this coder.
    void decode_member(SlideDecoder& slide);

    BitReader& br;
    std::uint32_t matchpos = 0;  // stream position of the match just announced (12 bits)
    std::uint32_t flag = 0;      // the current flag byte, its next bit lowest
    std::uint32_t flagcnt = 0;   // bits of flag not yet used (0..8)

private:
    // Through the bit reader: never past the packed size; a cut-short member reads 0 there (0xFF
    // past the file's end) and runs on to its byte count, failing its CRC check.
    std::uint32_t next_byte() { return br.getbits(8); }

    SlideDecoder* slide_ = nullptr;  // the member being decoded, for its loc
};

}  // namespace kiv

// The "-lzs-" and "-lz5-" decoders.
//
// Algorithm.  Both methods code a sliding window of literals and matches without entropy coding.
// A match gives the absolute ring position of its source as the stream numbers the ring: the
// first output byte goes F bytes before the ring's end, so stream position P is window position
// (P + F) mod dicsiz.  decode_c reads one item and keeps the match's position in matchpos;
// decode_p turns it into the distance form of the sliding-dictionary decoder, (loc - matchpos -
// F - 1) mod dicsiz, so that the copy starts at window position matchpos + F.
//
// "-lzs-" (2048-byte ring, F = 17) is a bit stream: a 1 bit and 8 bits of literal, or a 0 bit,
// 11 bits of position and 4 bits of length - 2.  Its ring starts as spaces.
//
// "-lz5-" (4096-byte ring, F = 18) is a byte stream: a flag byte, lowest bit first, tells for
// each of the next eight items whether it is a literal byte (1) or a two-byte match (0) of 12
// bits of position and 4 bits of length - 3.  Its ring starts with a fixed dictionary of runs,
// ramps and zeros, so that runs of any byte value can be matched from the start.
//
// Both read through the bit reader.  For "-lz5-" that keeps the byte input inside the member's
// packed size: past it every byte is 0, past the end of the file 0xFF, and a member read from a
// pipe leaves the stream at its end.
//
// Optimizations.  "-lzs-" looks at 16 bits at once, enough for any item.  The whole member runs
// through SlideDecoder::decode_symbols with the coder's static type, so decode_c and decode_p
// inline into the symbol loop.
#include "codecs/larc_decode.h"

#include <array>
#include <cassert>
#include <cstring>
#include <memory>

namespace kiv {

namespace {

// The "-lz5-" ring at a member's start, by window position.
constexpr std::array<std::uint8_t, Lz5Decoder::DICSIZ> lz5_initial_dictionary() {
    std::array<std::uint8_t, Lz5Decoder::DICSIZ> d{};
    std::size_t at = 0;
    for (int i = 0; i < 18; ++i) d[at++] = ' ';
    for (int i = 0; i < 256; ++i)
        for (int k = 0; k < 13; ++k) d[at++] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 256; ++i) d[at++] = static_cast<std::uint8_t>(i);
    for (int i = 255; i >= 0; --i) d[at++] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 128; ++i) d[at++] = 0;
    while (at < d.size()) d[at++] = ' ';
    return d;
}

constexpr std::array<std::uint8_t, Lz5Decoder::DICSIZ> LZ5_DICTIONARY = lz5_initial_dictionary();
static_assert(LZ5_DICTIONARY[3345] == 255 && LZ5_DICTIONARY[3346] == 0 && LZ5_DICTIONARY[3857] == 0 &&
              LZ5_DICTIONARY[3985] == 0 && LZ5_DICTIONARY[3986] == ' ');

}  // namespace

std::unique_ptr<DecoderSet> make_lzs_decoder(BitReader& reader) { return std::make_unique<LzsDecoder>(reader); }
void run_lzs_decoder(SlideDecoder& slide, DecoderSet& coder) { static_cast<LzsDecoder&>(coder).decode_member(slide); }
std::unique_ptr<DecoderSet> make_lz5_decoder(BitReader& reader) { return std::make_unique<Lz5Decoder>(reader); }
void run_lz5_decoder(SlideDecoder& slide, DecoderSet& coder) { static_cast<Lz5Decoder&>(coder).decode_member(slide); }

void LzsDecoder::decode_start_lzs(SlideDecoder& slide) {
    // The position mask keeps every source inside the ring, whatever the window the job names.
    assert(slide.dicsiz == DICSIZ);
    slide_ = &slide;
    matchpos = 0;
    br.init_getbits(slide.infile, slide.compsize);
}

void LzsDecoder::decode_member(SlideDecoder& slide) { slide.decode_symbols(*this); }

void Lz5Decoder::decode_start_lz5(SlideDecoder& slide) {
    assert(slide.dicsiz == DICSIZ);
    slide_ = &slide;
    flagcnt = 0;
    flag = 0;
    matchpos = 0;
    br.init_getbits(slide.infile, slide.compsize);
    // A source at or after loc is read from the history half, which stands for the ring's
    // content before this stretch: the whole of it at the start, since loc is 0.  Its first
    // 18 bytes are the spaces the window was filled with.
    std::uint8_t* const history = slide.text() - slide.dicsiz;
    const std::size_t n = slide.dicsiz < DICSIZ ? slide.dicsiz : DICSIZ;  // never beyond the window
    std::memcpy(history, LZ5_DICTIONARY.data(), n);
}

void Lz5Decoder::decode_member(SlideDecoder& slide) { slide.decode_symbols(*this); }

}  // namespace kiv

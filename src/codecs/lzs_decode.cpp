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
// Optimizations.  "-lzs-" looks at 16 bits at once, enough for any item.  A whole member runs
// in a loop of its own per method that keeps the bit buffer, the output pointer and the end of
// the current window in locals and takes bytes straight from the reader's chunk, so a literal
// costs one test, one store and a shift; matches are at most 18 bytes and copy in one or two
// word moves.  decode_c and decode_p stay for the plain symbol loop, which gives the same bytes.
#include "codecs/lzs_decode.h"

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
    assert(slide.dicsiz == DICSIZ);
    slide_ = &slide;
    matchpos = 0;
    br.init_getbits(slide.in, slide.compsize);
}

// The hot loops below give the bytes of SlideDecoder::decode_symbols with decode_c and decode_p:
// the same items, matches counted and copied whole, the window written when it fills.  They run
// to the end of the window or the original size, whichever comes first, with the bit buffer and
// the output pointer in locals; while 8 bytes remain in the reader's chunk a refill is one load,
// otherwise the reader's careful tail refills (zero bits past the packed size).
void LzsDecoder::decode_member(SlideDecoder& s) {
    const std::uint32_t dicsiz = s.dicsiz;
    while (s.count < s.origsize) {
        BitReader::Cursor cur = br.begin_fast();
        std::uint8_t* const text = s.text();
        std::uint8_t* const start = text + s.loc;
        std::uint8_t* const limit = s.stretch_end();
        std::uint8_t* out = start;
        std::uint32_t pos = matchpos;
        do {
            // An item takes at most 16 bits.  Cut short: zero bits past the packed size, i.e.
            // 2-byte matches, up to the byte count.
            if (cur.avail < 16) {
                if (cur.end - cur.next >= 8) {
                    BitReader::refill_fast(cur);
                } else {
                    br.end_fast(cur);
                    br.top_up();
                    cur = br.begin_fast();
                }
            }
            const auto bits = static_cast<std::uint32_t>(cur.buf >> 48);
            if (bits & 0x8000u) {
                *out++ = static_cast<std::uint8_t>(bits >> 7);
                cur.buf <<= 9;
                cur.avail -= 9;
                continue;
            }
            cur.buf <<= 16;
            cur.avail -= 16;
            // 11 bits of position: the source is inside the ring whatever the stream holds.
            pos = (bits >> 4) & (DICSIZ - 1);
            const std::uint32_t loc = static_cast<std::uint32_t>(out - text);
            const std::uint32_t length = (bits & 0x0F) + 2;
            SlideDecoder::copy_match(out, ((loc - pos - (F + 1)) & (dicsiz - 1)) + 1, length);
            out += length;
        } while (out < limit);
        matchpos = pos;
        br.end_fast(cur);
        s.count += static_cast<std::uint64_t>(out - start);
        s.loc = static_cast<std::uint32_t>(out - text);
        if (s.loc >= dicsiz) s.write_window();
    }
}

void Lz5Decoder::decode_start_lz5(SlideDecoder& slide) {
    assert(slide.dicsiz == DICSIZ);
    slide_ = &slide;
    flagcnt = 0;
    flag = 0;
    matchpos = 0;
    br.init_getbits(slide.in, slide.compsize);
    // A source at or after loc is read from the history half, which stands for the ring's
    // content before this stretch: the whole of it at the start, since loc is 0.  Its first
    // 18 bytes are the spaces the window was filled with.
    std::uint8_t* const history = slide.text() - slide.dicsiz;
    const std::size_t n = slide.dicsiz < DICSIZ ? slide.dicsiz : DICSIZ;  // never beyond the history
    std::memcpy(history, LZ5_DICTIONARY.data(), n);
}

void Lz5Decoder::decode_member(SlideDecoder& s) {
    const std::uint32_t dicsiz = s.dicsiz;
    auto take = [](BitReader::Cursor& c) {
        const auto b = static_cast<std::uint32_t>(c.buf >> 56);
        c.buf <<= 8;
        c.avail -= 8;
        return b;
    };
    while (s.count < s.origsize) {
        BitReader::Cursor cur = br.begin_fast();
        std::uint8_t* const text = s.text();
        std::uint8_t* const start = text + s.loc;
        std::uint8_t* const limit = s.stretch_end();
        std::uint8_t* out = start;
        // In locals: stores through out could alias the fields.
        std::uint32_t fl = flag, cnt = flagcnt, pos = matchpos;
        do {
            // A flag byte and a match.  Cut short: bytes 0 past the packed size (0xFF past the
            // file's end), up to the byte count.
            if (cur.avail < 24) {
                if (cur.end - cur.next >= 8) {
                    BitReader::refill_fast(cur);
                } else {
                    br.end_fast(cur);
                    br.top_up();
                    cur = br.begin_fast();
                }
            }
            if (cnt == 0) {
                cnt = 8;
                fl = take(cur);
            }
            --cnt;
            const std::uint32_t c = take(cur);
            if (fl & 1) {
                *out++ = static_cast<std::uint8_t>(c);
            } else {
                const std::uint32_t d = take(cur);
                pos = c + ((d & 0xF0) << 4);  // 12 bits: the source is inside the ring
                const std::uint32_t loc = static_cast<std::uint32_t>(out - text);
                const std::uint32_t length = (d & 0x0F) + 3;
                SlideDecoder::copy_match(out, ((loc - pos - (F + 1)) & (dicsiz - 1)) + 1, length);
                out += length;
            }
            fl >>= 1;
        } while (out < limit);
        flag = fl;
        flagcnt = cnt;
        matchpos = pos;
        br.end_fast(cur);
        s.count += static_cast<std::uint64_t>(out - start);
        s.loc = static_cast<std::uint32_t>(out - text);
        if (s.loc >= dicsiz) s.write_window();
    }
}

}  // namespace kiv

// The sliding-dictionary encoder (match finder) of the compressing methods.
//
// One SlideEncoder serves a whole run: encode_alloc chooses the method's window, longest match
// and entropy coder and takes the working memory once; encode then compresses one member at a
// time.  The entropy coder in use is `encode_set`; a caller may point it at its own EncoderSet
// (after encode_alloc) to see the symbol stream.
#pragma once

#include <cstdint>
#include <memory>

#include "codecs/coding.h"
#include "codecs/encoder_set.h"
#include "codecs/huf_encode.h"
#include "pipeline/bitio.h"
#include "pipeline/crcio.h"

namespace kiv {

constexpr unsigned HSHSIZ = 1u << 15;       // hash values
constexpr unsigned MAX_DICSIZ = 1u << 15;   // largest window
constexpr unsigned MAX_MAXMATCH = 256;
constexpr unsigned TEXT_SLACK = 8;          // room for one word read past the look-ahead
constexpr unsigned CHAIN_LIMIT = 256;       // candidates of one pass that raise too_flag

class SlideEncoder {
public:
    // Method 1: 4096-byte window, matches up to 60, adaptive coder (not built yet: ends the
    // run); 6: 32768 and 256, static Huffman; any other (5): 8192 and 256, static Huffman.
    // Takes the working memory on the first call; ends the run through fatal_error when it
    // cannot.  Returns method.
    int encode_alloc(int method);

    // Compresses interface.infile into interface.outfile with interface.original as the
    // ceiling, reading through io (CRC, progress, text conversion).  On return packed holds the
    // bytes written, original the bytes read, io.crc their CRC, bitwriter.unpackable whether the
    // output reached the ceiling.
    void encode(CodingInterface& interface, CrcIo& io);

    BitWriter bitwriter;
    HufEncoder st1{bitwriter};
    EncoderSet* encode_set = nullptr;

    unsigned dicbit = 13;
    unsigned dicsiz = 1u << 13;
    unsigned maxmatch = 256;
    unsigned txtsiz = 2 * (1u << 13) + 256;

private:
    void init_slide();
    void get_next();
    void update();
    void match_insert();
    void insert() {
        prev[pos & (dicsiz - 1)] = hash[hval];
        hash[hval] = static_cast<std::uint16_t>(pos);
    }
    std::uint32_t fill_text(std::uint8_t* at, std::uint32_t n);

    std::unique_ptr<std::uint16_t[]> hash;
    std::unique_ptr<std::uint16_t[]> prev;
    std::unique_ptr<std::uint8_t[]> text;
    std::unique_ptr<std::uint8_t[]> too_flag;

    std::uint32_t pos = 0;
    std::uint32_t remainder = 0;
    std::uint32_t hval = 0;
    int matchlen = 0;
    std::uint32_t matchpos = 0;
    std::uint32_t encoded_origsize = 0;

    CrcIo* io_ = nullptr;
    std::FILE* infile_ = nullptr;
};

}  // namespace kiv

// The method table: one row per method, holding everything that is particular to it.  A
// member's method number is the position of its tag in `methods`.
//
// The rows name their coders by function pointers to functions declared below and defined
// with the coders, so the table stays constant data that both directions (and the commands)
// can read without seeing the coder classes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codecs/coding.h"

namespace kiv {

class BitReader;
class BitWriter;
class DecoderSet;
class EncoderSet;
class SlideDecoder;
class SlideEncoder;

enum MethodNumber : int {
    KV0 = 0, KV1, KV2, KV3, KV4, KV5, KV6, LZS, LZ5, LZ4, KVD,
};

// How a method's members are decoded.  `make` builds the entropy decoder over the member's bit
// reader (once, then reused from member to member); `run` decodes a whole member with the
// coder's own type known, so that its calls inline.  Both null: no decoder is built.
struct DecoderRow {
    std::unique_ptr<DecoderSet> (*make)(BitReader& reader) = nullptr;
    void (*run)(SlideDecoder& slide, DecoderSet& coder) = nullptr;
};

// How a method's members are encoded.  maxmatch 0: the method is never written.  `make` builds
// the entropy coder over the encoder's bit writer (null when memory is short); `run` drives the
// match finder with the coder's own type.
struct EncoderRow {
    unsigned maxmatch = 0;
    std::unique_ptr<EncoderSet> (*make)(BitWriter& writer) = nullptr;
    void (*run)(SlideEncoder& slide, EncoderSet& coder) = nullptr;
};

struct MethodRow {
    MethodNumber number;
    const char* tag;  // five characters
    int dicbit;       // 0: no dictionary (stored, directory)
    DecoderRow decoder;  // how its members are decoded
    EncoderRow encoder;  // how its members are encoded
};

// The static-Huffman block coders of "-kv4-" to "-kv6-" (defined in huf_decode.cpp,
// huf_encode.cpp and slide_encode.cpp).
std::unique_ptr<DecoderSet> make_block_decoder(BitReader& reader);
void run_block_decoder(SlideDecoder& slide, DecoderSet& coder);
std::unique_ptr<EncoderSet> make_block_encoder(BitWriter& writer);
void run_block_encoder(SlideEncoder& slide, EncoderSet& coder);

inline constexpr DecoderRow block_decoder{&make_block_decoder, &run_block_decoder};

// The "-kv3-" block decoder (defined in shuf_decode.cpp); the method is never written.
std::unique_ptr<DecoderSet> make_st0_decoder(BitReader& reader);
void run_st0_decoder(SlideDecoder& slide, DecoderSet& coder);

inline constexpr DecoderRow st0_decoder{&make_st0_decoder, &run_st0_decoder};
inline constexpr EncoderRow block_encoder{256, &make_block_encoder, &run_block_encoder};

// The plain sliding-dictionary decoders of "-lzs-" and "-lz5-" (larc_decode.cpp); never written.
std::unique_ptr<DecoderSet> make_lzs_decoder(BitReader& reader);
void run_lzs_decoder(SlideDecoder& slide, DecoderSet& coder);
std::unique_ptr<DecoderSet> make_lz5_decoder(BitReader& reader);
void run_lz5_decoder(SlideDecoder& slide, DecoderSet& coder);

inline constexpr DecoderRow lzs_decoder{&make_lzs_decoder, &run_lzs_decoder};
inline constexpr DecoderRow lz5_decoder{&make_lz5_decoder, &run_lz5_decoder};

// The adaptive Huffman coders of "-kv1-" (both directions) and "-kv2-" (defined in
// dhuf_decode.cpp, dhuf_encode.cpp and slide_encode.cpp).
std::unique_ptr<DecoderSet> make_fix_dyn_decoder(BitReader& reader);
void run_fix_dyn_decoder(SlideDecoder& slide, DecoderSet& coder);
std::unique_ptr<DecoderSet> make_dyn_decoder(BitReader& reader);
void run_dyn_decoder(SlideDecoder& slide, DecoderSet& coder);
std::unique_ptr<EncoderSet> make_fix_dyn_encoder(BitWriter& writer);
void run_fix_dyn_encoder(SlideEncoder& slide, EncoderSet& coder);

inline constexpr DecoderRow fix_dyn_decoder{&make_fix_dyn_decoder, &run_fix_dyn_decoder};
inline constexpr DecoderRow dyn_decoder{&make_dyn_decoder, &run_dyn_decoder};
inline constexpr EncoderRow fix_dyn_encoder{60, &make_fix_dyn_encoder, &run_fix_dyn_encoder};

inline constexpr std::array<MethodRow, 11> methods = {{
    {KV0, "-kv0-", 0, {}, {}},
    {KV1, "-kv1-", 12, fix_dyn_decoder, fix_dyn_encoder},
    {KV2, "-kv2-", 13, dyn_decoder, {}},
    {KV3, "-kv3-", 13, st0_decoder, {}},
    {KV4, "-kv4-", 12, block_decoder, {}},
    {KV5, "-kv5-", 13, block_decoder, block_encoder},
    {KV6, "-kv6-", 15, block_decoder, block_encoder},
    {LZS, "-lzs-", 11, lzs_decoder, {}},
    {LZ5, "-lz5-", 12, lz5_decoder, {}},
    {LZ4, "-lz4-", 0, {}, {}},
    {KVD, "-kvd-", 0, {}, {}},
}};

// The method number of a header's five-byte tag, or -1 when no row has it.
inline int find_method(const char tag[5]) {
    for (std::size_t i = 0; i < methods.size(); ++i)
        if (std::memcmp(methods[i].tag, tag, 5) == 0) return static_cast<int>(i);
    return -1;
}

// The job of decoding one member of `method` (packed bytes from `in`, original bytes to `out`),
// with the method's window.
inline CodingInterface decoding_job(std::FILE* in, std::FILE* out, std::int64_t original, std::int64_t packed,
                                    int method) {
    CodingInterface job;
    job.infile = in;
    job.outfile = out;
    job.original = original;
    job.packed = packed;
    job.dicbit = methods[static_cast<std::size_t>(method)].dicbit;
    job.method = method;
    return job;
}

// Whether this build can give back a member's data: stored data and directories always, the
// compressing methods when their decoder is built.
constexpr bool is_decodable(int method) {
    return method == KV0 || method == LZ4 || method == KVD ||
           methods[static_cast<std::size_t>(method)].decoder.make != nullptr;
}

// A match symbol c (256 and above) stands for c - offset bytes: "-lzs-" matches start at 2 bytes,
// all others at 3.
constexpr unsigned length_offset(int method) { return method == LZS ? 254 : 253; }

}  // namespace kiv

// The method table: one row per method, holding everything that is particular to it.  A
// member's method number is the position of its tag in `methods`.
//
// The rows name their coders by function pointers to functions declared below and defined
// with the coders, so the table stays constant data that both directions (and the commands)
// can read without seeing the coder classes.
//
// Each family of coders has one name for its files, classes and tests: block_ / Block for the
// static-Huffman blocks of "-kv4-" to "-kv6-", kv3_ / Kv3 for "-kv3-" (whose ready-made position
// code "-kv1-" shares), adaptive_ / Adaptive for "-kv1-" and "-kv2-", lzs_ / Lzs for "-lzs-" and
// "-lz5-".  slide_ (the dictionary), maketbl and maketree serve several families.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/method_number.h"
#include "codecs/coding.h"

namespace kiv {

class BitReader;
class BitWriter;
class DecoderSet;
class EncoderSet;
class SlideDecoder;
class SlideEncoder;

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

// Whether a method's members are read, written and split.  decodable: this build gives back
// their data (stored data and directories always, the compressing methods by their decoder).
// writable: `a` writes members of it.  splittable: a large member of it may be coded on several
// threads, in parts that join into one.
enum MethodUse : unsigned { READ = 1, WRITE = 2, SPLIT = 4 };

struct MethodRow {
    MethodNumber number;
    const char* tag;  // five characters
    int dicbit;       // 0: no dictionary (stored, directory)
    // A match symbol c (256 and above) stands for c - length_offset bytes.
    unsigned length_offset;
    unsigned use;  // MethodUse flags
    DecoderRow decoder;  // how its members are decoded
    EncoderRow encoder;  // how its members are encoded

    constexpr bool decodable() const { return use & READ; }
    constexpr bool writable() const { return use & WRITE; }
    constexpr bool splittable() const { return use & SPLIT; }
};

// The static-Huffman block coders of "-kv4-" to "-kv6-" (defined in block_decode.cpp,
// block_encode.cpp and slide_encode.cpp).
std::unique_ptr<DecoderSet> make_block_decoder(BitReader& reader);
void run_block_decoder(SlideDecoder& slide, DecoderSet& coder);
std::unique_ptr<EncoderSet> make_block_encoder(BitWriter& writer);
void run_block_encoder(SlideEncoder& slide, EncoderSet& coder);

inline constexpr DecoderRow block_decoder{&make_block_decoder, &run_block_decoder};

// The "-kv3-" block decoder (defined in kv3_decode.cpp); the method is never written.
std::unique_ptr<DecoderSet> make_kv3_decoder(BitReader& reader);
void run_kv3_decoder(SlideDecoder& slide, DecoderSet& coder);

inline constexpr DecoderRow kv3_decoder{&make_kv3_decoder, &run_kv3_decoder};
inline constexpr EncoderRow block_encoder{256, &make_block_encoder, &run_block_encoder};

// The plain sliding-dictionary decoders of "-lzs-" and "-lz5-" (lzs_decode.cpp); never written.
std::unique_ptr<DecoderSet> make_lzs_decoder(BitReader& reader);
void run_lzs_decoder(SlideDecoder& slide, DecoderSet& coder);
std::unique_ptr<DecoderSet> make_lz5_decoder(BitReader& reader);
void run_lz5_decoder(SlideDecoder& slide, DecoderSet& coder);

inline constexpr DecoderRow lzs_decoder{&make_lzs_decoder, &run_lzs_decoder};
inline constexpr DecoderRow lz5_decoder{&make_lz5_decoder, &run_lz5_decoder};

// The adaptive Huffman coders of "-kv1-" (both directions) and "-kv2-" (defined in
// adaptive_decode.cpp, adaptive_encode.cpp and slide_encode.cpp).
std::unique_ptr<DecoderSet> make_fix_adaptive_decoder(BitReader& reader);
void run_fix_adaptive_decoder(SlideDecoder& slide, DecoderSet& coder);
std::unique_ptr<DecoderSet> make_adaptive_decoder(BitReader& reader);
void run_adaptive_decoder(SlideDecoder& slide, DecoderSet& coder);
std::unique_ptr<EncoderSet> make_fix_adaptive_encoder(BitWriter& writer);
void run_fix_adaptive_encoder(SlideEncoder& slide, EncoderSet& coder);

inline constexpr DecoderRow fix_adaptive_decoder{&make_fix_adaptive_decoder, &run_fix_adaptive_decoder};
inline constexpr DecoderRow adaptive_decoder{&make_adaptive_decoder, &run_adaptive_decoder};
inline constexpr EncoderRow fix_adaptive_encoder{60, &make_fix_adaptive_encoder, &run_fix_adaptive_encoder};

// Matches start at 3 bytes, but at 2 in "-lzs-"; rows without a coder never read the offset.
inline constexpr std::array<MethodRow, KVD + 1> methods = {{
    {KV0, "-kv0-", 0, 253, READ | WRITE, {}, {}},
    {KV1, "-kv1-", 12, 253, READ | WRITE, fix_adaptive_decoder, fix_adaptive_encoder},
    {KV2, "-kv2-", 13, 253, READ, adaptive_decoder, {}},
    {KV3, "-kv3-", 13, 253, READ, kv3_decoder, {}},
    {KV4, "-kv4-", 12, 253, READ, block_decoder, {}},
    {KV5, "-kv5-", 13, 253, READ | WRITE | SPLIT, block_decoder, block_encoder},
    {KV6, "-kv6-", 15, 253, READ | WRITE | SPLIT, block_decoder, block_encoder},
    {LZS, "-lzs-", 11, 254, READ, lzs_decoder, {}},
    {LZ5, "-lz5-", 12, 253, READ, lz5_decoder, {}},
    {LZ4, "-lz4-", 0, 253, READ, {}, {}},
    {KVD, "-kvd-", 0, 253, READ | WRITE, {}, {}},
}};

// The method number of a header's five-byte tag, or -1 when no row has it.
inline int find_method(const char tag[5]) {
    for (std::size_t i = 0; i < methods.size(); ++i)
        if (std::memcmp(methods[i].tag, tag, 5) == 0) return static_cast<int>(i);
    return -1;
}

// The job of decoding one member of `method` (packed bytes from `in`, original bytes to `out`),
// with the method's window.
inline CodingInterface decoding_job(ByteSource* in, ByteSink* out, std::int64_t original, std::int64_t packed,
                                    int method) {
    CodingInterface job;
    job.in = in;
    job.out = out;
    job.original = original;
    job.packed = packed;
    job.dicbit = methods[static_cast<std::size_t>(method)].dicbit;
    job.method = method;
    return job;
}

constexpr bool is_decodable(int method) { return methods[static_cast<std::size_t>(method)].decodable(); }

constexpr unsigned length_offset(int method) { return methods[static_cast<std::size_t>(method)].length_offset; }

}  // namespace kiv

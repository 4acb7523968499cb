// The round-trip fuzz entry: arbitrary bytes compressed with "-kv5-", "-kv6-" or "-kv1-" (byte 0
// modulo 3 picks), twice, then decoded.  Both compressions must give the same bytes, and unless the data did not
// compress, the decoder must give back the input with the same CRC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_encode.h"
#include "decode_fuzz_entry.h"
#include "fuzz_streams.h"

namespace kiv::fuzz {

struct Compressed {
    std::string bytes;
    std::uint16_t crc = 0;
    bool unpackable = false;
};

inline Compressed fuzz_compress(SlideEncoder& enc, const std::string& data) {
    MemoryJob mem(data);
    CodingInterface job;
    job.in = mem.in();
    job.out = mem.out();
    job.original = static_cast<std::int64_t>(data.size());
    enc.encode(job, mem.io);
    const std::uint16_t crc = mem.io.crc;
    return Compressed{mem.output(), crc, enc.bitwriter.unpackable};
}

// 0 when the round trip holds.
inline int fuzz_roundtrip(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr int method_of[] = {KV5, KV6, KV1};
    const int pick = data[0] % 3;
    const int method = method_of[pick];
    if (!methods[method].encoder.make) return 0;
    static std::unique_ptr<SlideEncoder> encoders[3];
    std::unique_ptr<SlideEncoder>& enc = encoders[pick];
    if (!enc) {
        enc = std::make_unique<SlideEncoder>();
        enc->encode_alloc(method);
    }
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Compressed a = fuzz_compress(*enc, input);
    const Compressed b = fuzz_compress(*enc, input);
    if (a.bytes != b.bytes || a.crc != b.crc || a.unpackable != b.unpackable) return 1;
    if (a.unpackable) return 0;  // stored instead; nothing to decode
    const FuzzDecoded d = decode_in_memory(a.bytes, static_cast<std::int64_t>(input.size()), method);
    if (d.status != -1 || d.out != input || d.crc != a.crc) return 3;
    return 0;
}

}  // namespace kiv::fuzz

// The round-trip fuzz entry: arbitrary bytes compressed with "-kv5-" or "-kv6-" (byte 0 picks),
// twice, then decoded.  Both compressions must give the same bytes, and unless the data did not
// compress, the decoder must give back the input with the same CRC.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "codecs/coding.h"
#include "codecs/slide_decode.h"
#include "codecs/slide_encode.h"
#include "driver/diagnostics.h"
#include "driver/settings.h"
#include "pipeline/crcio.h"

namespace kiv::fuzz {

struct Compressed {
    std::string bytes;
    std::uint16_t crc = 0;
    bool unpackable = false;
};

inline Compressed fuzz_compress(SlideEncoder& enc, const std::string& data) {
    std::string in_copy = data + std::string(1, '\0');  // fmemopen wants a non-empty buffer
    std::FILE* in = fmemopen(in_copy.data(), data.size(), "rb");
    if (data.empty()) in = std::fopen("/dev/null", "rb");
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    if (!in || !out) std::abort();
    CodingInterface job;
    job.infile = in;
    job.outfile = out;
    job.original = static_cast<std::int64_t>(data.size());
    CrcIo io(nullptr);
    io.text_mode = io.euc_mode = io.verify_mode = false;
    enc.encode(job, io);
    std::fclose(in);
    std::fclose(out);
    Compressed c{std::string(buf, len), io.crc, enc.bitwriter.unpackable};
    std::free(buf);
    return c;
}

// 0 when the round trip holds.
inline int fuzz_roundtrip(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    settings.quiet = true;
    const int method = (data[0] & 1) ? 6 : 5;
    static std::unique_ptr<SlideEncoder> encoders[2];
    std::unique_ptr<SlideEncoder>& enc = encoders[method - 5];
    if (!enc) {
        enc = std::make_unique<SlideEncoder>();
        enc->encode_alloc(method);
    }
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Compressed a = fuzz_compress(*enc, input);
    const Compressed b = fuzz_compress(*enc, input);
    if (a.bytes != b.bytes || a.crc != b.crc || a.unpackable != b.unpackable) return 1;
    if (a.unpackable) return 0;  // stored instead; nothing to decode
    std::string packed = a.bytes + std::string(1, '\0');
    std::FILE* in = fmemopen(packed.data(), a.bytes.size(), "rb");
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    if (!in || !out) std::abort();
    CodingInterface job;
    job.infile = in;
    job.outfile = out;
    job.original = static_cast<std::int64_t>(input.size());
    job.packed = static_cast<std::int64_t>(a.bytes.size());
    job.dicbit = method == 6 ? 15 : 13;
    job.method = method;
    CrcIo io(nullptr);
    io.text_mode = io.euc_mode = io.verify_mode = false;
    int status = 0;
    try {
        decode(job, io);
    } catch (const RunEnded&) {
        status = 2;
    }
    std::fclose(in);
    std::fclose(out);
    const std::string restored(buf, len);
    std::free(buf);
    error_reported = false;
    if (status != 0 || restored != input || io.crc != a.crc) return 3;
    return 0;
}

}  // namespace kiv::fuzz

// The decoder fuzz entry, shared by the libFuzzer target, its replay runner and the test suite.
//
// Input: byte 0 picks the method ("-kv4-", "-kv5-", "-kv6-"), bytes 1..2 give the original size
// (little-endian, up to 64 KiB), byte 3 is spare, the rest is the member's compressed data,
// read through fmemopen.  Each input is decoded twice; the two runs must give the same bytes
// and CRC.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codecs/coding.h"
#include "codecs/slide_decode.h"
#include "driver/diagnostics.h"
#include "driver/settings.h"
#include "pipeline/crcio.h"

namespace kiv::fuzz {

struct FuzzDecoded {
    std::string out;
    std::uint16_t crc = 0;
    int status = -1;  // RunEnded status, or -1 when the decode returned
};

inline FuzzDecoded fuzz_decode_once(const std::uint8_t* data, std::size_t size) {
    FuzzDecoded r;
    static const int method_of[] = {4, 5, 6};
    static const int dicbit_of[] = {12, 13, 15};
    const int pick = data[0] % 3;
    const std::int64_t original = data[1] | (data[2] << 8);
    std::string packed(reinterpret_cast<const char*>(data) + 4, size - 4);
    packed.push_back('\0');  // fmemopen wants a non-empty buffer; the member excludes this byte
    std::FILE* in = fmemopen(packed.data(), packed.size(), "rb");
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    if (!in || !out) std::abort();
    CodingInterface job;
    job.infile = in;
    job.outfile = out;
    job.original = original;
    job.packed = static_cast<std::int64_t>(size - 4);
    job.dicbit = dicbit_of[pick];
    job.method = method_of[pick];
    CrcIo io(nullptr);
    io.text_mode = io.euc_mode = io.verify_mode = false;
    try {
        r.crc = decode(job, io);
    } catch (const RunEnded& e) {
        r.status = e.status;
    }
    std::fclose(in);
    std::fclose(out);
    r.out.assign(buf, len);
    std::free(buf);
    return r;
}

// 0 when the input decoded the same way twice, with the right CRC and at least its size.
inline int fuzz_decode(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    settings.quiet = true;
    const FuzzDecoded a = fuzz_decode_once(data, size);
    const FuzzDecoded b = fuzz_decode_once(data, size);
    error_reported = false;
    if (a.out != b.out || a.crc != b.crc || a.status != b.status) return 1;
    const std::int64_t original = data[1] | (data[2] << 8);
    if (a.status == -1 && static_cast<std::int64_t>(a.out.size()) < original) return 2;
    return 0;
}

}  // namespace kiv::fuzz

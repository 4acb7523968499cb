// The decoder fuzz entry, shared by the libFuzzer target, its replay runner and the test suite.
//
// Input: byte 0 picks the method (its number minus one, modulo 8: "-kv1-" to "-lz5-"), bytes 1..2
// give the original size (little-endian, cut to FUZZ_OUTPUT_CAP), byte 3 is spare, the rest is
// the member's compressed data, read from memory.  Each input is decoded twice; the two runs must give
// the same bytes, CRC and count of bad tables.  Built with KIV_FUZZ_METHOD defined, the entry
// decodes every input with that one method (a fuzzer of its own for each decoder).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/diagnostics.h"
#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "fuzz_streams.h"
#include "stream/crcio.h"

namespace kiv::fuzz {

// The most bytes an input decodes to.  Past it a stream finds no code that a shorter one does not
// reach: the windows of every method but "-kv6-" (2 to 8 KiB) are written out and matches reach
// back across them, every method's matches reach back into the history before the first byte,
// the "-kv2-" position tree has grown its last leaf (at 8 KiB), and tables and blocks may change
// at any symbol.  What only tens of thousands of symbols reach (the adaptive trees' rebuilds) the
// unit tests decode.  A decode's time grows with its output: the cap sets the rate of inputs.
constexpr std::int64_t FUZZ_OUTPUT_CAP = 10 << 10;

struct FuzzDecoded {
    std::string out;
    std::uint16_t crc = 0;
    int bad_tables = 0;
    int status = -1;  // RunEnded status, or -1 when the decode returned
};

// Decodes one member held in memory; a run ended early leaves its status.
inline FuzzDecoded decode_in_memory(const std::string& packed, std::int64_t original, int method) {
    FuzzDecoded r;
    MemoryJob mem(packed);
    const CodingInterface job = decoding_job(mem.in(), mem.out(), original, static_cast<std::int64_t>(packed.size()), method);
    // One workspace for every input, reused as the program reuses it from member to member.
    static DecoderWorkspace work;
    try {
        const DecodeResult d = decode(job, mem.io, work);
        r.crc = d.crc;
        r.bad_tables = d.bad_tables;
    } catch (const RunEnded& e) {
        r.status = e.status;
    }
    r.out = mem.output();
    return r;
}

// The compressing method that an input's first byte picks.
inline int fuzz_method(std::uint8_t first) {
#ifdef KIV_FUZZ_METHOD
    (void)first;
    return KIV_FUZZ_METHOD;
#else
    return first % 8 + KV1;
#endif
}

inline std::int64_t fuzz_original(const std::uint8_t* data, std::int64_t cap = FUZZ_OUTPUT_CAP) {
    return std::min<std::int64_t>(data[1] | (data[2] << 8), cap);
}

// One decode of the input; the suite passes a cap of 65535 to decode a seed whole.
inline FuzzDecoded fuzz_decode_once(const std::uint8_t* data, std::size_t size, std::int64_t cap = FUZZ_OUTPUT_CAP) {
    const int method = fuzz_method(data[0]);
    return decode_in_memory(std::string(reinterpret_cast<const char*>(data) + 4, size - 4), fuzz_original(data, cap),
                            method);
}

// 0 when the input decoded the same way twice, with the right CRC and at least its size.
inline int fuzz_decode(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || !is_decodable(fuzz_method(data[0]))) return 0;
    const FuzzDecoded a = fuzz_decode_once(data, size);
    const FuzzDecoded b = fuzz_decode_once(data, size);
    if (a.out != b.out || a.crc != b.crc || a.bad_tables != b.bad_tables || a.status != b.status) return 1;
    if (a.status == -1 && static_cast<std::int64_t>(a.out.size()) < fuzz_original(data)) return 2;
    return 0;
}

}  // namespace kiv::fuzz

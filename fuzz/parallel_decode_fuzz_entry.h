// The fuzz entry of the decoder of one member on several threads, shared by the libFuzzer target,
// its replay runner and the test suite.
//
// Input: byte 0 picks "-kv5-" (even) or "-kv6-" (odd), byte 1 the packed bytes of a stretch
// (64 + 16 * byte 1), bytes 2..3 the original size (little-endian), the rest is the member's
// packed data, which a file holds after four other bytes.  The member is tested and extracted on
// one thread and on three; both must give the same bytes, CRC, messages, progress line, bytes
// read, place of the stream and status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "base/diagnostics.h"
#include "base/run_context.h"
#include "codecs/methods.h"
#include "pipeline/member_decode.h"
#include "stream/indicator.h"

namespace kiv::fuzz {

struct ThreadsOutcome {
    std::string out, messages, line;
    std::uint16_t crc = 0;
    std::int64_t taken = -1;
    long long after = -1;  // the stream's place after the decode
    int status = 0;        // of a run ended by a fatal error
    bool operator==(const ThreadsOutcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ThreadsOutcome& o) {
    return os << "out " << o.out.size() << " bytes, crc " << o.crc << ", taken " << o.taken << ", after " << o.after
              << ", status " << o.status << ", messages \"" << o.messages << "\"";
}

inline std::string read_back(std::FILE* f) {
    std::string s;
    std::fflush(f);
    std::rewind(f);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

// Decodes `packed` as a member of `method` that an archive file holds after four other bytes
// (`file_bytes` of it, -1 all), on `threads` threads, cut into stretches of `stretch` bytes;
// verify: tested, else extracted.
inline ThreadsOutcome decode_in_file(RunContext& run, const std::string& packed, std::int64_t original, int method,
                                     unsigned threads, std::uint64_t stretch, bool verify, long file_bytes = -1) {
    std::string file = "HEAD" + packed + "next";
    if (file_bytes >= 0) file.resize(static_cast<std::size_t>(4 + file_bytes));
    ThreadsOutcome o;
    std::FILE* in = std::tmpfile();
    std::FILE* line = std::tmpfile();
    std::FILE* out = verify ? nullptr : std::tmpfile();
    if (!in || !line || (!verify && !out)) return o;  // no room for the files: nothing to compare
    std::fwrite(file.data(), 1, file.size(), in);
    std::fflush(in);
    std::fseek(in, 4, SEEK_SET);

    struct Kept final : MessageRecorder {
        std::string text;
        void record_message(const std::string& t, bool) override { text += t; }
    } kept;
    MessageRecorder* const saved = run.recorder();
    run.set_recorder(&kept);
    run.reading_name = "arc.kvz";
    {
        Indicator indicator(run, line, false);
        MemberDecoder decoder(run, indicator, TextOptions{}, verify);
        decoder.allow_threads(threads);
        decoder.set_stretch_bytes(stretch);
        try {
            o.crc = decoder.decode_kvzuf(in, out, original, static_cast<std::int64_t>(packed.size()), "m", method,
                                         &o.taken);
        } catch (const RunEnded& ended) {
            o.status = ended.status;
        }
    }
    run.set_recorder(saved);
    o.after = std::ftell(in);
    if (out) {
        o.out = read_back(out);
        std::fclose(out);
    }
    o.line = read_back(line);
    o.messages = kept.text;
    std::fclose(line);
    std::fclose(in);
    return o;
}

// 0 when one thread and three agree on the input, for the test and the extraction.
inline int fuzz_threads(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static RunContext run;
    const int method = data[0] & 1 ? KV6 : KV5;
    const std::uint64_t stretch = 64 + 16u * data[1];
    const std::int64_t original = data[2] | data[3] << 8;
    const std::string packed(reinterpret_cast<const char*>(data) + 4, size - 4);
    for (bool verify : {true, false}) {
        const ThreadsOutcome one = decode_in_file(run, packed, original, method, 1, stretch, verify);
        const ThreadsOutcome three = decode_in_file(run, packed, original, method, 3, stretch, verify);
        if (!(one == three)) return 1;
    }
    return 0;
}

}  // namespace kiv::fuzz

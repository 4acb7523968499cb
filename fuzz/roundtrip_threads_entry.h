// The round-trip fuzz entry on two threads: a file of several segments, grown from the fuzz
// bytes, compressed by the split encoder (its segments and blocks run on a second thread beside
// the caller) must give exactly the one-thread member encoder's bytes, CRC and sizes, and decode
// back to the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/methods.h"
#include "decode_fuzz_entry.h"
#include "pipeline/member_encode.h"
#include "pipeline/split_encode.h"
#include "pipeline/work_pool.h"
#include "stream/indicator.h"

namespace kiv::fuzz {

// Runs the tasks on a work pool of one thread, and on the waiting caller while it waits, each
// with a match finder of its own.
class TwoThreadRunner final : public SegmentRunner {
public:
    explicit TwoThreadRunner(int method) {
        there_.encode_alloc(method);
        here_.encode_alloc(method);
    }

    unsigned parallelism() const override { return 2; }
    void post(SplitTask& job) override {
        job.finders = finders_;
        pool_.submit(job, true);
    }
    void wait(SplitTask& job) override {
        pool_.wait(job, 1, [](const WorkPool::Task&) { return true; });
    }
    bool finished(SplitTask& job) override { return pool_.finished(job); }

private:
    SlideEncoder there_, here_;
    SlideEncoder* const finders_[2] = {&there_, &here_};  // the pool's thread, the caller
    WorkPool pool_{1};  // last: its thread ends before the match finders go
};

// Two segments and a part, made of the payload over and over, each copy with one byte
// changed: matches reach across the segment boundaries, and the parses agree early, late or never.
inline std::string segmented_file(const std::string& payload, std::size_t segment, unsigned extra) {
    const std::size_t size = 2 * segment + 1 + extra * 997;
    std::string file;
    file.reserve(size);
    const std::string unit = payload.empty() ? std::string(1, '\0') : payload;
    for (std::size_t copy = 0; file.size() < size; ++copy) {
        std::string piece = unit;
        piece[copy % piece.size()] = static_cast<char>(piece[copy % piece.size()] ^ static_cast<char>(copy + 1));
        file += piece;
    }
    file.resize(size);
    return file;
}

inline std::FILE* file_holding(const std::string& data) {
    std::FILE* f = std::tmpfile();
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fflush(f) != 0) std::abort();
    std::rewind(f);
    return f;
}

struct MemberBytes {
    std::string bytes, line;
    std::uint16_t crc = 0;
    std::int64_t original = 0, packed = 0;
    std::string tag;
};

// 0 when the two-thread bytes are the one-thread bytes and decode back.
inline int fuzz_roundtrip_threads(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int method = data[0] % 2 ? KV6 : KV5;
    SplitOptions options;
    options.segment = std::size_t{2} << methods[static_cast<std::size_t>(method)].dicbit;  // two windows
    options.never_agree = (data[1] & 0x80) != 0;
    const std::string file =
        segmented_file(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), options.segment, data[1] & 7);
    const auto n = static_cast<std::int64_t>(file.size());

    MemberBytes one, two;
    {
        MemoryJob mem(file);
        Indicator indicator(&one.line, false, false, 0);
        RunContext run;
        MemberEncoder encoder(run, indicator, TextOptions{}, method);
        char tag[5];
        one.crc = encoder.encode_kvzuf(*mem.in(), *mem.out(), n, &one.original, &one.packed, "file", tag);
        one.tag.assign(tag, 5);
        one.bytes = mem.output();
    }
    {
        // The splitter reads the file by its descriptor.
        std::FILE* in = file_holding(file);
        std::vector<std::uint8_t> written;
        MemorySink out(written);
        Indicator indicator(&two.line, false, false, 0);
        TwoThreadRunner runner(method);
        SplitResult r;
        const bool split = split_encode(fileno(in), out, n, method, "file", indicator, runner, options, r);
        std::fclose(in);
        two.bytes.assign(written.begin(), written.end());
        if (!split) return 1;
        two.crc = r.crc;
        two.original = r.original;
        two.packed = r.packed;
        two.tag.assign(r.method_tag, 5);
    }
    if (one.bytes != two.bytes || one.line != two.line || one.original != two.original ||
        one.packed != two.packed || one.tag != two.tag)
        return 2;
    if (one.packed >= one.original) return 0;  // stored instead: nothing to decode
    if (one.crc != two.crc) return 3;
    const FuzzDecoded d = decode_in_memory(one.bytes, n, method);
    if (d.status != -1 || d.out != file || d.crc != one.crc) return 4;
    return 0;
}

}  // namespace kiv::fuzz

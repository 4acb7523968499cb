// The decoder's benchmark loop, shared by every method's benchmark: one member of `packed`
// (for `original` bytes of `data`) decoded per iteration into /dev/null, through decode() with
// a workspace kept from member to member as the program keeps it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "base/run_context.h"
#include "stream/crcio.h"

namespace kiv::bench {

inline void run_member_decode(benchmark::State& state, int method, std::string packed, std::size_t original) {
    std::FILE* sink = std::fopen("/dev/null", "wb");
    const auto work = std::make_unique<DecoderWorkspace>();
    RunContext run;
    for (auto _ : state) {
        std::FILE* in = fmemopen(packed.data(), packed.size(), "rb");
        CrcIo io(run);
        const CodingInterface job = decoding_job(in, sink, static_cast<std::int64_t>(original), static_cast<std::int64_t>(packed.size()), method);
        benchmark::DoNotOptimize(decode(job, io, *work).crc);
        std::fclose(in);
    }
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(original));
    state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(original);
}

}  // namespace kiv::bench

// The decoder's benchmark loop, shared by every method's benchmark: one member of `packed`
// (for `original` bytes of `data`) decoded per iteration from memory into a sink that drops
// it, through decode() with a workspace kept from member to member as the program keeps it.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "stream/crcio.h"

#include "bench_data.h"

namespace kiv::bench {

inline void run_member_decode(benchmark::State& state, int method, std::string packed, std::size_t original) {
    DroppingSink sink;
    const auto work = std::make_unique<DecoderWorkspace>();
    for (auto _ : state) {
        MemorySource in(bytes_of(packed));
        CrcIo io;
        const CodingInterface job = decoding_job(&in, &sink, static_cast<std::int64_t>(original), static_cast<std::int64_t>(packed.size()), method);
        benchmark::DoNotOptimize(decode(job, io, *work).crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(original));
    state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(original);
}

}  // namespace kiv::bench

// Decoding speed of "-lzs-" and "-lz5-" over text and random samples.
//
//   cmake -S . -B build-bench -G Ninja -DKIV_BENCH=ON -DKIV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target larc_bench && build-bench/bench/larc_bench
//
// bytes_per_second is decoded (output) bytes.  The streams come from the test-side greedy
// encoder (tests/support/larc_streams.h); kiv never writes these methods.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "stream/crcio.h"
#include "support/larc_streams.h"

#include "bench_data.h"

namespace {

using kiv::bench::sample_random;
using kiv::bench::sample_text;

void run_decode(benchmark::State& state, const std::string& data, int method) {
    std::string packed = method == kiv::LZS ? kiv::test::encode_lzs(data) : kiv::test::encode_lz5(data);
    std::FILE* sink = std::fopen("/dev/null", "wb");
    kiv::DecoderWorkspace work;
    for (auto _ : state) {
        std::FILE* in = fmemopen(packed.data(), packed.size(), "rb");
        kiv::CrcIo io;
        kiv::CodingInterface job;
        job.infile = in;
        job.outfile = sink;
        job.original = static_cast<std::int64_t>(data.size());
        job.packed = static_cast<std::int64_t>(packed.size());
        job.dicbit = kiv::methods[static_cast<std::size_t>(method)].dicbit;
        job.method = method;
        benchmark::DoNotOptimize(kiv::decode(job, io, work).crc);
        std::fclose(in);
    }
    std::fclose(sink);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
    state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(data.size());
}

void BM_DecodeLzsText(benchmark::State& state) { run_decode(state, sample_text(1 << 20), kiv::LZS); }
void BM_DecodeLzsRandom(benchmark::State& state) { run_decode(state, sample_random(1 << 20), kiv::LZS); }
void BM_DecodeLz5Text(benchmark::State& state) { run_decode(state, sample_text(1 << 20), kiv::LZ5); }
void BM_DecodeLz5Random(benchmark::State& state) { run_decode(state, sample_random(1 << 20), kiv::LZ5); }
BENCHMARK(BM_DecodeLzsText);
BENCHMARK(BM_DecodeLzsRandom);
BENCHMARK(BM_DecodeLz5Text);
BENCHMARK(BM_DecodeLz5Random);

}  // namespace

// Speed of the adaptive Huffman coders: "-kv1-" and "-kv2-" decoding, "-kv1-" encoding, over a
// text and a random sample.
//
//   cmake -S . -B build-bench -G Ninja -DKIV_BENCH=ON -DKIV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target adaptive_bench && build-bench/bench/adaptive_bench
//
// bytes_per_second is original (uncompressed) bytes.  The decoders read streams of the
// test-side writers (tests/support/adaptive_reference.h), not of kiv's encoder.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "codecs/slide_encode.h"
#include "stream/crcio.h"
#include "support/adaptive_reference.h"

#include "bench_data.h"
#include "bench_decode.h"

namespace {

using kiv::bench::sample_random;
using kiv::bench::sample_text;

constexpr std::size_t SIZE = 1 << 20;

void run_decode(benchmark::State& state, const std::string& data, int method) {
    kiv::bench::run_member_decode(state, method,
                                  method == kiv::KV1 ? kiv::test::ref_encode_kv1(kiv::test::reference_symbols(data, 12, 60))
                                                     : kiv::test::ref_encode_kv2(data),
                                  data.size());
}

void BM_DecodeKv1Text(benchmark::State& state) { run_decode(state, sample_text(SIZE), kiv::KV1); }
void BM_DecodeKv1Random(benchmark::State& state) { run_decode(state, sample_random(SIZE), kiv::KV1); }
void BM_DecodeKv2Text(benchmark::State& state) { run_decode(state, sample_text(SIZE), kiv::KV2); }
void BM_DecodeKv2Random(benchmark::State& state) { run_decode(state, sample_random(SIZE), kiv::KV2); }
BENCHMARK(BM_DecodeKv1Text);
BENCHMARK(BM_DecodeKv1Random);
BENCHMARK(BM_DecodeKv2Text);
BENCHMARK(BM_DecodeKv2Random);

// The whole "-kv1-" encoder, match finder included; the ceiling is raised so that random data
// is coded to its end too.
void run_encode(benchmark::State& state, std::string data) {
    auto enc = std::make_unique<kiv::SlideEncoder>();
    enc->encode_alloc(kiv::KV1);
    kiv::bench::DroppingSink sink;
    std::size_t packed = 0;
    for (auto _ : state) {
        kiv::MemorySource in(kiv::bench::bytes_of(data));
        kiv::CrcIo io;
        kiv::CodingInterface job;
        job.in = &in;
        job.out = &sink;
        job.original = static_cast<std::int64_t>(2 * data.size());
        enc->encode(job, io);
        packed = static_cast<std::size_t>(job.packed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(data.size());
}

void BM_EncodeKv1Text(benchmark::State& state) { run_encode(state, sample_text(SIZE)); }
void BM_EncodeKv1Random(benchmark::State& state) { run_encode(state, sample_random(SIZE)); }
BENCHMARK(BM_EncodeKv1Text);
BENCHMARK(BM_EncodeKv1Random);

}  // namespace

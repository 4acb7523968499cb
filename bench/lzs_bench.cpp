// Decoding speed of "-lzs-" and "-lz5-" over text and random samples.
//
//   cmake -S . -B build-bench -G Ninja -DKIV_BENCH=ON -DKIV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target lzs_bench && build-bench/bench/lzs_bench
//
// bytes_per_second is decoded (output) bytes.  The streams come from the test-side greedy
// encoder (tests/support/lzs_streams.h); kiv never writes these methods.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "stream/crcio.h"
#include "support/lzs_streams.h"

#include "bench_data.h"
#include "bench_decode.h"

namespace {

using kiv::bench::sample_random;
using kiv::bench::sample_text;

void run_decode(benchmark::State& state, const std::string& data, int method) {
    kiv::bench::run_member_decode(state, method, method == kiv::LZS ? kiv::test::encode_lzs(data) : kiv::test::encode_lz5(data),
                                  data.size());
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

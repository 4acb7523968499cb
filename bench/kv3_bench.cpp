// Decoding speed of "-kv3-" over a text and a random sample, with position lengths sent in the
// blocks and with the ready-made position code.
//
//   cmake -S . -B build-bench -G Ninja -DKIV_BENCH=ON -DKIV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target kv3_bench && build-bench/bench/kv3_bench
//
// bytes_per_second is decoded (output) bytes.  The compressed input comes from the test-side
// writer (tests/support/kv3_stream.h): kiv never writes the method.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "stream/crcio.h"
#include "support/kv3_stream.h"

#include "bench_data.h"
#include "bench_decode.h"

namespace {

namespace kv3 = kiv::test::kv3;

void run_decode(benchmark::State& state, const std::string& data, kv3::Positions positions) {
    kiv::bench::run_member_decode(state, kiv::KV3, kv3::encode(data, {positions}), data.size());
}

void BM_DecodeKv3Text(benchmark::State& state) {
    run_decode(state, kiv::bench::sample_text(static_cast<std::size_t>(state.range(0))), kv3::Positions::sent);
}
void BM_DecodeKv3TextReadyMade(benchmark::State& state) {
    run_decode(state, kiv::bench::sample_text(static_cast<std::size_t>(state.range(0))), kv3::Positions::ready_made);
}
void BM_DecodeKv3Random(benchmark::State& state) {
    run_decode(state, kiv::bench::sample_random(static_cast<std::size_t>(state.range(0))), kv3::Positions::sent);
}
BENCHMARK(BM_DecodeKv3Text)->Arg(1 << 20);
BENCHMARK(BM_DecodeKv3TextReadyMade)->Arg(1 << 20);
BENCHMARK(BM_DecodeKv3Random)->Arg(1 << 20);

}  // namespace

// Decoding speed of methods 4 to 6 and of the running CRC, over a sweep of sizes.
//
//   cmake -S . -B build-bench -G Ninja -DKIV_BENCH=ON -DKIV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target block_decode_bench && build-bench/bench/block_decode_bench
//
// bytes_per_second is decoded (output) bytes.  The compressed input is built with fixed,
// complete codes by the test-side writer (tests/support/block_streams.h), and once by kiv's encoder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "format/crc16.h"
#include "pipeline/member_encode.h"
#include "stream/crcio.h"
#include "stream/indicator.h"
#include "support/block_streams.h"

#include "bench_data.h"
#include "bench_decode.h"

namespace {

using kiv::bench::sample_random;
using kiv::bench::sample_text;


// kiv's own encoder (method 5 or 6), for figures on real Huffman codes.
std::string encode_with_kiv(std::string data, int method) {
    kiv::MemorySource in(kiv::bench::bytes_of(data));
    std::vector<std::uint8_t> written;
    kiv::MemorySink out(written);
    std::int64_t original = 0, packed = 0;
    char tag[5];
    kiv::RunContext run;
    kiv::Indicator quiet(run, stdout, true);
    kiv::MemberEncoder encoder(run, quiet, {}, method);
    encoder.encode_kvzuf(in, out, static_cast<std::int64_t>(data.size()), &original, &packed, "bench", tag);
    return std::string(written.begin(), written.end());
}

void run_decode(benchmark::State& state, const std::string& data, int method, bool kiv_encoder = false) {
    const auto dicbit = static_cast<unsigned>(kiv::methods[static_cast<std::size_t>(method)].dicbit);
    kiv::bench::run_member_decode(state, method, kiv_encoder ? encode_with_kiv(data, method) : kiv::test::encode_fixed(data, dicbit),
                                  data.size());
}

void BM_DecodeKv5Text(benchmark::State& state) {
    run_decode(state, sample_text(static_cast<std::size_t>(state.range(0))), kiv::KV5);
}
void BM_DecodeKv6Text(benchmark::State& state) {
    run_decode(state, sample_text(static_cast<std::size_t>(state.range(0))), kiv::KV6);
}
void BM_DecodeKv6Random(benchmark::State& state) {
    run_decode(state, sample_random(static_cast<std::size_t>(state.range(0))), kiv::KV6);
}
void BM_DecodeKv6TextKivEncoder(benchmark::State& state) {
    run_decode(state, sample_text(static_cast<std::size_t>(state.range(0))), kiv::KV6, true);
}
BENCHMARK(BM_DecodeKv6TextKivEncoder)->Arg(4 << 20);
BENCHMARK(BM_DecodeKv5Text)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20);
BENCHMARK(BM_DecodeKv6Text)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20);
BENCHMARK(BM_DecodeKv6Random)->Arg(4 << 20);

void run_crc16(benchmark::State& state, std::uint16_t (*update)(std::uint16_t, const std::uint8_t*, std::size_t)) {
    const std::string data = sample_random(static_cast<std::size_t>(state.range(0)));
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    for (auto _ : state) benchmark::DoNotOptimize(update(0, p, data.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The path the program takes (folding where the processor has it), and the tables alone.
void BM_Crc16(benchmark::State& state) { run_crc16(state, kiv::crc16_update); }
void BM_Crc16Table(benchmark::State& state) { run_crc16(state, kiv::crc16_update_table); }
BENCHMARK(BM_Crc16)->Arg(64)->Arg(4 << 10)->Arg(32 << 10)->Arg(4 << 20);
BENCHMARK(BM_Crc16Table)->Arg(64)->Arg(4 << 10)->Arg(32 << 10)->Arg(4 << 20);

// The CRC as the decoder drives it: one call per 32 KiB window, progress line included.
void BM_CalccrcWindows(benchmark::State& state) {
    const std::string data = sample_random(4 << 20);
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    kiv::RunContext run;
    kiv::Indicator quiet(run, stdout, true);
    for (auto _ : state) {
        kiv::CrcIo io({}, false, &quiet);
        for (std::size_t at = 0; at < data.size(); at += 32768) io.calccrc(p + at, 32768);
        benchmark::DoNotOptimize(io.crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_CalccrcWindows);

}  // namespace

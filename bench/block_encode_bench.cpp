// Compression speed of methods 5 and 6: the match finder and the block coder together, reading
// from memory and writing to /dev/null.
//
//   cmake -S . -B build-bench -G Ninja -DKIV_BENCH=ON -DKIV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target block_encode_bench && build-bench/bench/block_encode_bench
//
// bytes_per_second is input bytes.  With KIV_CORPUS set to a directory, every regular file in it
// gets a benchmark of its own as well.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "codecs/coding.h"
#include "codecs/slide_encode.h"
#include "stream/crcio.h"

#include "bench_data.h"

namespace {

using kiv::bench::sample_random;
using kiv::bench::sample_text;


void run_encode(benchmark::State& state, const std::string& data, int method) {
    auto encoder = std::make_unique<kiv::SlideEncoder>();
    encoder->encode_alloc(method);
    kiv::bench::DroppingSink sink;
    const std::string input = data;
    std::int64_t packed = 0;
    for (auto _ : state) {
        kiv::MemorySource in(kiv::bench::bytes_of(input));
        kiv::CrcIo io;
        kiv::CodingInterface job;
        job.in = &in;
        job.out = &sink;
        job.original = static_cast<std::int64_t>(input.size());
        encoder->encode(job, io);
        packed = job.packed;
        benchmark::DoNotOptimize(io.crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(data.size());
}

void BM_EncodeKv5Text(benchmark::State& state) {
    run_encode(state, sample_text(static_cast<std::size_t>(state.range(0))), 5);
}
void BM_EncodeKv6Text(benchmark::State& state) {
    run_encode(state, sample_text(static_cast<std::size_t>(state.range(0))), 6);
}
void BM_EncodeKv6Random(benchmark::State& state) {
    run_encode(state, sample_random(static_cast<std::size_t>(state.range(0))), 6);
}
BENCHMARK(BM_EncodeKv5Text)->Arg(256 << 10)->Arg(4 << 20);
BENCHMARK(BM_EncodeKv6Text)->Arg(256 << 10)->Arg(4 << 20);
BENCHMARK(BM_EncodeKv6Random)->Arg(4 << 20);

// One benchmark per file of $KIV_CORPUS, default method.
const int corpus_registered = [] {
    const char* dir = std::getenv("KIV_CORPUS");
    if (!dir) return 0;
    DIR* d = opendir(dir);
    if (!d) return 0;
    int n = 0;
    while (dirent* e = readdir(d)) {
        const std::string path = std::string(dir) + "/" + e->d_name;
        struct stat st;
        if (e->d_name[0] == '.' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::ifstream f(path, std::ios::binary);
        std::ostringstream all;
        all << f.rdbuf();
        std::string data = all.str();
        benchmark::RegisterBenchmark(("BM_EncodeKv6Corpus/" + std::string(e->d_name)).c_str(),
                                     [data](benchmark::State& state) { run_encode(state, data, 6); });
        ++n;
    }
    closedir(d);
    return n;
}();

}  // namespace

// libFuzzer target: a file grown from arbitrary bytes, compressed on two threads, must give the
// one-thread bytes and decode back.
#include "roundtrip_threads_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kiv::fuzz::fuzz_roundtrip_threads(data, size) != 0) __builtin_trap();
    return 0;
}

// libFuzzer target: arbitrary bytes as a member of "-kv5-" or "-kv6-", decoded on one thread and
// on three, which must agree in everything they show (see parallel_decode_fuzz_entry.h).
#include "parallel_decode_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kiv::fuzz::fuzz_threads(data, size) != 0) __builtin_trap();
    return 0;
}

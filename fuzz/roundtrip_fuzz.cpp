// libFuzzer target: arbitrary bytes compressed twice (same bytes) and decoded back.
#include "roundtrip_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kiv::fuzz::fuzz_roundtrip(data, size) != 0) __builtin_trap();
    return 0;
}

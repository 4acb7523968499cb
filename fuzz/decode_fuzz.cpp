// libFuzzer target: arbitrary bytes as a member of any decoded method (byte 0 picks it).
#include "decode_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kiv::fuzz::fuzz_decode(data, size) != 0) __builtin_trap();
    return 0;
}

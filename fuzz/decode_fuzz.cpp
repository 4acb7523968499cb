// libFuzzer target: arbitrary bytes as a member of a compressing method, "-kv1-" to "-lz5-"
// (byte 0 picks it, or KIV_FUZZ_METHOD fixes it for a fuzzer of one decoder alone).
#include "decode_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kiv::fuzz::fuzz_decode(data, size) != 0) __builtin_trap();
    return 0;
}

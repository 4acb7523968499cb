// libFuzzer target: arbitrary bytes as a "-kv4-", "-kv5-" or "-kv6-" member.
#include "decode_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kiv::fuzz::fuzz_decode(data, size) != 0) __builtin_trap();
    return 0;
}

// libFuzzer target: arbitrary bytes as an archive in memory, read through the C library.
#include "api_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kiv::fuzz::fuzz_api(data, size);
    return 0;
}

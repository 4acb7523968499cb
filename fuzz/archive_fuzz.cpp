// libFuzzer target: arbitrary bytes as an archive, tested and extracted by the real commands.
// Run it with -close_fd_mask=2: header warnings and table reports would flood the terminal.
#include "archive_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kiv::fuzz::fuzz_archive(data, size);
    return 0;
}

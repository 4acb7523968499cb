// One coding job in memory: a source over a copy of some bytes, a sink that collects what is
// written, and a CrcIo without progress line or text conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/byte_io.h"
#include "stream/crcio.h"

namespace kiv::fuzz {

class MemoryJob {
public:
    explicit MemoryJob(const std::string& input)
        : input_(input.begin(), input.end()), source_(input_), sink_(output_) {
        io.text_mode = io.euc_mode = io.verify_mode = false;
    }
    MemoryJob(const MemoryJob&) = delete;
    MemoryJob& operator=(const MemoryJob&) = delete;

    // The bytes written.
    std::string output() const { return std::string(output_.begin(), output_.end()); }

    ByteSource* in() { return &source_; }
    ByteSink* out() { return &sink_; }
    CrcIo io;

private:
    std::vector<std::uint8_t> input_, output_;
    MemorySource source_;
    MemorySink sink_;
};

}  // namespace kiv::fuzz

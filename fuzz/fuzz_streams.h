// One coding job in memory: an input stream over a copy of some bytes, an output stream that
// collects what is written, and a CrcIo without progress line or text conversion, reporting to
// a run of the job's own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/run_context.h"
#include "stream/crcio.h"

namespace kiv::fuzz {

class MemoryJob {
public:
    explicit MemoryJob(const std::string& input) : input_(input + std::string(1, '\0')) {
        // fmemopen refuses an empty buffer; the spare byte is not part of the stream.
        in = input.empty() ? std::fopen("/dev/null", "rb") : fmemopen(input_.data(), input.size(), "rb");
        out = open_memstream(&buf_, &len_);
        if (!in || !out) std::abort();
        io.text_mode = io.euc_mode = io.verify_mode = false;
    }
    ~MemoryJob() {
        close();
        std::free(buf_);
    }
    MemoryJob(const MemoryJob&) = delete;
    MemoryJob& operator=(const MemoryJob&) = delete;

    // Closes both streams and returns the bytes written.
    std::string output() {
        close();
        return std::string(buf_, len_);
    }

    std::FILE* in = nullptr;
    std::FILE* out = nullptr;
    RunContext run;
    CrcIo io{run};

private:
    void close() {
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        in = out = nullptr;
    }

    std::string input_;
    char* buf_ = nullptr;
    std::size_t len_ = 0;
};

}  // namespace kiv::fuzz

// In-memory streams for the pipeline and decoder tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kiv::test {

// A read-only stream over a copy of `data`.
class MemIn {
public:
    explicit MemIn(std::string data) : bytes_(std::move(data)) {
        // fmemopen refuses a zero-sized buffer on some systems; keep one spare byte.
        bytes_.push_back('\0');
        fp = fmemopen(bytes_.data(), bytes_.size() - 1, "rb");
        if (bytes_.size() == 1) fp = std::fopen("/dev/null", "rb");
    }
    ~MemIn() { std::fclose(fp); }
    MemIn(const MemIn&) = delete;
    MemIn& operator=(const MemIn&) = delete;
    std::FILE* fp;

private:
    std::string bytes_;
};

// A growing output stream; str() flushes and returns what was written.
class MemOut {
public:
    MemOut() { fp = open_memstream(&buf_, &len_); }
    ~MemOut() {
        std::fclose(fp);
        std::free(buf_);
    }
    MemOut(const MemOut&) = delete;
    MemOut& operator=(const MemOut&) = delete;
    std::string str() {
        std::fflush(fp);
        return std::string(buf_, len_);
    }
    std::FILE* fp;

private:
    char* buf_ = nullptr;
    std::size_t len_ = 0;
};

}  // namespace kiv::test

// Byte sources and sinks in memory for the pipeline and codec tests, ones that fail, and a
// stream in memory for what a progress line prints.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "stream/byte_io.h"
#include "test_run.h"

namespace kiv::test {

// A source over a copy of `data`.
class MemIn {
public:
    explicit MemIn(std::string data, const char* name = "")
        : bytes_(std::move(data)),
          src({reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()}, name) {}
    // The bytes read so far (where a stream over the data would stand).
    std::size_t taken() const { return bytes_.size() - src.left(); }

private:
    std::string bytes_;

public:
    MemorySource src;
};

// A sink into memory; str() is what was written.
class MemSink {
public:
    std::string str() const { return {bytes_.begin(), bytes_.end()}; }

private:
    std::vector<std::uint8_t> bytes_;

public:
    MemorySink sink{bytes_};
};

// A sink whose every write fails with `err`.
class FailingSink final : public ByteSink {
public:
    explicit FailingSink(const char* name = "out", int err = EBADF) : ByteSink(&test_run(), name), err_(err) {}
    bool put(std::span<const std::uint8_t>) override {
        errno = err_;
        return false;
    }

private:
    int err_;
};

// A source that gives `data` and then fails with `err` (0: a failure that leaves no reason).
class FailingSource final : public ByteSource {
public:
    explicit FailingSource(std::string data, const char* name = "in", int err = EIO)
        : ByteSource(&test_run(), name), data_(std::move(data)), err_(err) {}

private:
    std::size_t pull(std::span<std::uint8_t> into) override {
        const std::size_t n = std::min(into.size(), data_.size() - at_);
        data_.copy(reinterpret_cast<char*>(into.data()), n, at_);
        at_ += n;
        if (n < into.size()) {
            errno = err_;
            failed_ = true;
        }
        return n;
    }

    std::string data_;
    std::size_t at_ = 0;
    int err_;
};

// A growing output stream (a progress line's); str() flushes and returns what was written.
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

#include "stream/byte_io.h"

#include <cassert>
#include <cstring>
#include <unistd.h>


namespace kiv {

void ByteSource::fail() const {
    assert(run_ != nullptr);  // only sources that can fail report
    run_->read_failed(name_);
}

int ByteSource::pull_byte() {
    std::uint8_t c;
    return pull({&c, 1}) == 1 ? c : -1;
}

void ByteSink::fail() const {
    assert(run_ != nullptr);  // only sinks that can fail report
    if (errno == 0) errno = EIO;
    run_->fatal_error(name_);
}

std::size_t FileSource::pull(std::span<std::uint8_t> into) {
    const std::size_t got = std::fread(into.data(), 1, into.size(), fp_);
    if (got < into.size() && std::ferror(fp_)) failed_ = true;
    return got;
}

int FileSource::pull_byte() {
    const int c = std::getc(fp_);
    if (c == EOF) {
        // getc gives EOF for a failed read too: that is no end of the file.
        if (std::ferror(fp_)) failed_ = true;
        return -1;
    }
    return c;
}

bool FileSink::put(std::span<const std::uint8_t> bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), fp_) == bytes.size();
}

std::size_t PreadSource::pull(std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::pread(fd_, into.data() + got, into.size() - got, at_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed_ = true;
            break;
        }
        if (n == 0) break;
        at_ += n;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

std::size_t MemorySource::pull(std::span<std::uint8_t> into) {
    const std::size_t n = into.size() < left() ? into.size() : left();
    if (n) std::memcpy(into.data(), next_, n);
    next_ += n;
    return n;
}

namespace {
// Stateless, so one serves every run of the process.
class StandardErrorSink final : public ByteSink {
public:
    StandardErrorSink() : ByteSink(nullptr, "") {}
    bool put(std::span<const std::uint8_t> bytes) override {
        return std::fwrite(bytes.data(), 1, bytes.size(), stderr) == bytes.size();
    }
};
}  // namespace

ByteSink& standard_error_sink() {
    static StandardErrorSink sink;
    return sink;
}

}  // namespace kiv

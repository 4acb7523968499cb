// Byte sources and sinks: where the coders, the CRC readers and writers and the copier take
// their input from and put their output.  A source fills the span it is given and tells a
// clean end of its input from a failed read; a sink takes spans.  Each knows the name its
// failures are reported under, and the run that a failure ends.  Adapters: a std::FILE, a
// descriptor read at positions (several threads decoding members of one archive), and memory.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/run_context.h"

namespace kiv {

class ByteSource {
public:
    // run: where a failed read is reported (none for a source that cannot fail).
    ByteSource(RunContext* run, const char* name) : run_(run), name_(name) {}
    virtual ~ByteSource() = default;
    ByteSource(const ByteSource&) = delete;
    ByteSource& operator=(const ByteSource&) = delete;

    // Fills `into` as far as the input goes: a short count means its end (ended() from then on).
    // A failed read ends the run: "<name>: <reason>".
    std::size_t read(std::span<std::uint8_t> into) {
        const std::size_t got = try_read(into);
        if (failed_) fail();
        return got;
    }
    // The same, but a failed read returns, short, with failed() raised and errno its reason
    // (for a caller that reports it in its own words).
    std::size_t try_read(std::span<std::uint8_t> into) {
        if (ended_) return 0;
        const std::size_t got = pull(into);
        if (got < into.size()) ended_ = true;
        return got;
    }
    // The next byte, or -1 at the end of the input or after a failed read (told apart by
    // failed()); the text converter reads this way.
    int get() {
        if (ended_) return -1;
        const int c = pull_byte();
        if (c < 0) ended_ = true;
        return c;
    }

    bool ended() const { return ended_; }
    bool failed() const { return failed_; }
    const char* name() const { return name_; }
    // Ends the run for a failed read: "<name>: <reason>" (EIO when the failure left none).
    [[noreturn]] void fail() const;

protected:
    // Up to into.size() bytes, fewer only at the end or on a failure (then failed_ is raised
    // and errno holds the reason).
    virtual std::size_t pull(std::span<std::uint8_t> into) = 0;
    virtual int pull_byte();
    // Reading may go on (the source was moved).
    void restart() { ended_ = failed_ = false; }

    bool failed_ = false;

private:
    bool ended_ = false;
    RunContext* run_;
    const char* name_;
};

class ByteSink {
public:
    // run: where a failed write is reported (none for a sink that cannot fail).
    ByteSink(RunContext* run, const char* name) : run_(run), name_(name) {}
    virtual ~ByteSink() = default;
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    // Takes all the bytes; a failed write ends the run: "<name>: <reason>" (EIO when the
    // failure left none).
    void write(std::span<const std::uint8_t> bytes) {
        errno = 0;
        if (!put(bytes)) fail();
    }
    // One try at all the bytes: false when it failed, errno then the reason (or 0).
    virtual bool put(std::span<const std::uint8_t> bytes) = 0;

    const char* name() const { return name_; }
    [[noreturn]] void fail() const;

private:
    RunContext* run_;
    const char* name_;
};

// A std::FILE read with fread (a byte at a time with getc, as the C library buffers it).
class FileSource final : public ByteSource {
public:
    FileSource(RunContext& run, std::FILE* fp, const char* name) : ByteSource(&run, name), fp_(fp) {}
    std::FILE* file() const { return fp_; }

private:
    std::size_t pull(std::span<std::uint8_t> into) override;
    int pull_byte() override;

    std::FILE* fp_;
};

// A std::FILE written with fwrite.
class FileSink final : public ByteSink {
public:
    FileSink(RunContext& run, std::FILE* fp, const char* name) : ByteSink(&run, name), fp_(fp) {}
    bool put(std::span<const std::uint8_t> bytes) override;
    std::FILE* file() const { return fp_; }

private:
    std::FILE* fp_;
};

// A descriptor read with pread from a position of its own, which moves on with the reads: the
// descriptor's own position, and so any stream over it, stays where it stands.
class PreadSource final : public ByteSource {
public:
    PreadSource(RunContext& run, int fd, off_t offset, const char* name)
        : ByteSource(&run, name), fd_(fd), at_(offset) {}
    // Reads on from `offset`, whatever the last read met.
    void seek(off_t offset) {
        at_ = offset;
        restart();
    }
    off_t offset() const { return at_; }

private:
    std::size_t pull(std::span<std::uint8_t> into) override;

    int fd_;
    off_t at_;
};

// Bytes in memory; its end is the span's end, and it never fails.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes, const char* name = "")
        : ByteSource(nullptr, name), next_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    std::size_t left() const { return static_cast<std::size_t>(end_ - next_); }

private:
    std::size_t pull(std::span<std::uint8_t> into) override;
    int pull_byte() override { return next_ == end_ ? -1 : *next_++; }

    const std::uint8_t* next_;
    const std::uint8_t* end_;
};

// Appends to a vector; it never fails (a lack of memory throws).
class MemorySink final : public ByteSink {
public:
    explicit MemorySink(std::vector<std::uint8_t>& into, const char* name = "")
        : ByteSink(nullptr, name), into_(into) {}
    bool put(std::span<const std::uint8_t> bytes) override {
        into_.insert(into_.end(), bytes.begin(), bytes.end());
        return true;
    }

private:
    std::vector<std::uint8_t>& into_;
};

// The bytes of a piece of text.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Standard error, for remarks whose writes are not checked (put only: it has no run to end).
ByteSink& standard_error_sink();

}  // namespace kiv

// What one member's handling would have written, kept in the order it was written, so that
// members handled on several threads are shown (and written) as one thread shows them: whole,
// one after another, in the archive's order.
//
// Its channels: what stands for standard output, the progress line, the messages and the coder's
// remarks for standard error, and the member's compressed bytes.  A point marks how far each
// channel had got; the replay writes, point by point, what each channel gained since the one
// before (standard output, the line, the remarks, the bytes, then a message), so that a message
// or a byte comes after the characters printed before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "base/file.h"
#include "base/page_vector.h"

namespace kiv {

// Descriptors the pool's workers may hold at once (the files they read, their spill files),
// shared with the jobs that hold them; what is left to the rest of the run is never taken.
class DescriptorBudget {
public:
    explicit DescriptorBudget(std::size_t n) : left_(static_cast<long>(n)) {}
    // False when none is left.
    bool take() {
        long v = left_.load(std::memory_order_relaxed);
        while (v > 0)
            if (left_.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return true;
        return false;
    }
    void give() { left_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<long> left_;
};

// Compressed bytes of one member: in memory up to a budget, the rest in a temporary file
// without a name in the spill directory, so that a large member costs no more heap than a
// small one.
class SpillBuffer {
public:
    static constexpr std::size_t MEMORY_BUDGET = std::size_t{256} << 10;
    // Where the bytes beyond the budget wait; a failure there is reported under this name.
    static const char* directory();

    SpillBuffer() = default;
    ~SpillBuffer() { clear(); }
    SpillBuffer(const SpillBuffer&) = delete;
    SpillBuffer& operator=(const SpillBuffer&) = delete;

    // The spill file's descriptor is taken from `budget` (none left: fails with EMFILE).
    void use_budget(std::shared_ptr<DescriptorBudget> budget) { budget_ = std::move(budget); }
    // False, with errno set, when the bytes cannot be kept.  May throw std::bad_alloc.
    bool append(const char* data, std::size_t n);
    std::int64_t size() const { return size_; }
    void clear();
    // Writes bytes [from, to) to out, in order (each call continues where the last one ended);
    // a failed write ends run naming its writing_name, a failed read of the spill file naming
    // the spill directory.
    void copy_to(RunContext& run, std::FILE* out, std::int64_t from, std::int64_t to);

private:
    PageVector<char> memory_;
    File spill_;
    std::shared_ptr<DescriptorBudget> budget_;
    std::int64_t spilled_ = 0;  // bytes in the spill file
    std::int64_t size_ = 0;
};

class Transcript final : public MessageRecorder {
public:
    Transcript() = default;
    ~Transcript() override;
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // The stream that stands for standard output (opened when first asked for; no memory for it
    // ends run).
    std::FILE* out(RunContext& run);
    // Where a progress line recorded as text goes; it keeps its place before later messages.
    std::string* line() { return &line_; }
    void record_message(const std::string& text, bool from_error) override;
    // What a coder says on standard error ("17"), placed like a byte after the line before it.
    // May throw std::bad_alloc.
    void remark(const char* text, std::size_t n) {
        remarks_.append(text, n);
        mark();
    }
    // The member's bytes: appended by the recorder, followed by a mark().
    SpillBuffer& bytes() { return bytes_; }
    // A point: what every channel holds now comes before what follows.  May throw std::bad_alloc.
    void mark();
    // Drops everything recorded (a first attempt thrown away); a replay starts at the beginning.
    void clear();

    // Writes what was recorded so far to standard output and standard error and forgets it; a
    // recorded error counts for run's exit status from here.
    void replay(RunContext& run);
    // Writes the points recorded and not yet written, and with `to_end` what came after the
    // last one: the line to `progress` (on a terminal each piece flushed, keeping a failed
    // write's reason, as the one-thread line is; elsewhere flushed before the remarks), the
    // remarks to `remarks`, the bytes to `archive`.
    // Failures end run.
    void replay(RunContext& run, std::FILE* archive, std::FILE* progress, std::FILE* remarks, bool to_end,
                bool line_on_terminal = true);

private:
    struct Point {
        std::size_t out_end = 0;  // the bytes of out() up to here are written
        std::size_t line_end = 0;
        std::size_t remarks_end = 0;
        std::int64_t bytes_end = 0;
        std::size_t messages_end = 0;
        bool message = false;  // the point ends with a message (up to messages_end)
    };
    struct Targets {
        RunContext& run;
        std::FILE* archive;
        std::FILE* progress;
        std::FILE* remarks;
        bool flush_line;
        bool line_on_terminal;  // the line is flushed piece by piece, else held in its buffer
    };
    Point now();
    void play(const Targets& to, bool to_end);
    void put(const Targets& to, const Point& p);

    std::vector<Point> points_;
    std::size_t played_ = 0;  // points written
    Point done_;              // how far each channel is written
    std::FILE* fp_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::string line_;
    std::string remarks_;
    std::string messages_;
    SpillBuffer bytes_;
    bool errors_ = false;
};

}  // namespace kiv

// The round-trip fuzz entry on two threads: a file of several segments, grown from the fuzz
// bytes, compressed by the split encoder (its segments and blocks run on a second thread beside
// the caller) must give exactly the one-thread member encoder's bytes, CRC and sizes, and decode
// back to the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "codecs/methods.h"
#include "decode_fuzz_entry.h"
#include "pipeline/member_encode.h"
#include "pipeline/split_encode.h"
#include "stream/indicator.h"

namespace kiv::fuzz {

// Runs the tasks on one worker thread, and on the waiting caller while it waits, each with a
// match finder of its own.
class TwoThreadRunner final : public SegmentRunner {
public:
    explicit TwoThreadRunner(int method) {
        here_.encode_alloc(method);
        there_.encode_alloc(method);
        worker_ = std::thread([this] { loop(); });
    }
    ~TwoThreadRunner() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        worker_.join();
    }
    TwoThreadRunner(const TwoThreadRunner&) = delete;
    TwoThreadRunner& operator=(const TwoThreadRunner&) = delete;

    unsigned parallelism() const override { return 2; }
    void post(SplitTask& job) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.done = false;
            queue_.push_back(&job);
        }
        ready_.notify_one();
    }
    void wait(SplitTask& job) override {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!job.done) {
            if (queue_.empty())
                finished_.wait(lock);
            else
                run_next(lock, here_);
        }
    }
    void run_here(SplitTask& job) override {
        job.run(here_);
        std::lock_guard<std::mutex> lock(mutex_);
        job.done = true;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            run_next(lock, there_);
        }
    }
    // Takes the first queued task and runs it with the lock released.
    void run_next(std::unique_lock<std::mutex>& lock, SlideEncoder& encoder) {
        SplitTask* t = queue_.front();
        queue_.pop_front();
        lock.unlock();
        t->run(encoder);
        lock.lock();
        t->done = true;
        finished_.notify_all();
    }

    SlideEncoder here_, there_;
    std::mutex mutex_;
    std::condition_variable ready_, finished_;
    std::deque<SplitTask*> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

// Two segments and a part, made of the payload over and over, each copy with one byte
// changed: matches reach across the segment boundaries, and the parses agree early, late or never.
inline std::string segmented_file(const std::string& payload, std::size_t segment, unsigned extra) {
    const std::size_t size = 2 * segment + 1 + extra * 997;
    std::string file;
    file.reserve(size);
    const std::string unit = payload.empty() ? std::string(1, '\0') : payload;
    for (std::size_t copy = 0; file.size() < size; ++copy) {
        std::string piece = unit;
        piece[copy % piece.size()] = static_cast<char>(piece[copy % piece.size()] ^ static_cast<char>(copy + 1));
        file += piece;
    }
    file.resize(size);
    return file;
}

inline std::FILE* file_holding(const std::string& data) {
    std::FILE* f = std::tmpfile();
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fflush(f) != 0) std::abort();
    std::rewind(f);
    return f;
}

struct MemberBytes {
    std::string bytes, line;
    std::uint16_t crc = 0;
    std::int64_t original = 0, packed = 0;
    std::string tag;
};

// 0 when the two-thread bytes are the one-thread bytes and decode back.
inline int fuzz_roundtrip_threads(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int method = data[0] % 2 ? KV6 : KV5;
    SplitOptions options;
    options.segment = std::size_t{2} << methods[static_cast<std::size_t>(method)].dicbit;  // two windows
    options.never_agree = (data[1] & 0x80) != 0;
    const std::string file =
        segmented_file(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), options.segment, data[1] & 7);
    const auto n = static_cast<std::int64_t>(file.size());

    MemberBytes one, two;
    {
        char* buf = nullptr;
        std::size_t len = 0;
        std::FILE* in = file_holding(file);
        std::FILE* out = open_memstream(&buf, &len);
        Indicator indicator(&one.line, false, false, 0);
        RunContext run;
        MemberEncoder encoder(run, indicator, TextOptions{}, method);
        char tag[5];
        one.crc = encoder.encode_kvzuf(in, out, n, &one.original, &one.packed, "file", tag);
        one.tag.assign(tag, 5);
        std::fclose(out);
        std::fclose(in);
        one.bytes.assign(buf, len);
        std::free(buf);
    }
    {
        char* buf = nullptr;
        std::size_t len = 0;
        std::FILE* in = file_holding(file);
        std::FILE* out = open_memstream(&buf, &len);
        Indicator indicator(&two.line, false, false, 0);
        TwoThreadRunner runner(method);
        SplitResult r;
        RunContext run;
        const bool split = split_encode(run, fileno(in), out, n, method, "file", indicator, runner, options, r);
        std::fclose(out);
        std::fclose(in);
        two.bytes.assign(buf, len);
        std::free(buf);
        if (!split) return 1;
        two.crc = r.crc;
        two.original = r.original;
        two.packed = r.packed;
        two.tag.assign(r.method_tag, 5);
    }
    if (one.bytes != two.bytes || one.line != two.line || one.original != two.original ||
        one.packed != two.packed || one.tag != two.tag)
        return 2;
    if (one.packed >= one.original) return 0;  // stored instead: nothing to decode
    if (one.crc != two.crc) return 3;
    const FuzzDecoded d = decode_in_memory(one.bytes, n, method);
    if (d.status != -1 || d.out != file || d.crc != one.crc) return 4;
    return 0;
}

}  // namespace kiv::fuzz

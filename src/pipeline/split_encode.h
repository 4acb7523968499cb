// One large file compressed on several threads, with the bytes of the one-thread run.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/page_vector.h"
#include "codecs/methods.h"
#include "codecs/slide_encode.h"
#include "codecs/slide_split.h"
#include "pipeline/work_pool.h"
#include "stream/crcio.h"
#include "stream/indicator.h"

namespace kiv {

// A unit of work of a split file: a segment's parse, or the coding of one block.
struct SplitTask : WorkPool::Task {
    // Runs on some worker; the match finder is that worker's, free for the time of the call.
    virtual void run(SlideEncoder& encoder) = 0;
    // On a work pool: the match finders of its threads (and of those that wait), by number,
    // set by the runner that hands the task over.
    SlideEncoder* const* finders = nullptr;
    void work(unsigned worker) final { run(*finders[worker]); }
    // A short task (a block's coding, or a parse again, which meets the first parse within a
    // few windows as a rule; not a parse): one that a waiting thread may take on without
    // holding up what it waits for for long, and one that is waited for soon.
    bool brief = false;
    // Set by the runner when the task could not run for want of memory: the file is then
    // compressed the ordinary way.
    bool failed = false;
};

// A segment's parse: the slice of the file it reads and what it gives back.  A job is used again
// for later segments, its buffers with it.
struct SegmentJob final : SplitTask {
    PageVector<std::uint8_t> bytes;  // the slice: parse.size of them
    SegmentParse parse;

    // The slice is read by the job itself when fd >= 0: the bytes [parse.offset, read_to) of
    // the file; fewer mean that the file ends there (parse.to_eof, and the parse runs to it).
    // The CRC is that of the bytes [crc_from, crc_to) of what was read (all to the file's end
    // when it ends inside).
    int fd = -1;
    std::int64_t read_to = 0;
    std::int64_t crc_from = 0, crc_to = 0;
    const std::atomic<bool>* abandon = nullptr;
    std::uint16_t crc = 0;
    std::int64_t crc_length = 0;
    std::int64_t read_failed_at = -1;  // a read failed there, for that reason
    int read_errno = 0;

    // The joining thread's: how this segment follows on from the one before (linked: decided),
    // where the two parses agree or, when they do not, the parse again from the exact state.
    bool linked = false;
    Agreement join;
    std::shared_ptr<SegmentJob> redo;
    bool read_whole = false;  // the slice was seen to be whole: the file goes on behind it

    void run(SlideEncoder& encoder) override;
    // Ready to be used for another segment (its memory kept).
    void reset();
};

// Where split tasks run.  The encoder that runs a parse must have been set up for the file's
// method (encode_alloc).
class SegmentRunner {
public:
    virtual ~SegmentRunner() = default;
    // How many tasks may run at once.
    virtual unsigned parallelism() const = 0;
    // Hands the task over; it runs some time later, on some thread.
    virtual void post(SplitTask& task) = 0;
    // Until the task has run (the caller may be made to run queued tasks meanwhile).
    virtual void wait(SplitTask& task) = 0;
    // Whether the task has run already (without waiting; false when not known).
    virtual bool finished(SplitTask& task) {
        (void)task;
        return false;
    }
    // Whether a file may hold one more segment in flight (each holds a slice of the file and
    // its parse: about a megabyte and a half), shared by the files split at once; `needed`: the
    // file holds fewer than the two it needs to go on, and gets it anyway.  Each segment held is
    // given back by release_segment().
    virtual bool hold_segment(bool needed) {
        (void)needed;
        return true;
    }
    virtual void release_segment() {}
    // The buffer size of the block coder whose blocks the split reproduces (that of the encoder
    // that would compress the file alone); 0 when none can be had.  By default what a block
    // coder's allocation gives now.
    virtual unsigned block_size();
};

struct SplitOptions {
    // Bytes per segment, rounded down to whole windows (at least two).
    std::size_t segment = std::size_t{512} << 10;
    // Tests: the parses never agree, so that every segment after the first is parsed again;
    // never_meet as well: the parse again never meets the first parse and runs to its end.
    bool never_agree = false;
    bool never_meet = false;
};

// Segments a split may hold in flight on `threads` threads: one being joined, one running on
// every thread, and one queued, so that no thread waits for the next while the joining one
// parses.
constexpr unsigned segments_in_flight(unsigned threads) { return threads + 2; }

// Files of at least this many bytes are split (four segments of the default size).
constexpr std::int64_t SPLIT_MIN_SIZE = std::int64_t{2} << 20;

// Whether a run's files may be split at all: a method that codes in blocks, and bytes read
// without conversion (a converted file's size is not its coded length).
constexpr bool run_may_split(int method, TextOptions text) {
    return methods[static_cast<std::size_t>(method)].splittable() && !text.text_mode && !text.euc_mode;
}

// Whether a file of `size` bytes is split in such a run, given threads to split it on.
constexpr bool file_splits(int method, TextOptions text, std::int64_t size) {
    return run_may_split(method, text) && size >= SPLIT_MIN_SIZE;
}

struct SplitResult {
    std::uint16_t crc = 0;
    std::int64_t original = 0;
    std::int64_t packed = 0;
    std::int64_t bytes_read = 0;  // taken from the file
    char method_tag[5] = {};
    // When split_encode gives up because a read of the file failed: the offset it read from
    // and the reason (else -1 and 0).
    std::int64_t read_failed_at = -1;
    int read_errno = 0;
};

// Compresses the file open as fd (at its start) into out with method 5 or 6, as
// MemberEncoder::encode_kvzuf would with the indicator `progress` and the header's size `size`:
// the same bytes written, the same characters shown, interleaved alike.  False when the work
// must be done the ordinary way instead (the file could not be read, a run that ends, no
// memory); what was written and shown then is to be thrown away, and fd is anywhere.
bool split_encode(int fd, ByteSink& out, std::int64_t size, int method, const char* name, Indicator& progress,
                  SegmentRunner& runner, const SplitOptions& options, SplitResult& result,
                  const std::atomic<bool>* abandon = nullptr, ByteSink& notes = standard_error_sink());

}  // namespace kiv

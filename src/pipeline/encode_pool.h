// Members compressed on worker threads and handed back, whole, to the one thread that writes the
// archive.
//
// A worker never prints and never ends the run (what it cannot get, memory or a descriptor, it
// leaves to the writer: Failure::redo).  It records what the single-threaded run would
// have done with the member: the characters of its progress line and the compressed bytes,
// interleaved as they came (a list of points "line so far, output so far"), and where a read
// failed.  The writer replays that record into the archive and onto standard output, and raises
// the failure at the same point, so that the bytes, the lines and the messages are those of the
// single-threaded run.
//
// Ownership: a job belongs to the submitter until submit(), to the pool until it is done, and
// to the submitter again once wait() has returned; the hand-over goes through the pool's mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/page_vector.h"
#include "pipeline/split_encode.h"
#include "stream/crcio.h"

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
    // a failed write ends run naming its writing_name, a failed read of the spill file
    // naming the spill directory.
    void copy_to(RunContext& run, std::FILE* out, std::int64_t from, std::int64_t to);

private:
    PageVector<char> memory_;
    File spill_;
    std::shared_ptr<DescriptorBudget> budget_;
    std::int64_t spilled_ = 0;  // bytes in the spill file
    std::int64_t size_ = 0;
};

struct EncodeJob {
    // Given by the submitter.
    std::string path;
    std::string name;  // the member's name, as its progress line shows it
    struct stat st {};  // the status the member's header was built from
    std::int64_t size = 0;  // the header's original size, above 0

    // Filled by the worker.
    // The file, open for reading: kept when the writer is to store it (the attempt did not
    // shrink it) or a failure is to be raised, else closed by the worker.
    File file;
    bool open_failed = false;
    int open_errno = 0;
    std::uint16_t crc = 0;
    std::int64_t original = 0;
    std::int64_t packed = 0;
    char method_tag[5] = {};
    bool changed = false;  // compressed and smaller: whether the file changed while it was read
    std::int64_t bytes_read = 0;

    struct Point {
        std::size_t line_end;     // characters of `line` printed before
        std::int64_t output_end;  // the bytes of `output` up to here are written
        std::size_t notes_end;    // the characters of `notes` up to here are written
    };
    // read: the file could not be read; spill: its bytes could not be kept in the spill
    // directory; redo: the worker had not the memory or the descriptors to do it, and the writer
    // compresses the file itself, as a single-threaded run does (nothing recorded counts).
    enum class Failure { none, read, spill, redo };
    std::string line;
    std::string notes;  // what the coder said on standard error ("17"), in order
    std::vector<Point> points;
    Failure failure = Failure::none;
    int failure_errno = 0;
    SpillBuffer output;

    // Writes the record: the line to `progress`, the bytes to `archive`, the coder's remarks to
    // `remarks`, in the order they came.
    // A recorded failure is raised in run where it happened: a read error as read_error()
    // (naming its reading_name), a failed spill naming the spill directory.  Not for redo.
    void replay(RunContext& run, std::FILE* archive, std::FILE* progress, std::FILE* remarks = stderr);

    // Under the pool's mutex only.
    bool done = false;

    // Drops what a first attempt recorded (a large file redone the ordinary way).
    void clear_record();

    // Gives the file's descriptor back to the pool's budget when the job goes with it.
    std::shared_ptr<DescriptorBudget> budget;
    ~EncodeJob() {
        if (file && budget) budget->give();
    }
};

class EncodePool {
public:
    struct Options {
        unsigned threads = 2;
        TextOptions text;
        MethodNumber compress_method = KV6;  // above KV0: the pool never stores
        bool quiet = false;
        int quiet_mode = 0;
        bool line_on_terminal = false;  // the progress lines go to a terminal
        // The writer's block size (MemberEncoder::block_size): a worker must code the same
        // blocks, and one whose allocation gave another size is not started (0: not checked).
        unsigned block_size = 0;
        // Descriptors the workers may hold at once.
        std::size_t descriptors = 64;
    };
    // Takes every worker's encoder memory at once, on the calling thread, and starts as many of
    // the threads asked for as the system gives (memory, threads), keeping room in memory for
    // the rest of the run; threads() tells how many.  Says nothing.  Each worker has a context
    // of its own in run.
    EncodePool(RunContext& run, const Options& options);
    ~EncodePool();
    EncodePool(const EncodePool&) = delete;
    EncodePool& operator=(const EncodePool&) = delete;

    // Only when threads() > 0.
    void submit(const std::shared_ptr<EncodeJob>& job);
    // Until the job is done.
    void wait(const EncodeJob& job);
    // The file a job done kept open (none when the worker closed it), handed to the writer.
    File take_file(EncodeJob& job);
    // Descriptors the jobs submitted may hold: one for each not done yet, and one for each
    // done whose file is kept and not taken.
    std::size_t descriptors_owed();
    // The worker threads running: fewer than asked for (none, even) when no more could be had.
    unsigned threads() const { return options_.threads; }

    // Tests: split files never resynchronise (every segment is parsed twice).
    SplitOptions split_options;

private:
    struct Worker;
    class Runner;
    void work(Worker& worker);
    bool splits(const EncodeJob& job) const;
    void compress(Worker& w, EncodeJob& j, std::FILE* fp);
    void run_segment(Worker& w, SplitTask& job);

    RunContext& run_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<EncodeJob>> queue_;
    std::size_t descriptors_owed_ = 0;
    // Segments and blocks of large files, taken before any member: a worker that splits a file
    // waits for them.
    std::deque<SplitTask*> segments_;
    // Segments held by the files split at once: as many as one file would hold alone, beyond
    // the two each needs.
    unsigned segments_held_ = 0;
    bool stopping_ = false;
    std::atomic<bool> abandon_{false};  // the run ends: workers stop reading
    std::shared_ptr<DescriptorBudget> budget_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
};

// Whether the open file differs from what its status said before it was read: another file
// under the name, another size or modification time, or another number of bytes read.
bool changed_while_read(std::FILE* fp, const struct stat& before, std::int64_t bytes_read);

}  // namespace kiv

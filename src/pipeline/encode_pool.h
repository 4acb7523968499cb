// Members compressed on worker threads and handed back, whole, to the one thread that writes the
// archive.
//
// A worker never prints and never ends the run (what it cannot get, memory or a descriptor, it
// leaves to the writer: Failure::redo).  It records what the single-threaded run would
// have done with the member in a transcript: the characters of its progress line, the coder's
// remarks and the compressed bytes, interleaved as they came, and where a read failed.  The
// writer replays that record into the archive and onto standard output, and raises the failure
// at the same point, so that the bytes, the lines and the messages are those of the
// single-threaded run.
//
// Jobs go to the workers in batches (consecutive jobs, one worker each, one wake-up a batch),
// so that many small files cost the writer little more than their bytes.  A small member is
// built whole by its worker, header and data as they go into the archive (compressed, or stored
// when that does not pay), for the writer to append without going back to its header.
//
// Ownership: a job belongs to the submitter until submit(), to the pool until it is done, and
// to the submitter again once wait() has returned (the work pool's hand-over).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/file.h"
#include "format/header.h"
#include "pipeline/split_encode.h"
#include "pipeline/transcript.h"
#include "pipeline/work_pool.h"
#include "stream/crcio.h"

namespace kiv {

class EncodePool;
struct EncodeJob;

// Jobs done one after another by one worker.
struct EncodeBatch final : WorkPool::Task {
    std::vector<std::shared_ptr<EncodeJob>> jobs;
    EncodePool* pool = nullptr;
    bool done = false;         // waited for
    std::size_t taken = 0;     // its jobs waited for
    void work(unsigned worker) override;
};

struct EncodeJob final {
    // Given by the submitter.
    std::string path;
    std::string name;  // the member's name, as its progress line shows it
    struct stat st {};  // the status the member's header was built from
    std::int64_t size = 0;  // the header's original size, above 0
    // The header as first written (its sizes, CRC and method still to come), for a member the
    // worker may build whole (not split, and up to EncodePool::WHOLE_LIMIT).
    MemberHeader header;
    HeaderForm form = HeaderForm::generic;

    // Built by the worker (whole): the member's final header and data, to be written as they
    // are; `member` holds them, and the record has no bytes.  Not built: the record holds the
    // compressed bytes and the writer makes the header (and a stored copy) itself.
    bool whole = false;
    std::string member;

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

    // read: the file could not be read; spill: its bytes could not be kept in the spill
    // directory; redo: the worker had not the memory or the descriptors to do it, and the writer
    // compresses the file itself, as a single-threaded run does (nothing recorded counts).
    enum class Failure { none, read, spill, redo };
    Failure failure = Failure::none;
    int failure_errno = 0;
    // The line, the coder's remarks ("17") and the bytes, with the point of a failure.
    Transcript record;

    // Writes the record: the line to `progress`, the bytes to `archive`, the coder's remarks to
    // `remarks`, in the order they came.
    // A recorded failure is raised in run where it happened: a read error as read_error()
    // (naming its reading_name), a failed spill naming the spill directory.  Not for redo.
    void replay(RunContext& run, std::FILE* archive, std::FILE* progress, std::FILE* remarks = stderr);

    // The pool that compresses it (set by submit()), and the batch it goes in.
    EncodePool* pool = nullptr;
    EncodeBatch* batch = nullptr;
    std::exception_ptr error;  // what its work threw, for wait()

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
        // A batch ends with this many jobs, or once its files' sizes reach batch_bytes.
        std::size_t batch_jobs = 32;
        std::int64_t batch_bytes = std::int64_t{256} << 10;
    };
    // Takes every worker's encoder memory at once, on the calling thread, and starts as many of
    // the threads asked for as the system gives (memory, threads), keeping room in memory for
    // the rest of the run; threads() tells how many.  Says nothing.  Each worker has a context
    // of its own in run.
    EncodePool(RunContext& run, const Options& options);
    ~EncodePool();
    EncodePool(const EncodePool&) = delete;
    EncodePool& operator=(const EncodePool&) = delete;

    // Only when threads() > 0.  Adds the job to the open batch, which goes to the workers when
    // full (or at send()).
    void submit(const std::shared_ptr<EncodeJob>& job);
    // Hands the open batch over, if it holds any job.
    void send();
    // Until the job is done (its batch handed over first if it was not).  What its work threw
    // is thrown here.
    void wait(EncodeJob& job);
    // The file a job done kept open (none when the worker closed it), handed to the writer.
    File take_file(EncodeJob& job);
    // Descriptors the jobs submitted may hold: one for each not done yet, and one for each
    // done whose file is kept and not taken.
    std::size_t descriptors_owed();
    // The worker threads running: fewer than asked for (none, even) when no more could be had.
    unsigned threads() const { return options_.threads; }

    // Tests: split files never resynchronise (every segment is parsed twice).
    SplitOptions split_options;

    // Members up to this size are built whole by their workers (not split: smaller than a split).
    static constexpr std::int64_t WHOLE_LIMIT = 3584;
    // ... and their header and data together no more than this: what the writer's stream holds
    // before it writes (the C library's buffer for a file, 4 KiB and up).  A one-thread run then
    // writes such a member at its end, after its line, where the writer writes one built whole:
    // a write that fails stops both after the same line.
    static constexpr std::size_t WHOLE_BYTES = 4096;

private:
    friend struct EncodeJob;
    friend struct EncodeBatch;
    struct Worker;
    class Runner;
    void run_job(unsigned worker, EncodeJob& j);
    bool splits(const EncodeJob& job) const;
    void compress(unsigned worker, EncodeJob& j, int fd);
    void run_batch(unsigned worker, EncodeBatch& batch);

    Options options_;
    // Batches handed over whose jobs are not all waited for, held while the pool may touch
    // them, and the batch being filled.
    std::deque<std::shared_ptr<EncodeBatch>> in_pool_;
    std::shared_ptr<EncodeBatch> open_;
    std::int64_t open_bytes_ = 0;
    std::atomic<std::size_t> descriptors_owed_{0};
    // Segments held by the files split at once: as many as one file would hold alone, beyond
    // the two each needs.
    std::atomic<unsigned> segments_held_{0};
    std::atomic<bool> abandon_{false};  // the run ends: workers stop reading
    std::shared_ptr<DescriptorBudget> budget_;
    std::vector<std::unique_ptr<Worker>> workers_;
    // Their match finders, by worker number, for the segments and blocks of split files.
    std::vector<SlideEncoder*> finders_;
    // Last: its threads end before what they work on goes.  Segments and blocks of large files
    // are handed over ahead of any member: a worker that splits a file waits for them.
    std::unique_ptr<WorkPool> pool_;
};

// Whether the open file differs from what its status said before it was read: another file
// under the name, another size or modification time, or another number of bytes read.
bool changed_while_read(std::FILE* fp, const struct stat& before, std::int64_t bytes_read);
bool changed_while_read(int fd, const struct stat& before, std::int64_t bytes_read);

// The buffer the C library would give a file of that status itself (BUFSIZ at most), so that
// the reads come in the same pieces.
std::size_t read_buffer_size(const struct stat& st);

}  // namespace kiv

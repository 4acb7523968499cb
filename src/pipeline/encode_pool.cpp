// Worker threads that compress members ahead of the archive's writer (see encode_pool.h).
//
// What the system does not give is never an error of the run: the pool starts the threads it
// can get (none at all, when none can be had), and a worker that finds no memory or descriptor
// for a job marks it redo, for the writer to compress as a single-threaded run would.
//
// A worker reads its file through a stream of its own whose read function never fails: a read
// error is noted in the job (with the point of the record where it happened) and looks like the
// end of the file, so that the encoder runs on without ending the run.  Its compressed bytes go
// to an unbuffered stream whose write function appends them to the job's buffer and notes the
// point, so that every write is placed after the progress characters printed before it.
#include "pipeline/encode_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "codecs/methods.h"
#include "pipeline/member_encode.h"
#include "stream/indicator.h"

namespace kiv {

bool changed_while_read(std::FILE* fp, const struct stat& before, std::int64_t bytes_read) {
    return changed_while_read(fileno(fp), before, bytes_read);
}

std::size_t read_buffer_size(const struct stat& st) {
    return st.st_blksize > 0 && st.st_blksize < BUFSIZ ? static_cast<std::size_t>(st.st_blksize) : BUFSIZ;
}

bool changed_while_read(int fd, const struct stat& before, std::int64_t bytes_read) {
    struct stat after;
    if (::fstat(fd, &after) != 0) return true;
    return after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
           after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
           bytes_read != static_cast<std::int64_t>(before.st_size);
}

// --- EncodeJob

void EncodeJob::replay(RunContext& run, std::FILE* archive, std::FILE* progress, std::FILE* remarks) {
    const bool terminal = !pool || pool->options_.line_on_terminal;
    record.replay(run, archive, progress, remarks, false, terminal);
    if (failure == Failure::read) {
        errno = failure_errno;
        run.read_error();
    }
    if (failure == Failure::spill) {
        errno = failure_errno;
        run.fatal_error(SpillBuffer::directory());
    }
    record.replay(run, archive, progress, remarks, true, terminal);  // the rest of the line
}

// --- The worker's streams

namespace {

struct Recording {
    EncodeJob* job;
    const std::atomic<bool>* abandon;
    int fd;
    // A read to fail when it reaches this offset of the file, as the split's read failed there.
    std::int64_t fail_at = -1;
    int fail_errno = 0;
    std::int64_t offset = 0;  // bytes read
    std::string* member = nullptr;  // where the bytes go when the member is built whole

    void fail(EncodeJob::Failure kind, int err) {
        job->record.mark();
        job->failure = kind;
        job->failure_errno = err != 0 ? err : EIO;
    }
    // Memory or descriptors ran short: the writer does the file instead.  Nothing of the record
    // is used, so no point is noted (which could need memory itself).
    void redo() { job->failure = EncodeJob::Failure::redo; }
};

// What a worker cannot get, where a single-threaded run would go on: the writer does the work.
bool worker_short_of(int err) { return err == ENOMEM || err == EMFILE || err == ENFILE; }

// The stream functions run inside the C library: nothing may be thrown through them.
ssize_t read_file(void* cookie, char* buf, std::size_t n) {
    auto& r = *static_cast<Recording*>(cookie);
    if (r.job->failure != EncodeJob::Failure::none || r.abandon->load(std::memory_order_relaxed)) return 0;
    try {
        if (r.fail_at >= 0 && r.offset + static_cast<std::int64_t>(n) > r.fail_at) {
            r.fail(EncodeJob::Failure::read, r.fail_errno);
            return 0;
        }
        for (;;) {
            const ssize_t got = ::read(r.fd, buf, n);
            if (got >= 0) {
                r.offset += got;
                return got;
            }
            if (errno == EINTR) continue;
            r.fail(EncodeJob::Failure::read, errno);
            return 0;
        }
    } catch (...) {
        r.redo();
        return 0;
    }
}

ssize_t write_output(void* cookie, const char* buf, std::size_t n) {
    auto& r = *static_cast<Recording*>(cookie);
    if (r.job->failure != EncodeJob::Failure::none) return static_cast<ssize_t>(n);
    try {
        if (r.member) {
            r.member->append(buf, n);
            return static_cast<ssize_t>(n);
        }
        // A failure lies in front of the bytes that could not be kept.
        if (!r.job->record.bytes().append(buf, n)) {
            const int err = errno != 0 ? errno : EIO;
            if (worker_short_of(err)) {
                r.redo();
                return static_cast<ssize_t>(n);
            }
            r.fail(EncodeJob::Failure::spill, err);
            return static_cast<ssize_t>(n);
        }
        r.job->record.mark();
    } catch (...) {
        r.redo();
    }
    return static_cast<ssize_t>(n);
}

// The coder's remarks, placed like the bytes after the progress characters printed before them.
ssize_t write_notes(void* cookie, const char* buf, std::size_t n) {
    auto& r = *static_cast<Recording*>(cookie);
    try {
        r.job->record.remark(buf, n);
    } catch (...) {
        r.redo();
    }
    return static_cast<ssize_t>(n);
}

// Workers hold the interrupt signals back, so that the handler runs on the writer's thread, as
// in a single-threaded run.  A signal sent to a worker itself is passed on to the process.
void pass_on_signals() {
    const sigset_t set = interrupt_signals();
    const timespec now{0, 0};
    for (int signo; (signo = ::sigtimedwait(&set, nullptr, &now)) > 0;) ::kill(::getpid(), signo);
}

}  // namespace

// --- EncodePool

struct EncodePool::Worker {
    Worker(RunContext& run, const Options& o)
        : context(RunContext::Worker{}, run),
          options(o),
          indicator(&idle_line, false, true, 0),
          encoder(context, indicator, o.text, o.compress_method) {}
    // The line from its start, recorded into `line` (a job's, until it is done).
    void show_into(std::string* line) {
        indicator = Indicator(line, options.line_on_terminal, options.quiet, options.quiet_mode);
    }
    // Its streams, made once and kept for every job, reading and writing through `rec`: each
    // stream made or closed takes a lock that every thread of the process shares.  False when
    // they cannot be had.
    bool streams_for(std::size_t in_buffer) {
        if (in && in_buffer_ == in_buffer) {
            __fpurge(in.get());  // nothing of the last file is left to be read
            std::clearerr(in.get());
        } else {
            in.reset(::fopencookie(&rec, "r", cookie_io_functions_t{read_file, nullptr, nullptr, nullptr}));
            if (!in || std::setvbuf(in.get(), nullptr, _IOFBF, in_buffer) != 0) {
                in.reset();
                return false;
            }
            in_buffer_ = in_buffer;
        }
        for (auto [stream, write] : {std::pair{&out, &write_output}, std::pair{&notes, &write_notes}}) {
            if (*stream) {
                std::clearerr(stream->get());
                continue;
            }
            stream->reset(::fopencookie(&rec, "w", cookie_io_functions_t{nullptr, write, nullptr, nullptr}));
            if (!*stream || std::setvbuf(stream->get(), nullptr, _IONBF, 0) != 0) {
                stream->reset();
                return false;
            }
        }
        return true;
    }
    RunContext context;  // the worker thread's
    const Options& options;
    std::string idle_line;  // where the line goes between jobs: nothing is shown then
    Indicator indicator;
    MemberEncoder encoder;
    Recording rec{};  // the job's
    std::string data;  // the data of a member built whole, as it comes
    File in, out, notes;

private:
    std::size_t in_buffer_ = 0;
};

// Address space kept free while the workers are set up: what their stacks and encoders may not
// take, so that the writer and the jobs' records still find memory when the system has little.
constexpr std::size_t SETUP_HEADROOM = std::size_t{16} << 20;

EncodePool::EncodePool(RunContext& run, const Options& options)
    : options_(options), budget_(std::make_shared<DescriptorBudget>(options.descriptors)) {
    const unsigned wanted = options_.threads;
    options_.threads = 0;
    void* const headroom = ::mmap(nullptr, SETUP_HEADROOM, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (headroom == MAP_FAILED) return;  // no room for a thread beside the writer
    // A worker whose encoder would code other blocks than the writer's would write other bytes.
    for (unsigned i = 0; i < wanted; ++i) {
        try {
            auto w = std::make_unique<Worker>(run, options_);
            if (!w->encoder.try_prepare()) break;
            if (options_.block_size != 0 && w->encoder.block_size() != options_.block_size) break;
            workers_.push_back(std::move(w));
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    try {
        for (auto& w : workers_) finders_.push_back(w->encoder.slide_encoder());
        pool_ = std::make_unique<WorkPool>(static_cast<unsigned>(workers_.size()));
    } catch (const std::bad_alloc&) {
        pool_.reset();
    }
    workers_.resize(pool_ ? pool_->threads() : 0);  // the threads running do the work
    finders_.resize(workers_.size());
    ::munmap(headroom, SETUP_HEADROOM);
    // Read by the workers only for a job, handed over by the work pool after this.
    options_.threads = static_cast<unsigned>(workers_.size());
}

EncodePool::~EncodePool() {
    abandon_.store(true);  // a run that ends early does not wait for whole files
    pool_.reset();
}

void EncodePool::submit(const std::shared_ptr<EncodeJob>& job) {
    job->budget = budget_;
    job->record.bytes().use_budget(budget_);
    job->pool = this;
    // A large file goes alone, so that the members done before it are written meanwhile.
    const bool large = splits(*job) || job->size >= options_.batch_bytes;
    if (large) send();
    if (!open_) {
        open_ = std::make_shared<EncodeBatch>();
        open_->pool = this;
    }
    open_->jobs.push_back(job);
    job->batch = open_.get();
    open_bytes_ += job->size;
    ++descriptors_owed_;
    if (large || open_->jobs.size() >= options_.batch_jobs || open_bytes_ >= options_.batch_bytes) send();
}

void EncodePool::send() {
    if (!open_ || open_->jobs.empty()) return;
    in_pool_.push_back(open_);
    try {
        pool_->submit(*open_);
    } catch (...) {
        in_pool_.pop_back();
        throw;
    }
    open_.reset();
    open_bytes_ = 0;
}

void EncodePool::wait(EncodeJob& job) {
    EncodeBatch* const batch = job.batch;
    if (!batch) return;
    if (batch == open_.get()) send();
    if (!batch->done) {
        pool_->wait(*batch);
        batch->done = true;
    }
    job.batch = nullptr;
    if (++batch->taken == batch->jobs.size()) {
        const auto it =
            std::find_if(in_pool_.begin(), in_pool_.end(), [&](const auto& p) { return p.get() == batch; });
        if (it != in_pool_.end()) in_pool_.erase(it);
    }
    if (job.error) {
        const std::exception_ptr error = std::move(job.error);
        job.error = nullptr;
        std::rethrow_exception(error);
    }
}

File EncodePool::take_file(EncodeJob& job) {
    if (job.file) {
        --descriptors_owed_;
        budget_->give();  // the writer's own from now on
    }
    return std::move(job.file);
}

std::size_t EncodePool::descriptors_owed() { return descriptors_owed_.load(); }

void EncodeJob::clear_record() {
    record.clear();
    failure = Failure::none;
    failure_errno = 0;
}

void EncodeBatch::work(unsigned worker) { pool->run_batch(worker, *this); }

// A splitting worker's view of the pool: tasks run on the workers' match finders, and the
// splitting one runs queued tasks itself while it waits (see wait()).
class EncodePool::Runner final : public SegmentRunner {
public:
    Runner(EncodePool& pool, Worker& w, unsigned number) : pool_(pool), w_(w), number_(number) {}
    unsigned parallelism() const override { return pool_.options_.threads; }
    void post(SplitTask& job) override {
        job.finders = pool_.finders_.data();
        // A block's coding (or a parse again) is waited for soonest: before the parses queued.
        pool_.pool_->submit(job, true, job.brief);
    }
    void wait(SplitTask& job) override {
        // The awaited task if no one has started it, else a block's coding; a parse only in
        // a pool of two, where this thread is half of it, and only while it waits for a parse.
        // With more threads, or while a block is awaited, a parse taken here would hold up the
        // joining for its whole length while the others keep up.
        const bool any = pool_.options_.threads <= 2 && !job.brief;
        try {
            // Dropped at the pool's end: the run ends, the file is not finished.
            if (!pool_.pool_->wait(job, number_, [&](const WorkPool::Task& t) {
                    return any || &t == &job || static_cast<const SplitTask&>(t).brief;
                }))
                job.failed = true;
        } catch (...) {
            job.failed = true;  // memory ran short: the file is then compressed the ordinary way
        }
    }
    bool finished(SplitTask& job) override { return pool_.pool_->finished(job); }
    unsigned block_size() override { return w_.encoder.block_size(); }
    bool hold_segment(bool needed) override {
        auto& held = pool_.segments_held_;
        for (unsigned v = held.load(); ;) {
            if (!needed && v >= segments_in_flight(pool_.options_.threads)) return false;
            if (held.compare_exchange_weak(v, v + 1)) return true;
        }
    }
    void release_segment() override { --pool_.segments_held_; }

private:
    EncodePool& pool_;
    Worker& w_;
    const unsigned number_;  // the worker's
};

// Large files of the block-coding methods, read without conversion, on more than one thread.
bool EncodePool::splits(const EncodeJob& j) const {
    return options_.threads > 1 && file_splits(options_.compress_method, options_.text, j.size);
}

namespace {

// After the attempt at compressing, what the writer would do next: a stored copy read anew
// where compressing did not pay, whether the file changed while it was read, the final header.
void finish_whole(MemberEncoder& encoder, EncodeJob& j, Recording& rec, std::FILE* in, std::FILE* out) {
    if (j.failure != EncodeJob::Failure::none) return;
    try {
        if (j.packed >= j.original) {
            if (::lseek(rec.fd, 0, SEEK_SET) != 0) {
                rec.fail(EncodeJob::Failure::read, errno);
                return;
            }
            rec.offset = 0;
            rec.fail_at = -1;
            __fpurge(in);
            std::clearerr(in);
            rec.member->clear();
            j.crc = encoder.encode_stored_crc(in, out, j.size, &j.original, &j.packed);
            if (j.failure != EncodeJob::Failure::none) return;
            std::memcpy(j.method_tag, methods[KV0].tag, 5);
            j.bytes_read = encoder.bytes_read();
        }
        j.changed = changed_while_read(rec.fd, j.st, j.bytes_read);
        MemberHeader& h = j.header;
        h.data_crc = j.crc;
        h.original_size = j.original;
        h.packed_size = j.packed;
        std::memcpy(h.method_tag, j.method_tag, 5);
        std::uint8_t buf[HEADER_BUFFER] = {};
        const char* refusal = nullptr;
        const std::size_t n = header_bytes(j.form, h, buf, &refusal);
        // The writer refuses it where a one-thread run does: before the member's line.  One
        // that outgrew the writer's buffer (text made longer) goes the ordinary way.
        if (refusal || n + rec.member->size() > EncodePool::WHOLE_BYTES) {
            rec.redo();
            return;
        }
        // Held until the writer's turn: just the bytes, without the room the data grew in.
        j.member.reserve(n + rec.member->size());
        j.member.assign(reinterpret_cast<const char*>(buf), n).append(*rec.member);
        j.whole = true;
    } catch (...) {
        rec.redo();  // memory ran short
    }
}

}  // namespace

void EncodePool::compress(unsigned worker, EncodeJob& j, int fd) {
    Worker& w = *workers_[worker];
    Recording& rec = w.rec;
    rec = Recording{&j, &abandon_, fd};
    const bool whole = !splits(j) && j.size <= WHOLE_LIMIT;
    if (whole) {
        w.data.clear();
        rec.member = &w.data;
    }
    if (!w.streams_for(read_buffer_size(j.st))) {
        rec.redo();
        return;
    }
    std::FILE* const in = w.in.get();
    std::FILE* const out = w.out.get();
    std::FILE* const notes = w.notes.get();
    // Back to standard error when the record's stream goes, the line off the job's record.
    struct RecordTaken {
        Worker& w;
        ~RecordTaken() {
            w.encoder.notes = stderr;
            w.show_into(&w.idle_line);
        }
    } taken{w};
    w.encoder.notes = notes;
    w.show_into(j.record.line());
    bool done = false;
    try {
        if (splits(j)) {
            Runner runner(*this, w, worker);
            SplitResult r;
            FileSink output(w.context, out, w.context.writing_name), remarks(w.context, notes, "");
            done = split_encode(fd, output, j.size, options_.compress_method, j.name.c_str(),
                                w.indicator, runner, split_options, r, &abandon_, remarks);
            if (done) {
                j.crc = r.crc;
                j.original = r.original;
                j.packed = r.packed;
                j.bytes_read = r.bytes_read;
                std::memcpy(j.method_tag, r.method_tag, 5);
            } else {
                // Nothing of it is kept: the ordinary way meets what went wrong where a
                // one-thread run does (a read that failed fails again when it gets there).
                j.clear_record();
                w.show_into(j.record.line());
                rec.fail_at = r.read_failed_at;
                rec.fail_errno = r.read_errno;
                if (::lseek(fd, 0, SEEK_SET) != 0) rec.fail(EncodeJob::Failure::read, errno);
            }
        }
        if (!done && j.failure == EncodeJob::Failure::none) {
            j.crc = w.encoder.encode_kvzuf(in, out, j.size, &j.original, &j.packed, j.name.c_str(),
                                           j.method_tag);
        }
    } catch (...) {
        // Memory ran short on the way (the encoder's own was taken beforehand).
        if (j.failure == EncodeJob::Failure::none) rec.redo();
    }
    if (j.failure == EncodeJob::Failure::redo) {
        j.clear_record();  // its memory back at once
        j.member = std::string();
        j.failure = EncodeJob::Failure::redo;
        return;
    }
    if (!done) j.bytes_read = w.encoder.bytes_read();
    if (whole) {
        finish_whole(w.encoder, j, rec, in, out);
        return;
    }
    if (j.packed < j.original) j.changed = changed_while_read(fd, j.st, j.bytes_read);
}

void EncodePool::run_job(unsigned worker, EncodeJob& j) {
    int fd = -1;
    if (!budget_->take()) {
        j.failure = EncodeJob::Failure::redo;  // the writer opens it when its turn comes
    } else {
        // As the writer's fopen(path, "rb") opens it; a stream only for a file that is kept.
        fd = ::open(j.path.c_str(), O_RDONLY);
        if (fd < 0) {
            budget_->give();
            if (worker_short_of(errno)) {
                j.failure = EncodeJob::Failure::redo;
            } else {
                j.open_failed = true;
                j.open_errno = errno;
            }
        }
    }
    if (fd >= 0) {
        compress(worker, j, fd);
        // Kept only for the stored copy that the writer makes when compressing did not pay:
        // many small files done ahead then hold no descriptor.
        const bool keep = j.failure == EncodeJob::Failure::read || j.failure == EncodeJob::Failure::spill ||
                          (j.failure == EncodeJob::Failure::none && !j.whole && j.packed >= j.original);
        if (keep) j.file.reset(::fdopen(fd, "rb"));
        if (!j.file) {
            ::close(fd);
            budget_->give();
            if (keep) {  // no memory for the stream: the writer does it all
                j.clear_record();
                j.failure = EncodeJob::Failure::redo;
            }
        }
    }
    if (!j.file) --descriptors_owed_;
}

void EncodePool::run_batch(unsigned worker, EncodeBatch& batch) {
    for (const auto& job : batch.jobs) {
        if (abandon_.load(std::memory_order_relaxed)) break;  // the run ends: nothing is waited for
        try {
            run_job(worker, *job);
        } catch (...) {
            job->error = std::current_exception();
        }
    }
    pass_on_signals();
}

}  // namespace kiv

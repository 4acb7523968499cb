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
#include <sys/mman.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "pipeline/member_encode.h"
#include "stream/indicator.h"

namespace kiv {

bool changed_while_read(std::FILE* fp, const struct stat& before, std::int64_t bytes_read) {
    struct stat after;
    if (::fstat(fileno(fp), &after) != 0) return true;
    return after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
           after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
           bytes_read != static_cast<std::int64_t>(before.st_size);
}

// --- EncodeJob

void EncodeJob::replay(RunContext& run, std::FILE* archive, std::FILE* progress, std::FILE* remarks) {
    record.replay(run, archive, progress, remarks, false);
    if (failure == Failure::read) {
        errno = failure_errno;
        run.read_error();
    }
    if (failure == Failure::spill) {
        errno = failure_errno;
        run.fatal_error(SpillBuffer::directory());
    }
    record.replay(run, archive, progress, remarks, true);  // the rest of the line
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

// The buffer the C library would give the file itself, so that the reads come in the same pieces.
std::size_t read_buffer_size(const struct stat& st) {
    return st.st_blksize > 0 && st.st_blksize < BUFSIZ ? static_cast<std::size_t>(st.st_blksize) : BUFSIZ;
}

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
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
    RunContext context;  // the worker thread's
    const Options& options;
    std::string idle_line;  // where the line goes between jobs: nothing is shown then
    Indicator indicator;
    MemberEncoder encoder;
};

// Address space kept free while the workers are set up: what their stacks and encoders may not
// take, so that the writer and the jobs' records still find memory when the system has little.
constexpr std::size_t SETUP_HEADROOM = std::size_t{16} << 20;

EncodePool::EncodePool(RunContext& run, const Options& options)
    : run_(run), options_(options), budget_(std::make_shared<DescriptorBudget>(options.descriptors)) {
    const unsigned wanted = options_.threads;
    options_.threads = 0;
    void* const headroom = ::mmap(nullptr, SETUP_HEADROOM, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (headroom == MAP_FAILED) return;  // no room for a thread beside the writer
    // A worker whose encoder would code other blocks than the writer's would write other bytes.
    for (unsigned i = 0; i < wanted; ++i) {
        try {
            auto w = std::make_unique<Worker>(run_, options_);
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
    in_pool_.push_back(job);
    ++descriptors_owed_;
    try {
        pool_->submit(*job);
    } catch (...) {
        --descriptors_owed_;
        in_pool_.pop_back();
        throw;
    }
}

void EncodePool::wait(EncodeJob& job) {
    pool_->wait(job);
    const auto it = std::find_if(in_pool_.begin(), in_pool_.end(), [&](const auto& p) { return p.get() == &job; });
    if (it != in_pool_.end()) in_pool_.erase(it);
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

void EncodeJob::work(unsigned worker) { pool->run_job(worker, *this); }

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

void EncodePool::compress(unsigned worker, EncodeJob& j, std::FILE* fp) {
    Worker& w = *workers_[worker];
    Recording rec{&j, &abandon_, fileno(fp)};
    File in(::fopencookie(&rec, "r", cookie_io_functions_t{read_file, nullptr, nullptr, nullptr}));
    File out(::fopencookie(&rec, "w", cookie_io_functions_t{nullptr, write_output, nullptr, nullptr}));
    File notes(::fopencookie(&rec, "w", cookie_io_functions_t{nullptr, write_notes, nullptr, nullptr}));
    if (!in || !out || !notes || std::setvbuf(in.get(), nullptr, _IOFBF, read_buffer_size(j.st)) != 0 ||
        std::setvbuf(out.get(), nullptr, _IONBF, 0) != 0 || std::setvbuf(notes.get(), nullptr, _IONBF, 0) != 0) {
        rec.redo();
        return;
    }
    // Back to standard error when the record's stream goes, the line off the job's record.
    struct RecordTaken {
        Worker& w;
        ~RecordTaken() {
            w.encoder.notes = stderr;
            w.show_into(&w.idle_line);
        }
    } taken{w};
    w.encoder.notes = notes.get();
    w.show_into(j.record.line());
    bool done = false;
    try {
        if (splits(j)) {
            Runner runner(*this, w, worker);
            SplitResult r;
            FileSink output(w.context, out.get(), w.context.writing_name), remarks(w.context, notes.get(), "");
            done = split_encode(fileno(fp), output, j.size, options_.compress_method, j.name.c_str(),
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
                if (::lseek(fileno(fp), 0, SEEK_SET) != 0) rec.fail(EncodeJob::Failure::read, errno);
            }
        }
        if (!done && j.failure == EncodeJob::Failure::none) {
            j.crc = w.encoder.encode_kvzuf(in.get(), out.get(), j.size, &j.original, &j.packed, j.name.c_str(),
                                           j.method_tag);
        }
    } catch (...) {
        // Memory ran short on the way (the encoder's own was taken beforehand).
        if (j.failure == EncodeJob::Failure::none) rec.redo();
    }
    if (j.failure == EncodeJob::Failure::redo) {
        j.clear_record();  // its memory back at once
        j.failure = EncodeJob::Failure::redo;
        return;
    }
    if (!done) j.bytes_read = w.encoder.bytes_read();
    if (j.packed < j.original) j.changed = changed_while_read(fp, j.st, j.bytes_read);
}

void EncodePool::run_job(unsigned worker, EncodeJob& j) {
    File fp;
    if (!budget_->take()) {
        j.failure = EncodeJob::Failure::redo;  // the writer opens it when its turn comes
    } else {
        errno = 0;
        fp.reset(std::fopen(j.path.c_str(), "rb"));
        if (!fp) {
            budget_->give();
            if (worker_short_of(errno)) {
                j.failure = EncodeJob::Failure::redo;
            } else {
                j.open_failed = true;
                j.open_errno = errno;
            }
        }
    }
    if (fp) {
        compress(worker, j, fp.get());
        // Kept only for the stored copy that the writer makes when compressing did not pay:
        // many small files done ahead then hold no descriptor.
        if (j.failure == EncodeJob::Failure::read || j.failure == EncodeJob::Failure::spill ||
            (j.failure == EncodeJob::Failure::none && j.packed >= j.original)) {
            j.file = std::move(fp);
        } else {
            fp.reset();
            budget_->give();
        }
    }
    pass_on_signals();
    if (!j.file) --descriptors_owed_;
}

}  // namespace kiv

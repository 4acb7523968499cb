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
#include <pthread.h>
#include <sys/mman.h>
#include <system_error>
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

// --- SpillBuffer

// The directory std::tmpfile() creates its files in.
const char* SpillBuffer::directory() { return P_tmpdir; }

void SpillBuffer::clear() {
    memory_.clear();
    if (spill_) {
        spill_.reset();
        if (budget_) budget_->give();
    }
    spilled_ = size_ = 0;
}

bool SpillBuffer::append(const char* data, std::size_t n) {
    if (!spill_ && memory_.size() + n <= MEMORY_BUDGET) {
        memory_.insert(memory_.end(), data, data + n);
        size_ += static_cast<std::int64_t>(n);
        return true;
    }
    if (!spill_) {
        if (budget_ && !budget_->take()) {
            errno = EMFILE;
            return false;
        }
        errno = 0;
        spill_.reset(std::tmpfile());  // unlinked: nothing stays behind, whatever ends the run
        if (!spill_) {
            if (budget_) budget_->give();
            if (errno == 0) errno = EIO;
            return false;
        }
    }
    // Written at its place with pwrite, apart from the stream's buffer: a failure is this
    // call's own.
    for (std::size_t done = 0; done < n;) {
        const ssize_t put = ::pwrite(fileno(spill_.get()), data + done, n - done, spilled_);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(put);
        spilled_ += put;
    }
    size_ += static_cast<std::int64_t>(n);
    return true;
}

namespace {

void write_or_fail(RunContext& run, std::FILE* out, const char* data, std::size_t n) {
    errno = 0;
    if (std::fwrite(data, 1, n, out) != n) {
        if (errno == 0) errno = EIO;
        run.write_error();
    }
}

}  // namespace

void SpillBuffer::copy_to(RunContext& run, std::FILE* out, std::int64_t from, std::int64_t to) {
    const auto in_memory = static_cast<std::int64_t>(memory_.size());
    if (from < in_memory) {
        const std::int64_t end = std::min(to, in_memory);
        write_or_fail(run, out, memory_.data() + from, static_cast<std::size_t>(end - from));
        from = end;
    }
    char buf[65536];
    while (from < to) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, sizeof buf));
        const ssize_t got = ::pread(fileno(spill_.get()), buf, n, from - in_memory);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;  // shorter than what was written to it
            run.fatal_error(directory());
        }
        write_or_fail(run, out, buf, static_cast<std::size_t>(got));
        from += got;
    }
}

// --- EncodeJob

void EncodeJob::replay(RunContext& run, std::FILE* archive, std::FILE* progress, std::FILE* remarks) {
    std::size_t shown = 0, noted = 0;
    std::int64_t written = 0;
    auto show = [&](std::size_t to) {
        if (to <= shown) return;
        // A write to standard output that fails keeps its reason, as the one-thread line does.
        errno = 0;
        std::fwrite(line.data() + shown, 1, to - shown, progress);
        run.note_output_failure(progress);
        run.flush_output(progress);
        shown = to;
    };
    for (const Point& p : points) {
        show(p.line_end);
        if (p.notes_end > noted) {
            std::fwrite(notes.data() + noted, 1, p.notes_end - noted, remarks);
            noted = p.notes_end;
        }
        if (p.output_end > written) {
            output.copy_to(run, archive, written, p.output_end);
            written = p.output_end;
        }
    }
    if (failure == Failure::read) {
        errno = failure_errno;
        run.read_error();
    }
    if (failure == Failure::spill) {
        errno = failure_errno;
        run.fatal_error(SpillBuffer::directory());
    }
    show(line.size());
}

// --- The worker's streams

namespace {

struct Recording {
    EncodeJob* job;
    const std::string* line;
    const std::atomic<bool>* abandon;
    int fd;
    // A read to fail when it reaches this offset of the file, as the split's read failed there.
    std::int64_t fail_at = -1;
    int fail_errno = 0;
    std::int64_t offset = 0;  // bytes read

    void mark() {
        auto& points = job->points;
        const std::size_t at = line->size();
        if (!points.empty() && points.back().line_end == at) {
            points.back().output_end = job->output.size();
            points.back().notes_end = job->notes.size();
        } else {
            points.push_back({at, job->output.size(), job->notes.size()});
        }
    }
    void fail(EncodeJob::Failure kind, int err) {
        mark();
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
        // Noted before the bytes: a failure lies in front of them.
        const std::int64_t before = r.job->output.size();
        if (!r.job->output.append(buf, n)) {
            const int err = errno != 0 ? errno : EIO;
            if (worker_short_of(err)) {
                r.redo();
                return static_cast<ssize_t>(n);
            }
            r.job->points.push_back({r.line->size(), before, r.job->notes.size()});
            r.job->failure = EncodeJob::Failure::spill;
            r.job->failure_errno = err;
            return static_cast<ssize_t>(n);
        }
        r.mark();
    } catch (...) {
        r.redo();
    }
    return static_cast<ssize_t>(n);
}

// The coder's remarks, placed like the bytes after the progress characters printed before them.
ssize_t write_notes(void* cookie, const char* buf, std::size_t n) {
    auto& r = *static_cast<Recording*>(cookie);
    try {
        r.job->notes.append(buf, n);
        r.mark();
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
          indicator(&line, o.line_on_terminal, o.quiet, o.quiet_mode),
          encoder(context, indicator, o.text, o.compress_method) {}
    RunContext context;  // the worker thread's
    std::string line;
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
        threads_.reserve(workers_.size());  // a thread started is never dropped by a reallocation
    } catch (const std::bad_alloc&) {
        workers_.clear();
    }
    const sigset_t held = interrupt_signals();
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &held, &saved);
    for (auto& w : workers_) {
        try {
            threads_.emplace_back([this, worker = w.get()] { work(*worker); });
        } catch (const std::exception&) {  // std::system_error, std::bad_alloc
            break;  // the threads running do the work
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    workers_.resize(threads_.size());
    ::munmap(headroom, SETUP_HEADROOM);
    // Read by the workers only for a job, handed over under the mutex after this.
    options_.threads = static_cast<unsigned>(threads_.size());
}

EncodePool::~EncodePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        stopping_ = true;
    }
    abandon_.store(true);  // a run that ends early does not wait for whole files
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void EncodePool::submit(const std::shared_ptr<EncodeJob>& job) {
    job->budget = budget_;
    job->output.use_budget(budget_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(job);
        ++descriptors_owed_;
    }
    work_ready_.notify_one();
}

void EncodePool::wait(const EncodeJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_done_.wait(lock, [&] { return job.done; });
}

File EncodePool::take_file(EncodeJob& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job.file) {
        --descriptors_owed_;
        budget_->give();  // the writer's own from now on
    }
    return std::move(job.file);
}

std::size_t EncodePool::descriptors_owed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return descriptors_owed_;
}

void EncodeJob::clear_record() {
    line.clear();
    points.clear();
    notes.clear();
    failure = Failure::none;
    failure_errno = 0;
    output.clear();
}

// A splitting worker's view of the pool: tasks run on the workers' match finders, and the
// splitting one runs queued tasks itself while it waits (see wait()).
class EncodePool::Runner final : public SegmentRunner {
public:
    Runner(EncodePool& pool, Worker& w) : pool_(pool), w_(w) {}
    unsigned parallelism() const override { return pool_.options_.threads; }
    void post(SplitTask& job) override {
        {
            std::lock_guard<std::mutex> lock(pool_.mutex_);
            job.done = false;
            pool_.segments_.push_back(&job);
        }
        pool_.work_ready_.notify_one();
        pool_.job_done_.notify_all();  // a splitting worker that waits may take it
    }
    void wait(SplitTask& job) override {
        std::unique_lock<std::mutex> lock(pool_.mutex_);
        while (!job.done) {
            // The awaited task if no one has started it, else a block's coding; a parse only in
            // a pool of two, where this thread is half of it.  With more threads, a parse taken
            // here would hold up the joining for its whole length while the others keep up.
            auto& queue = pool_.segments_;
            const bool any = pool_.options_.threads <= 2;
            auto it = std::find_if(queue.begin(), queue.end(), [&](SplitTask* t) { return any || t == &job || t->brief; });
            if (it != queue.end()) {
                SplitTask* t = *it;
                queue.erase(it);
                lock.unlock();
                pool_.run_segment(w_, *t);
                lock.lock();
                continue;
            }
            pool_.job_done_.wait(lock);
        }
    }
    bool finished(SplitTask& job) override {
        std::lock_guard<std::mutex> lock(pool_.mutex_);
        return job.done;
    }
    void run_here(SplitTask& job) override { job.run(*w_.encoder.slide_encoder()); }
    unsigned block_size() override { return w_.encoder.block_size(); }
    bool hold_segment(bool needed) override {
        std::lock_guard<std::mutex> lock(pool_.mutex_);
        if (!needed && pool_.segments_held_ >= pool_.options_.threads + 1) return false;
        ++pool_.segments_held_;
        return true;
    }
    void release_segment() override {
        std::lock_guard<std::mutex> lock(pool_.mutex_);
        --pool_.segments_held_;
    }

private:
    EncodePool& pool_;
    Worker& w_;
};

void EncodePool::run_segment(Worker& w, SplitTask& job) {
    try {
        job.run(*w.encoder.slide_encoder());
    } catch (...) {
        job.failed = true;  // memory ran short: the file is then compressed the ordinary way
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job.done = true;
    }
    job_done_.notify_all();
}

// Large files of the block-coding methods, read without conversion, on more than one thread.
bool EncodePool::splits(const EncodeJob& j) const {
    return options_.threads > 1 && file_splits(options_.compress_method, options_.text, j.size);
}

void EncodePool::compress(Worker& w, EncodeJob& j, std::FILE* fp) {
    Recording rec{&j, &w.line, &abandon_, fileno(fp)};
    File in(::fopencookie(&rec, "r", cookie_io_functions_t{read_file, nullptr, nullptr, nullptr}));
    File out(::fopencookie(&rec, "w", cookie_io_functions_t{nullptr, write_output, nullptr, nullptr}));
    File notes(::fopencookie(&rec, "w", cookie_io_functions_t{nullptr, write_notes, nullptr, nullptr}));
    if (!in || !out || !notes || std::setvbuf(in.get(), nullptr, _IOFBF, read_buffer_size(j.st)) != 0 ||
        std::setvbuf(out.get(), nullptr, _IONBF, 0) != 0 || std::setvbuf(notes.get(), nullptr, _IONBF, 0) != 0) {
        rec.redo();
        return;
    }
    // Back to standard error when the record's stream goes.
    struct NotesTaken {
        MemberEncoder& encoder;
        ~NotesTaken() { encoder.notes = stderr; }
    } taken{w.encoder};
    w.encoder.notes = notes.get();
    w.line.clear();
    bool done = false;
    try {
        if (splits(j)) {
            Runner runner(*this, w);
            SplitResult r;
            done = split_encode(w.context, fileno(fp), out.get(), j.size, options_.compress_method, j.name.c_str(),
                                w.indicator, runner, split_options, r, &abandon_, notes.get());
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
                w.line.clear();
                w.indicator = Indicator(&w.line, options_.line_on_terminal, options_.quiet, options_.quiet_mode);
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
    j.line.swap(w.line);
}

void EncodePool::work(Worker& w) {
    for (;;) {
        std::shared_ptr<EncodeJob> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty() || !segments_.empty(); });
            if (!segments_.empty()) {
                SplitTask* t = segments_.front();
                segments_.pop_front();
                lock.unlock();
                run_segment(w, *t);
                continue;
            }
            if (queue_.empty()) return;
            job = queue_.front();
            queue_.pop_front();
        }
        EncodeJob& j = *job;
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
            compress(w, j, fp.get());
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            j.done = true;
            if (!j.file) --descriptors_owed_;
        }
        job_done_.notify_all();
    }
}

}  // namespace kiv

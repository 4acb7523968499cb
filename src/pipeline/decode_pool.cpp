#include "pipeline/decode_pool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/file.h"
#include "base/thread_count.h"
#include "codecs/methods.h"
#include "pipeline/work_pool.h"
#include "stream/byte_io.h"

namespace kiv {
namespace {

// How many more descriptors the process may open: those below the limit that are not open
// (descriptors inherited open count, and one at or above the limit takes no place).
std::size_t free_descriptors(rlim_t limit) {
    std::size_t open = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(d);
        while (const dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const long fd = std::strtol(e->d_name, &end, 10);
            if (e->d_name[0] != '.' && *end == '\0' && fd != own && static_cast<rlim_t>(fd) < limit) ++open;
        }
        ::closedir(d);
    } else {
        // No such directory, or not even a descriptor for it: ask each one (the limit is low
        // when it matters).
        const int probe = static_cast<int>(std::min<rlim_t>(limit, 4096));
        for (int fd = 0; fd < probe; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) ++open;
    }
    errno = 0;
    return limit > open ? static_cast<std::size_t>(limit - open) : 0;
}

// Members in flight at most (each of x holds a temporary file and its descriptor, and shares
// one of its directory with the members beside it: two at most), and the
// packed bytes in flight: a megabyte a thread, so that every thread has work while one large
// member is decoded.  A member larger than the budget is decoded by the reading thread itself.
std::size_t max_in_flight(const RunSettings& settings) {
    if (settings.verify_mode) return 4096;
    std::size_t limit = CleanupRegistry::EXTRACTING_FILES - 1;
    // A quarter of the descriptors still free (the archive is open by now), so half of them at
    // most in files and their directories, the rest left to the run itself; one at least, the
    // one that one thread needs.
    if (struct rlimit rl; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::max<std::size_t>(1, std::min(limit, free_descriptors(rl.rlim_cur) / 4));
    errno = 0;
    return limit;
}
std::int64_t byte_budget(int threads) { return std::int64_t{std::max(threads, 2)} << 20; }

// Consecutive members go to a worker together, up to this much of the archive: waking a thread
// for each small member costs as much as decoding it.
constexpr off_t BATCH_BYTES = 256 << 10;
constexpr std::size_t BATCH_MEMBERS = 128;
// An archive smaller than this is handled on one thread: what the threads cost to start would
// not come back.
constexpr off_t PARALLEL_FROM = 4 * BATCH_BYTES;

// Whether one path is the other or lies below it.
bool related(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    return longer.compare(0, shorter.size(), shorter) == 0 &&
           (longer.size() == shorter.size() || longer[shorter.size()] == '/');
}

}  // namespace

// One member's turn in a run on several threads: what its handling recorded and, for a member
// handed to a worker, the job and its outcome.
struct DecodeSlot {
    Transcript transcript;
    bool handed_on = false;
    // The job: its batch and where its data start in the archive.
    DecodeBatch* batch = nullptr;
    off_t offset = 0;
    DecodeJob job;
    std::string key;  // the path in its plain form, for members that touch the tree
    // The outcome, read once the batch is done.
    std::uint16_t crc = 0;
    std::exception_ptr failure;  // the decode ended the run (a fatal error)
    // Not decoded: the worker had no memory for it or could not make its file; the reading
    // thread decodes it in its turn.
    bool left = false;
    bool unmade = false;  // its file could not be made (reported): nothing to finish
};

// A run of members whose data lie in one span of the archive, and their slots.  The reading
// thread only notes where the data lie; whoever decodes the batch reads them.  Batches are kept
// and filled again.
struct DecodeBatch final : WorkPool::Task {
    void work(unsigned worker) override;

    off_t start = 0;  // the span: from the first member's data to the end of the last one's
    off_t end = 0;
    std::vector<DecodeSlot*> slots;
    std::size_t unshown = 0;        // slots not yet shown; the batch is free again at 0
    std::atomic<bool> done{false};  // set after the last member is decoded
    DecodeWorkers* workers = nullptr;
};

namespace {

// Where a batch's members are read: a worker's positioned reads of the archive, which leave the
// reading thread's stream where it stands, or that stream itself, moved to each member in turn.
class BatchInput {
public:
    virtual ByteSource& at(off_t offset) = 0;

protected:
    ~BatchInput() = default;
};

class PositionedInput final : public BatchInput {
public:
    PositionedInput(RunContext& run, int fd, const char* name) : source_(run, fd, 0, name) {}
    ByteSource& at(off_t offset) override {
        source_.seek(offset);  // a worker's source serves member after member
        return source_;
    }

private:
    PreadSource source_;
};

// The reading thread's own stream keeps what its header reads left there.
class StreamInput final : public BatchInput {
public:
    StreamInput(RunContext& run, std::FILE* fp) : run_(run), fp_(fp) {}
    ByteSource& at(off_t offset) override {
        if (::fseeko(fp_, offset, SEEK_SET) != 0) run_.read_error();
        source_.emplace(run_, fp_, run_.reading_name);
        return *source_;
    }

private:
    RunContext& run_;
    std::FILE* const fp_;
    std::optional<FileSource> source_;
};

// Data that runs past the end of the archive, or that could not be read, is not the member: it
// never takes the old file's place.  (A stored member's copy stops at the short read itself.)
void expect_member_read(RunContext& run, bool ended, bool failed, std::int64_t taken, std::int64_t packed) {
    if (taken >= packed || !(ended || failed)) return;
    if (failed) {
        errno = EIO;
        run.read_error();
    }
    errno = 0;
    const std::string text = std::string(run.reading_name) + ": Unexpected end of file";
    run.fatal_error(text.c_str());
}

// Decodes a batch's members from the one at `from` on, on the calling thread, from `input`, each
// recording what it shows into its slot.  A member after one that ended the run is not decoded
// (it is never shown), nor are the rest once `stop` is raised.  On a worker, a member whose
// decoder memory cannot be had is left, with the rest of the batch, to the reading thread, where
// one thread would decode it: false then.  run is the calling thread's context.
bool decode_batch(RunContext& run, DecodeBatch& batch, std::size_t from, std::size_t to, BatchInput& input,
                  MemberDecoder& decoder,
                  Indicator& idle, const RunSettings& settings, bool terminal, const std::atomic<bool>& stop,
                  bool on_worker) {
    for (std::size_t i = from; i < to; ++i) {
        DecodeSlot& slot = *batch.slots[i];
        DecodeJob& job = slot.job;
        if (on_worker && !decoder.reserve(job.method)) {
            for (; i < to; ++i) batch.slots[i]->left = true;
            return false;
        }
        slot.left = false;
        run.set_recorder(&slot.transcript);
        run.writing_name = job.path.c_str();
        const DecodeTarget::Made made =
            job.target ? job.target->make(run, job.path.c_str(), on_worker) : DecodeTarget::Made::ready;
        if (made != DecodeTarget::Made::ready) {
            slot.left = made == DecodeTarget::Made::elsewhere;
            slot.unmade = made == DecodeTarget::Made::failed;
            run.set_recorder(nullptr);
            run.writing_name = "";
            continue;
        }
        Indicator indicator(slot.transcript.line(), terminal, indicator_quiet(settings), settings.quiet_mode);
        decoder.set_indicator(indicator);
        try {
            ByteSource& in = input.at(slot.offset);
            FileSink out(run, job.target ? job.target->stream() : stdout, run.writing_name);
            const MemberHeader& h = job.header;
            std::int64_t taken = 0;
            slot.crc = decoder.decode_kvzuf(in, &out, h.original_size, h.packed_size, job.path.c_str(), job.method,
                                            &taken);
            if (job.target) {
                expect_member_read(run, in.ended(), in.failed(), taken, h.packed_size);
                job.target->finish(run);
            }
        } catch (...) {
            slot.failure = std::current_exception();
        }
        decoder.set_indicator(idle);
        run.set_recorder(nullptr);
        run.writing_name = "";
        if (slot.failure || stop.load(std::memory_order_relaxed)) break;
    }
    return true;
}

}  // namespace

// The decoding threads, started as batches are handed on, on a work pool.  Each has its own
// decoder, working memory and stream of the archive, made when it takes its first batch; the
// pool holds signals back in them, so that the interrupt handler runs on the reading thread,
// which alone changes the names of the files in flight.  Threads are a help, never a need: one
// that cannot be started, or that cannot get its memory, leaves its work to those running and to
// the reading thread, which takes back every batch that no thread has begun when its turn comes.
class DecodeWorkers {
public:
    DecodeWorkers(RunContext& run, int count, const RunSettings& settings, const char* archive_name, int archive_fd,
                  bool terminal)
        : run_(run),
          settings_(settings), archive_name_(archive_name), archive_fd_(archive_fd), terminal_(terminal),
          threads_(static_cast<std::size_t>(count)),
          pool_(static_cast<unsigned>(count), WorkPool::Start::on_demand) {}
    // The threads' batches stop after the member in hand; those not begun are dropped.
    ~DecodeWorkers() { stop_.store(true, std::memory_order_relaxed); }
    DecodeWorkers(const DecodeWorkers&) = delete;
    DecodeWorkers& operator=(const DecodeWorkers&) = delete;

    bool terminal() const { return terminal_; }
    const std::atomic<bool>& stop() const { return stop_; }

    void submit(DecodeBatch* batch) {
        batch->workers = this;
        pool_.submit(*batch);
    }
    // Takes back a batch that no thread has begun: the caller, which needs it next, decodes it.
    bool withdraw(DecodeBatch& batch) { return pool_.withdraw(batch); }
    void wait(DecodeBatch& batch) {
        if (!batch.done.load(std::memory_order_acquire)) pool_.wait(batch);
    }

    // On the pool's thread `worker`.
    void decode(DecodeBatch& batch, unsigned worker) {
        Thread* thread = own(worker);
        const bool whole = thread && decode_batch(thread->context, batch, 0, batch.slots.size(), thread->archive,
                                                  thread->decoder,
                                                  thread->idle, settings_, terminal_, stop_, true);
        if (!thread)
            for (DecodeSlot* slot : batch.slots) slot->left = true;
        batch.done.store(true, std::memory_order_release);
        if (!whole) pool_.leave(worker);  // this thread has not the memory: the others go on
    }

private:
    struct Thread {
        Thread(RunContext& run, const RunSettings& settings, int archive_fd, const char* archive_name)
            : context(RunContext::Worker{}, run),
              idle(context),
              decoder(context, idle, TextOptions{settings.text_mode, settings.euc_mode}, settings.verify_mode),
              archive(context, archive_fd, archive_name) {}
        RunContext context;  // the worker thread's
        Indicator idle;
        MemberDecoder decoder;
        PositionedInput archive;
    };
    // The worker's own, made on its thread (none: no memory for it).
    Thread* own(unsigned worker) {
        std::unique_ptr<Thread>& thread = threads_[worker];
        if (!thread) {
            try {
                thread = std::make_unique<Thread>(run_, settings_, archive_fd_, archive_name_);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            thread->context.reading_name = archive_name_;
        }
        return thread.get();
    }

    RunContext& run_;
    const RunSettings& settings_;
    const char* const archive_name_;
    const int archive_fd_;
    const bool terminal_;
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<Thread>> threads_;  // by worker, each touched by its own thread
    WorkPool pool_;                                 // last: its threads end before what they use
};

void DecodeBatch::work(unsigned worker) { workers->decode(*this, worker); }

namespace {

// Writes the member in hand's lines straight to the real streams for a span (a slot being
// shown, or a member decoded here once all before it are shown).
class Direct {
public:
    Direct(RunContext& run, std::FILE*& out) : run_(run), out_(out), saved_out_(out), saved_(run.recorder()) {
        out_ = stdout;
        run.set_recorder(nullptr);
    }
    ~Direct() {
        out_ = saved_out_;
        run_.set_recorder(saved_);
    }
    Direct(const Direct&) = delete;
    Direct& operator=(const Direct&) = delete;

private:
    RunContext& run_;
    std::FILE*& out_;
    std::FILE* saved_out_;
    MessageRecorder* saved_;
};

}  // namespace

DecodePool::DecodePool(RunContext& run, const RunSettings& settings, MemberDecoder& decoder, Indicator& indicator,
                       DecodeSteps& steps)
    : run_(run), settings_(settings), decoder_(decoder), indicator_(indicator), steps_(steps) {}

DecodePool::~DecodePool() = default;

void DecodePool::start(std::FILE* archive, const char* archive_name, off_t archive_size, bool may_share,
                       bool stdout_terminal) {
    archive_name_ = archive_name;
    archive_size_ = archive_size;
    stdout_terminal_ = stdout_terminal;
    const int threads = static_cast<int>(run_thread_count());
    errno = 0;  // the probes before are no member's failure
    decoder_.allow_threads(static_cast<unsigned>(std::max(threads, 1)));
    if (threads <= 1 || archive_size < PARALLEL_FROM || !may_share) return;
    parallel_ = true;
    // No more threads than batches the archive can fill.
    const int workers = static_cast<int>(std::min<off_t>(threads, archive_size / BATCH_BYTES));
    budget_ = byte_budget(workers);
    max_in_flight_ = max_in_flight(settings_);
    // Small members fill a batch by their count: with so few in flight, every thread (and the
    // reading one, which shows them) must still have a batch of its own.
    batch_members_ = std::clamp<std::size_t>(max_in_flight_ / (static_cast<std::size_t>(workers) + 1), 1, BATCH_MEMBERS);
    afp_ = archive;
    workers_ =
        std::make_unique<DecodeWorkers>(run_, workers, settings_, archive_name, ::fileno(afp_), stdout_terminal_);
}

void DecodePool::stop() { workers_.reset(); }

std::FILE* DecodePool::out() { return out_ ? out_ : current_->transcript.out(run_); }

// The slots' own calls (streams in memory, waits, closing) leave the system error code as the
// member's handling left it, as on one thread.
void DecodePool::begin_member() {
    if (!parallel_) return;
    const ErrnoKept kept;
    current_ = std::make_unique<DecodeSlot>();
    out_ = nullptr;  // the slot's transcript, opened when something is written
    run_.set_recorder(&current_->transcript);
    inline_member_ = false;
}

// The member in hand joins the queue (its job goes to the workers now that nothing more is
// recorded for it here); whatever is whole at the front is shown.
void DecodePool::end_member() {
    if (!parallel_) return;
    const ErrnoKept kept;
    run_.set_recorder(nullptr);
    out_ = stdout;
    DecodeSlot* slot = current_.get();
    slots_.push_back(std::move(current_));
    if (slot->handed_on &&
        (open_batch_->end - open_batch_->start >= BATCH_BYTES || open_batch_->slots.size() >= batch_members_))
        close_open_batch();
    show_done();
    // Only an extraction installs the interrupt handler; it stays while files are in flight.
    if (!settings_.verify_mode && !settings_.output_to_stdout &&
        !cleanup_registry().remove_extracting_file_when_interrupt)
        CleanupRegistry::default_interrupts();
}

void DecodePool::fail_member(std::exception_ptr failure) {
    // The run ended at a member before this one, or outside any member.
    if (!parallel_ || !current_ || run_ended_) return;
    current_->failure = std::move(failure);
    current_->handed_on = false;
    end_member();
    drain();
}

void DecodePool::finish_all() { drain(); }

// Shows one member at the front of the queue: its recorded lines, then what its turn does
// after the decode.
void DecodePool::show(DecodeSlot& slot) {
    const ErrnoKept kept;
    Direct direct(run_, out_);
    if (slot.handed_on) {
        DecodeBatch& batch = *slot.batch;
        if (!batch.done.load(std::memory_order_acquire)) {
            // Needed now: decoded here unless a thread has begun it.
            const bool here = &batch == held_batch_ || &batch == open_batch_ || workers_->withdraw(batch);
            if (&batch == held_batch_) held_batch_ = nullptr;
            if (&batch == open_batch_) open_batch_ = nullptr;
            submit_waiting();  // the threads have the rest to do meanwhile
            if (here)
                decode_batch_here(batch);
            else
                workers_->wait(batch);
        }
        if (slot.left) {
            const auto at = static_cast<std::size_t>(std::find(batch.slots.begin(), batch.slots.end(), &slot) -
                                                     batch.slots.begin());
            decode_batch_here(batch, at, at + 1);
        }
        bytes_in_flight_ -= slot.job.header.packed_size;
        if (--batch.unshown == 0) {
            batch.slots.clear();
            batch.done.store(false, std::memory_order_relaxed);
            free_batches_.push_back(&batch);
        }
    }
    slot.transcript.replay(run_);
    if (slot.failure) {
        run_ended_ = true;
        std::rethrow_exception(slot.failure);
    }
    if (slot.handed_on && !slot.unmade) steps_.finish_member(slot.job, slot.crc);
}

void DecodePool::show_done() {
    while (!slots_.empty() &&
           (!slots_.front()->handed_on || slots_.front()->batch->done.load(std::memory_order_acquire))) {
        std::unique_ptr<DecodeSlot> front = std::move(slots_.front());
        slots_.pop_front();
        show(*front);
    }
}

void DecodePool::drain() {
    while (!slots_.empty()) {
        std::unique_ptr<DecodeSlot> front = std::move(slots_.front());
        slots_.pop_front();
        show(*front);
    }
}

void DecodePool::go_in_order() {
    if (out_ == stdout) return;
    drain();
    current_->transcript.replay(run_);
    run_.set_recorder(nullptr);
    out_ = stdout;
    inline_member_ = true;
}

void DecodePool::make_room(std::int64_t bytes) {
    while (!slots_.empty() && (slots_.size() >= max_in_flight_ || bytes_in_flight_ + bytes > budget_)) {
        std::unique_ptr<DecodeSlot> front = std::move(slots_.front());
        slots_.pop_front();
        show(*front);
    }
}

void DecodePool::settle(std::string key) {
    if (!parallel_) return;
    for (const auto& slot : slots_) {
        if (slot->handed_on && !slot->key.empty() && related(slot->key, key)) {
            go_in_order();
            break;
        }
    }
    current_->key = std::move(key);
}

// The batch that the member in hand joins.
DecodeBatch& DecodePool::open_batch() {
    if (!open_batch_) {
        if (free_batches_.empty()) {
            batches_.push_back(std::make_unique<DecodeBatch>());
            free_batches_.push_back(batches_.back().get());
        }
        open_batch_ = free_batches_.back();
        free_batches_.pop_back();
    }
    return *open_batch_;
}

// The open batch is full: it is held, and the one held before goes to the threads.
void DecodePool::close_open_batch() {
    if (held_batch_) workers_->submit(held_batch_);
    held_batch_ = open_batch_;
    open_batch_ = nullptr;
}

// Hands the held batch and the open one to the threads.
void DecodePool::submit_waiting() {
    if (held_batch_) workers_->submit(held_batch_);
    held_batch_ = nullptr;
    if (open_batch_ && !open_batch_->slots.empty()) {
        workers_->submit(open_batch_);
        open_batch_ = nullptr;
    }
}

// A batch that is needed next and that no thread has begun, or what a thread left of it (from
// the member at `from` on), is decoded here, from the archive's own stream, which then goes back
// to where the member in hand stands; the member in hand keeps its names and recorder.
void DecodePool::decode_batch_here(DecodeBatch& batch, std::size_t from, std::size_t to) {
    to = std::min(to, batch.slots.size());
    const char* const writing = run_.writing_name;
    const char* const reading = run_.reading_name;
    MessageRecorder* const recorder = run_.recorder();
    run_.reading_name = archive_name_;
    const off_t at = ::ftello(afp_);
    StreamInput input(run_, afp_);
    decode_batch(run_, batch, from, to, input, decoder_, indicator_, settings_, workers_->terminal(), workers_->stop(),
                 false);
    if (::fseeko(afp_, at, SEEK_SET) != 0) run_.read_error();
    run_.writing_name = writing;
    run_.reading_name = reading;
    run_.set_recorder(recorder);
    batch.done.store(true, std::memory_order_relaxed);
}

// Hands the member in hand to a worker: its packed bytes are read there, whole.  Not for a
// directory entry, a member larger than the budget, a stored member whose sizes disagree (its
// copy would read past its data), or one the archive cuts short: those are decoded here.
bool DecodePool::try_dispatch(std::FILE* afp, DecodeJob& job, std::int64_t& taken) {
    const MemberHeader& header = job.header;
    const int method = job.method;
    if (!parallel_ || inline_member_ || out_ == stdout || method == KVD) return false;
    if (header.packed_size > budget_) return false;
    // One large member is decoded here, in its turn, on every thread.
    if (decoder_.decodes_on_threads(method, header.original_size, header.packed_size)) return false;
    if ((method == KV0 || method == LZ4) && header.original_size != header.packed_size) return false;
    const off_t at = ::ftello(afp);
    const off_t end = at + static_cast<off_t>(header.packed_size);
    if (at < 0 || end > archive_size_) return false;  // cut short: the end of file comes in its turn
    make_room(header.packed_size);
    // A batch's span stays short: a long stretch of members not handed on starts a new one.
    if (open_batch_ && !open_batch_->slots.empty() && end - open_batch_->start > 2 * BATCH_BYTES) close_open_batch();
    DecodeBatch& batch = open_batch();
    if (batch.slots.empty()) batch.start = at;
    batch.end = end;
    if (skips_by_reading(end - at)) {
        if (!read_past(afp, end - at) && std::ferror(afp)) run_.read_error();
    } else if (::fseeko(afp, end, SEEK_SET) != 0) {
        run_.read_error();
    }
    DecodeSlot& slot = *current_;
    slot.batch = &batch;
    slot.offset = at;
    batch.slots.push_back(&slot);
    ++batch.unshown;
    slot.handed_on = true;
    slot.job = std::move(job);
    bytes_in_flight_ += slot.job.header.packed_size;
    taken = slot.job.header.packed_size;
    return true;
}

void DecodePool::decode(std::FILE* afp, DecodeJob&& job, std::int64_t& taken) {
    if (try_dispatch(afp, job, taken)) {
        errno = 0;  // as after the closing step, which comes when its turn does
        return;
    }
    if (job.target) {
        if (parallel_) go_in_order();  // as decode_here does: nothing of the member before those before it
        if (job.target->make(run_, job.path.c_str(), false) != DecodeTarget::Made::ready) return;
    }
    const std::uint16_t crc = decode_here(afp, job.target ? job.target->stream() : stdout, job.header, job.method,
                                          job.path.c_str(), taken);
    if (job.target) {
        expect_member_read(run_, std::feof(afp), std::ferror(afp), taken, job.header.packed_size);
        job.target->finish(run_);
    }
    steps_.finish_member(job, crc);
}

// Decodes here, after all members before it are shown (a member that reads the archive is
// decoded in its turn).
std::uint16_t DecodePool::decode_here(std::FILE* afp, std::FILE* out, const MemberHeader& header, int method,
                                      const char* path, std::int64_t& taken) {
    if (parallel_ && method != KVD) go_in_order();
    if (out_ == stdout)
        return decoder_.decode_kvzuf(afp, out, header.original_size, header.packed_size, path, method, &taken);
    Indicator recorded(run_, this->out(), indicator_quiet(settings_), settings_.quiet_mode);
    recorded.show_as_terminal(stdout_terminal_);
    decoder_.set_indicator(recorded);
    struct Back {
        MemberDecoder& decoder;
        Indicator& indicator;
        ~Back() { decoder.set_indicator(indicator); }
    } const back{decoder_, indicator_};
    return decoder_.decode_kvzuf(afp, out, header.original_size, header.packed_size, path, method, &taken);
}

}  // namespace kiv

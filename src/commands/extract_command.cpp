// The extract (x, e), print (p) and test (t) commands.
//
// Each selected member goes through extract_one, which builds the output path, decides whether
// the member may be written (asking before an overwrite), decodes it and restores its time stamp
// and permission bits.  The archive is repositioned by the caller after every member; when the
// archive is standard input it cannot seek, so the caller reads past whatever the member left.
//
// With several threads (KIV_THREADS), members are decoded on worker threads: the reading thread
// makes every decision in archive order (names, questions, directories, the temporary file),
// reads the member's packed bytes into memory and hands them on; each worker decodes into the
// temporary file, and the reading thread renames it into place and shows what the worker
// recorded when the member's turn comes.  So the output, the messages and the tree are those
// of one thread.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/file.h"
#include "base/settings.h"
#include "codecs/methods.h"
#include "commands/commands.h"
#include "commands/extract_mode.h"
#include "format/header.h"
#include "base/shown_name.h"
#include "base/thread_count.h"
#include "pipeline/member_decode.h"
#include "pipeline/transcript.h"
#include "stream/indicator.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/inquire.h"
#include "services/tempfile.h"

namespace kiv {
namespace {

constexpr std::size_t OUTPUT_PATH = 260;

// The interrupt handler stands for the span of one member's writing, and for as long as files of
// members decoded on other threads are in flight; the default handling comes back also when a
// fatal error unwinds through the decode.
class ExtractingFile {
public:
    ExtractingFile() { CleanupRegistry::install_interrupt_handler(); }
    ~ExtractingFile() {
        if (!cleanup_registry().remove_extracting_file_when_interrupt) CleanupRegistry::default_interrupts();
    }
    ExtractingFile(const ExtractingFile&) = delete;
    ExtractingFile& operator=(const ExtractingFile&) = delete;
};

// Moves count bytes on from where a member's handling left the stream (back, when a decoder read
// past the member's data): by a seek, or on standard input by reading them.  The end of the
// archive inside them is left for the next header read to meet; a read or seek that fails ends
// the run naming the archive.
void skip_member_data(RunContext& run, std::FILE* fp, std::int64_t count, bool from_stdin, const char* archive) {
    if (!from_stdin) {
        if (count != 0 && ::fseeko(fp, static_cast<off_t>(count), SEEK_CUR) != 0) run.read_failed(archive);
        return;
    }
    char buffer[4096];
    while (count > 0) {
        const std::size_t want = count < static_cast<std::int64_t>(sizeof buffer) ? static_cast<std::size_t>(count)
                                                                                 : sizeof buffer;
        const std::size_t got = std::fread(buffer, 1, want, fp);
        if (got < want && std::ferror(fp)) run.read_failed(archive);
        if (got == 0) return;
        count -= static_cast<std::int64_t>(got);
    }
}

// Whether the name can neither climb out of the extraction directory nor start at the root.
bool is_safe_name(const char* name) { return name[0] != '/' && !has_parent_component(name); }

// The member name after the directory rules (ignore_directory, a leading "/", OS-9 device).
const char* output_name(const MemberHeader& header, bool ignore_directory) {
    const char* name = header.member_name;
    if (ignore_directory) {
        if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
        return name;
    }
    if (name[0] == '/') {
        ++name;
        if (header.os_id == 'K' || header.os_id == 'X') {
            const char* slash = std::strchr(name, '/');
            name = (slash && slash[1]) ? slash + 1 : ".";
        }
    }
    return name;
}

bool make_parent_path(RunContext& run, const char* path, bool verbose, std::FILE* out) {
    char buffer[NAME_BUFFER];
    if (!copy_name(buffer, path)) {
        errno = 0;
        run.error("Path too long, not extracted", path);  // refused, never cut
        return false;
    }
    char* slash = std::strrchr(buffer, '/');
    if (!slash || slash == buffer) {
        run.message("Why?", "ROOT");
        return false;
    }
    *slash = '\0';
    struct stat st;
    if (::stat(buffer, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        run.error("Not a directory", buffer);
        return false;
    }
    errno = 0;
    if (verbose) std::fprintf(out, "Making directory \"%s\".", buffer);
    if (::mkdir(buffer, 0777) == 0) return true;
    errno = 0;
    if (!make_parent_path(run, buffer, verbose, out)) return false;
    if (::mkdir(buffer, 0777) != 0) {
        run.message("Cannot make directory", buffer);
        return false;
    }
    return true;
}

// A member's bytes go into a temporary file beside its output path, which takes the path's name
// only once it is whole: until then whatever stood at the path stays, and a failure, a fatal
// error unwinding through the decode, or an interrupt removes the temporary file alone.
//
// Where the file system allows it the temporary file has no name while it is written: a process
// killed outright leaves nothing of it.  It gets a fresh "kvXXXXXX" name only in commit, on the
// reading thread, right before the rename, so that at most one such name exists at a time.
// Elsewhere it is a named file from the start.  The clean-up entry holds the name either way
// (for an unnamed file the one it is to get), and is marked linked once a file bears it.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file in path's directory, making the directory when it is missing.
    // Failures are reported to run.
    bool create(RunContext& run, const char* path, bool verbose, std::FILE* out) {
        if (try_create(path)) return true;
        errno = 0;
        if (make_parent_path(run, path, verbose, out) && try_create(path)) return true;
        run.error("Cannot extract", path);
        errno = 0;
        return false;
    }
    std::FILE* stream() const { return fp_.get(); }

    // Flushes and closes the file (a failure ends run, naming its writing_name), after giving it
    // its permission bits and time stamp; those two are not reported when they fail.  An unnamed
    // file stays open: commit names it by its descriptor, then closes it (no second descriptor,
    // so that a run on one thread needs no more of them than with named files).
    void finish(RunContext& run, mode_t mode, std::int64_t stamp) {
        errno = 0;
        if (std::fflush(fp_.get()) != 0 || std::ferror(fp_.get())) {
            if (errno == 0) errno = EIO;
            run.write_error();
        }
        const int fd = ::fileno(fp_.get());
        mode_ = mode;
        stamp_ = stamp;
        ::fchmod(fd, mode);
        give_time(fd);
        if (named_ && std::fclose(fp_.release()) != 0) run.write_error();
        errno = 0;
    }

    // Moves the finished file to path; false (the file removed) when naming it or the rename
    // fails.  An unnamed file whose close fails ends the run as a failed close in finish does.
    bool commit(RunContext& run, const char* path) {
        const InterruptsHeld held;
        if (!named_) {
            const bool linked = give_name();
            int reason = errno;
            const bool closed = std::fclose(fp_.release()) == 0;
            if (linked && !closed) {
                reason = errno;
                discard();
                errno = reason;
                run.fatal_error(path);
            }
            if (!linked) {
                discard();
                errno = reason;
                return false;
            }
        }
        if (::rename(name(), path) != 0) {
            const int reason = errno;
            discard();
            errno = reason;
            return false;
        }
        release_entry();
        return true;
    }

    void discard() {
        if (entry_ < 0 && !fp_) return;
        const InterruptsHeld held;
        fp_.reset();
        if (named_) ::unlink(name());
        if (entry_ >= 0) release_entry();
    }

private:
    static constexpr char PATTERN[] = "kvXXXXXX";
    static constexpr std::size_t LETTERS = 6;  // the X's

    // An unnamed file where the directory allows one, else a unique name in the path's
    // directory, created exclusively, never through a link; readable by its owner alone until
    // it is finished.
    bool try_create(const char* path) {
        const int saved = errno;
        const char* slash = std::strrchr(path, '/');
        const std::size_t dir = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
        if (dir + sizeof PATTERN > NAME_BUFFER) return false;
        const InterruptsHeld held;
        entry_ = free_entry();
        if (entry_ < 0) return false;  // callers keep fewer files in flight than there are entries
        char pattern[NAME_BUFFER];
        std::memcpy(pattern, path, dir);
        std::memcpy(pattern + dir, dir == 0 ? "." : "", dir == 0 ? 2 : 1);
        int fd = open_unnamed_file(pattern);
        std::memcpy(pattern + dir, PATTERN, sizeof PATTERN);
        if (fd >= 0) {
            fill_unique_letters(pattern + dir + sizeof PATTERN - 1 - LETTERS);
        } else {
            fd = ::mkostemp(pattern, O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                entry_ = -1;  // never filled
                return false;
            }
            named_ = true;
        }
        // The interrupt handler sees the entry once it is filled, and removes a file under its
        // name only once one exists.
        std::memcpy(cleanup_registry().extracting_temporary_names[entry_], pattern, dir + sizeof PATTERN);
        cleanup_registry().extracting_temporary_linked[entry_] = named_;
        if (static_cast<std::size_t>(entry_) >= static_cast<std::size_t>(cleanup_registry().extracting_temporary_count))
            cleanup_registry().extracting_temporary_count = entry_ + 1;
        cleanup_registry().remove_extracting_file_when_interrupt = 1;
        fp_.reset(::fdopen(fd, "wb"));
        if (!fp_) {
            ::close(fd);
            discard();
            return false;
        }
        errno = saved;  // a refused unnamed file is no failure of the member's
        return true;
    }

    // With signals held: the unnamed file takes the entry's name, or another fresh one where a
    // file stands under it.  Where no name can be given to it, its bytes go to a named file.
    bool give_name() {
        char* const name = cleanup_registry().extracting_temporary_names[entry_];
        char* const letters = name + std::strlen(name) - LETTERS;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (attempt > 0) fill_unique_letters(letters);
            if (link_unnamed_file(::fileno(fp_.get()), name)) {
                named_ = true;
                cleanup_registry().extracting_temporary_linked[entry_] = 1;
                return true;
            }
            if (errno != EEXIST) break;
        }
        return copy_to_named_file(letters);
    }

    // The bytes of the unnamed file copied into a file created under a unique name, with the
    // same permission bits and time.
    bool copy_to_named_file(char* letters) {
        char* const name = cleanup_registry().extracting_temporary_names[entry_];
        std::memcpy(letters, PATTERN + sizeof PATTERN - 1 - LETTERS, LETTERS);
        const int fd = ::mkostemp(name, O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        named_ = true;
        cleanup_registry().extracting_temporary_linked[entry_] = 1;
        std::vector<char> buffer(1 << 16);
        bool copied = true;
        for (off_t at = 0; copied;) {
            const ssize_t got = ::pread(::fileno(fp_.get()), buffer.data(), buffer.size(), at);
            if (got <= 0) {
                copied = got == 0;
                break;
            }
            at += got;
            copied = write_all(fd, buffer.data(), static_cast<std::size_t>(got));
        }
        if (copied) {
            ::fchmod(fd, mode_);
            give_time(fd);
        }
        const int reason = errno;
        const bool closed = ::close(fd) == 0;
        if (copied) return closed;
        errno = reason;
        return false;
    }

    static bool write_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t put = ::write(fd, data, size);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return true;
    }

    void give_time(int fd) const {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<std::time_t>(stamp_);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::futimens(fd, times);
    }

    static int free_entry() {
        for (std::size_t i = 0; i < CleanupRegistry::EXTRACTING_FILES; ++i)
            if (cleanup_registry().extracting_temporary_names[i][0] == '\0') return static_cast<int>(i);
        return -1;
    }
    const char* name() const { return cleanup_registry().extracting_temporary_names[entry_]; }
    // With signals held: the entry is free again, and the handler has nothing to do once no
    // entry names a file.
    void release_entry() {
        cleanup_registry().extracting_temporary_names[entry_][0] = '\0';
        cleanup_registry().extracting_temporary_linked[entry_] = 0;
        entry_ = -1;
        named_ = false;
        std::size_t count = static_cast<std::size_t>(cleanup_registry().extracting_temporary_count);
        while (count > 0 && cleanup_registry().extracting_temporary_names[count - 1][0] == '\0') --count;
        cleanup_registry().extracting_temporary_count = static_cast<std::sig_atomic_t>(count);
        if (count == 0) cleanup_registry().remove_extracting_file_when_interrupt = 0;
    }

    File fp_;
    int entry_ = -1;      // the clean-up entry, held from the creation on
    bool named_ = false;  // a file of ours bears the entry's name
    mode_t mode_ = 0;
    std::int64_t stamp_ = 0;
};

bool is_directory(const char* path) {
    struct stat st;
    const bool dir = ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    errno = 0;
    return dir;
}

// The indicator's quiet for the run: the test shows its progress line whatever the options, a
// print never shows one (its bytes go to standard output).
bool indicator_quiet(const RunSettings& s) { return s.verify_mode ? false : s.output_to_stdout ? true : s.quiet; }

mode_t read_umask() {
    const mode_t bits = ::umask(0);
    ::umask(bits);
    return bits;
}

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

// Members in flight at most (each of x holds a temporary file and its descriptor), and the
// packed bytes in flight: a megabyte a thread, so that every thread has work while one large
// member is decoded.  A member larger than the budget is decoded by the reading thread itself.
std::size_t max_in_flight(const RunSettings& settings) {
    if (settings.verify_mode) return 4096;
    std::size_t limit = CleanupRegistry::EXTRACTING_FILES - 1;
    // A quarter of the descriptors still free (the archive is open by now), the rest left to the
    // run itself; one at least, the one that one thread needs.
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

struct Batch;

// One member's turn in a run on several threads: what its handling recorded and, for a member
// handed to a worker, the job and its outcome.
struct Slot {
    Transcript transcript;
    bool job = false;
    // The job: its batch and where its data start in the archive, the header, where the bytes go.
    Batch* batch = nullptr;
    off_t offset = 0;
    MemberHeader header;
    int method = 0;
    std::string path;  // the output path, also the name the progress line shows
    std::string key;   // the path in its plain form, for members that touch the tree
    std::unique_ptr<PendingFile> file;  // none when testing
    mode_t mode = 0;                    // the file's permission bits
    // The outcome, read once the batch is done.
    std::uint16_t crc = 0;
    std::exception_ptr failure;  // the decode ended the run (a fatal error)
    bool left = false;  // not decoded: the worker had no memory for it, the reading thread decodes it
};

// A run of members whose data lie in one span of the archive, and their slots.  The reading
// thread only notes where the data lie; whoever decodes the batch reads them.  Batches are kept
// and filled again.
struct Batch {
    off_t start = 0;  // the span: from the first member's data to the end of the last one's
    off_t end = 0;
    std::vector<Slot*> slots;
    std::size_t unshown = 0;        // slots not yet shown; the batch is free again at 0
    std::atomic<bool> done{false};  // set after the last member is decoded
};

// A stream of the archive's bytes for one decoding thread: positioned reads of the archive's
// descriptor, which leave the reading thread's stream where it stands.
class ArchiveReader {
public:
    explicit ArchiveReader(int fd) : fd_(fd) {
        const cookie_io_functions_t io{&ArchiveReader::read, nullptr, &ArchiveReader::seek, nullptr};
        fp_.reset(::fopencookie(this, "rb", io));
    }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    std::FILE* stream() const { return fp_.get(); }

private:
    static ssize_t read(void* cookie, char* buf, std::size_t size) {
        auto* self = static_cast<ArchiveReader*>(cookie);
        for (;;) {
            const ssize_t n = ::pread(self->fd_, buf, size, self->at_);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) self->at_ += n;
            return n;
        }
    }
    static int seek(void* cookie, off64_t* offset, int whence) {
        auto* self = static_cast<ArchiveReader*>(cookie);
        if (whence == SEEK_SET) self->at_ = *offset;
        else if (whence == SEEK_CUR) self->at_ += *offset;
        else return -1;  // the decoders never seek from the end
        *offset = self->at_;
        return 0;
    }

    const int fd_;
    off64_t at_ = 0;
    File fp_;
};

// Data that runs past the end of the archive, or that could not be read, is not the member: it
// never takes the old file's place.  (A stored member's copy stops at the short read itself.)
void expect_member_read(RunContext& run, std::FILE* afp, std::int64_t taken, std::int64_t packed) {
    if (taken >= packed || !(std::feof(afp) || std::ferror(afp))) return;
    if (std::ferror(afp)) {
        errno = EIO;
        run.read_error();
    }
    errno = 0;
    const std::string text = std::string(run.reading_name) + ": Unexpected end of file";
    run.fatal_error(text.c_str());
}

// Decodes a batch's members from the one at `from` on, on the calling thread, from `in`, each
// recording what it shows into its slot.  A member after one that ended the run is not decoded
// (it is never shown), nor are the rest once `stop` is raised.  On a worker, a member whose
// decoder memory cannot be had is left, with the rest of the batch, to the reading thread, where
// one thread would decode it: false then.  run is the calling thread's context.
bool decode_batch(RunContext& run, Batch& batch, std::size_t from, std::FILE* in, MemberDecoder& decoder,
                  Indicator& idle, const RunSettings& settings, bool terminal, const std::atomic<bool>& stop,
                  bool on_worker) {
    for (std::size_t i = from; i < batch.slots.size(); ++i) {
        Slot& slot = *batch.slots[i];
        if (on_worker && !decoder.reserve(slot.method)) {
            for (; i < batch.slots.size(); ++i) batch.slots[i]->left = true;
            return false;
        }
        slot.left = false;
        run.set_recorder(&slot.transcript);
        run.writing_name = slot.path.c_str();
        Indicator indicator(slot.transcript.line(), terminal, indicator_quiet(settings), settings.quiet_mode);
        decoder.set_indicator(indicator);
        try {
            // A worker's stream serves member after member; the reading thread's own keeps what
            // its header reads left there.
            if (on_worker) std::clearerr(in);
            if (::fseeko(in, slot.offset, SEEK_SET) != 0) run.read_error();
            const MemberHeader& h = slot.header;
            std::int64_t taken = 0;
            slot.crc = decoder.decode_kvzuf(in, slot.file ? slot.file->stream() : stdout, h.original_size,
                                            h.packed_size, slot.path.c_str(), slot.method, &taken);
            if (slot.file) {
                expect_member_read(run, in, taken, h.packed_size);
                slot.file->finish(run, slot.mode, h.unix_stamp);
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

// The decoding threads, started as batches are handed on.  Each has its own decoder,
// working memory and stream of the archive; signals are held back in them, so that the
// interrupt handler runs on the reading thread, which alone changes the names of the files in
// flight.  Threads are a help, never a need: one that cannot be started, or that cannot get its
// memory, leaves its work to those running and to the reading thread, which takes back every
// batch that no thread has begun when its turn comes.
class Workers {
public:
    Workers(RunContext& run, int count, const RunSettings& settings, const char* archive_name, int archive_fd,
            bool terminal)
        : run_(run),
          settings_(settings), archive_name_(archive_name), archive_fd_(archive_fd), terminal_(terminal),
          count_(static_cast<std::size_t>(count)) {}
    ~Workers() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            queue_.clear();
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    bool terminal() const { return terminal_; }
    const std::atomic<bool>& stop() const { return stop_; }

    void submit(Batch* batch) {
        bool grow;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(batch);
            // A thread more only when no idle one is left for this batch: an archive of a few
            // members starts a few threads, not as many as it may.
            grow = queue_.size() > idle_ && threads_.size() < count_;
        }
        work_ready_.notify_one();
        if (!grow) return;
        sigset_t set, saved;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &saved);
        try {
            threads_.emplace_back([this] { work(); });
        } catch (...) {
            // No more threads to be had (memory, the process's limit): no more tries either.
            const std::lock_guard<std::mutex> lock(mutex_);
            count_ = threads_.size();
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        errno = 0;  // the failed start is no member's failure
    }
    // Takes back a batch that no thread has begun: the caller, which needs it next, decodes it.
    bool withdraw(const Batch& batch) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (*it == &batch) {
                queue_.erase(it);
                return true;
            }
        }
        return false;
    }
    void wait(const Batch& batch) {
        if (batch.done.load(std::memory_order_acquire)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        batch_done_.wait(lock, [&] { return batch.done.load(std::memory_order_acquire); });
    }

private:
    void work() {
        RunContext context(RunContext::Worker{}, run_);  // this thread's
        Indicator idle(context);
        MemberDecoder decoder(context, idle, TextOptions{settings_.text_mode, settings_.euc_mode},
                              settings_.verify_mode);
        const ArchiveReader archive(archive_fd_);
        if (!archive.stream()) return;  // no memory for it: nothing taken, nothing to hand back
        context.reading_name = archive_name_;
        for (;;) {
            Batch* batch;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                work_ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                --idle_;
                if (stop_) return;
                batch = queue_.front();
                queue_.pop_front();
            }
            const bool whole =
                decode_batch(context, *batch, 0, archive.stream(), decoder, idle, settings_, terminal_, stop_, true);
            {
                // Under the lock, so that a waiter cannot miss the notification.
                const std::lock_guard<std::mutex> lock(mutex_);
                batch->done.store(true, std::memory_order_release);
            }
            batch_done_.notify_all();
            if (!whole) return;  // this thread has not the memory: the others go on
        }
    }

    RunContext& run_;
    const RunSettings& settings_;
    const char* const archive_name_;
    const int archive_fd_;
    const bool terminal_;
    std::size_t count_;  // threads at most
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable batch_done_;
    std::deque<Batch*> queue_;
    std::size_t idle_ = 0;  // threads waiting for a batch
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;  // only the reading thread touches it
};

// One run of x, e, p or t.
class ExtractRun {
public:
    ExtractRun(RunContext& run, const RunSettings& settings)
        : run_(run),
          settings_(settings),
          archive_{settings.archive_name},
          force_(settings.force),
          indicator_(run, stdout, indicator_quiet(settings), settings.quiet_mode),
          decoder_(run, indicator_, TextOptions{settings.text_mode, settings.euc_mode}, settings.verify_mode),
          uid_(::geteuid()),
          umask_(read_umask()) {}

    void run();

private:
    bool inquire_extract(const char* path);
    bool kept_after_skip(const char* path, const MemberHeader& header) const;
    std::uint16_t decode_to_stdout(std::FILE* afp, const MemberHeader& header, int method, std::int64_t& taken);
    bool decode_to_file(std::FILE* afp, const MemberHeader& header, int method, std::uint16_t& crc,
                        std::int64_t& taken);
    std::int64_t extract_one(std::FILE* afp, const MemberHeader& header);
    bool is_the_archive(const char* path) const;
    mode_t file_mode(const MemberHeader& header) const;
    void adjust_info(const char* path, const MemberHeader& header) const;
    void adjust_directories();
    std::uint16_t decode_here(std::FILE* afp, std::FILE* out, const MemberHeader& header, int method,
                              std::int64_t& taken);

    // A run on several threads.
    void run_members(std::FILE* afp, PatternUse& patterns);
    void begin_slot();
    void end_slot();
    void show(Slot& slot);
    void show_done();
    void drain();
    void go_direct();
    void make_room(std::int64_t bytes);
    Batch& open_batch();
    void close_open_batch();
    void submit_waiting();
    void decode_batch_here(Batch& batch, std::size_t from = 0);
    void settle_path(const char* path);
    bool try_dispatch(std::FILE* afp, const MemberHeader& header, int method, std::unique_ptr<PendingFile>& file,
                      std::int64_t& taken);

    RunContext& run_;
    const RunSettings& settings_;
    OldArchive archive_;
    // Raised by the answer All: no more questions, every existing file is replaced.
    bool force_;
    // Set by the answer Skip: no more questions, and only newer members replace existing files.
    int skip_flg_ = 0;
    // The output path of the member in hand; a fatal write error names it through the run's
    // writing_name.
    char extract_path_[OUTPUT_PATH] = {};
    Indicator indicator_;
    MemberDecoder decoder_;
    const uid_t uid_;
    const mode_t umask_;
    // The archive as a file on disk, which no member may replace.
    bool archive_on_disk_ = false;
    dev_t archive_dev_ = 0;
    ino_t archive_ino_ = 0;
    off_t archive_size_ = 0;
    // Directories extracted: their time and mode are given after the last member, since writing
    // their contents would change the time, and a mode without write permission would stop it.
    struct Directory {
        std::string path;
        MemberHeader header;
    };
    std::vector<Directory> directories_;
    // Where the lines of the member in hand go: standard output, or (none) its slot's transcript.
    std::FILE* out_ = stdout;
    std::FILE* out() { return out_ ? out_ : current_->transcript.out(run_); }
    bool stdout_terminal_ = false;

    // With several threads: the members not yet shown, in archive order, and the one in hand.
    bool parallel_ = false;
    std::deque<std::unique_ptr<Slot>> slots_;
    std::unique_ptr<Slot> current_;
    std::int64_t bytes_in_flight_ = 0;
    std::int64_t budget_ = 0;        // packed bytes in flight at most
    std::size_t max_in_flight_ = 0;  // members in flight at most
    std::vector<std::unique_ptr<Batch>> batches_;
    std::vector<Batch*> free_batches_;
    Batch* open_batch_ = nullptr;  // being filled, not yet with a worker
    // Full, and held back until the next one is: the last batch of an archive, or its only
    // one, is decoded here rather than by a thread started for it.
    Batch* held_batch_ = nullptr;
    std::FILE* afp_ = nullptr;  // the archive
    bool inline_member_ = false;  // the member in hand is decoded here, after all before it
    bool dispatched_ = false;     // the member in hand went to a worker
    bool run_ended_ = false;      // a member shown ended the run: nothing after it is shown
    std::unique_ptr<Workers> workers_;  // after the slots and batches: stopped before they go
};

struct ErrnoKept {
    const int saved = errno;
    ~ErrnoKept() { errno = saved; }
};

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

// Whether path names the archive being read (also through another name for the same file).
bool ExtractRun::is_the_archive(const char* path) const {
    struct stat st;
    const bool same = archive_on_disk_ && ::lstat(path, &st) == 0 && st.st_dev == archive_dev_ &&
                      st.st_ino == archive_ino_;
    errno = 0;
    return same;
}

// The permission bits of an extracted file: a UNIX member's own, else those of a new file.
mode_t ExtractRun::file_mode(const MemberHeader& header) const {
    const bool unix_member = header.os_id == 'U' || header.os_id == 'K' || header.os_id == 'X';
    return unix_member && header.has_unix_mode ? extracted_mode(header.unix_mode, uid_, umask_) : created_mode(umask_);
}

// The closing step for what is not written through a PendingFile (directories and members of
// no known kind): the time stamp and, from a UNIX member, the permission bits.
void ExtractRun::adjust_info(const char* path, const MemberHeader& header) const {
    if (is_the_archive(path)) return;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<std::time_t>(header.unix_stamp);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // Never through a link: what we stamp is what we made (or what stands at the path).
    ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
    if ((header.os_id == 'U' || header.os_id == 'K' || header.os_id == 'X') && header.has_unix_mode) {
        struct stat st;
        if (::lstat(path, &st) == 0 && !S_ISLNK(st.st_mode)) ::chmod(path, file_mode(header));
    }
    errno = 0;
}

bool ExtractRun::inquire_extract(const char* path) {
    skip_flg_ = 0;
    struct stat st;
    if (::lstat(path, &st) != 0) {
        errno = 0;
        if (settings_.noexec) std::fprintf(out(), "EXTRACT %s\n", path);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = 0;  // a condition, not a failed call: no stale system text
        run_.error("Already exist (not a file)", path);
        return false;
    }
    if (settings_.noexec) {
        std::fprintf(out(), "EXTRACT %s but file is exist.\n", path);
        return false;
    }
    if (force_) return true;
    const bool terminal = ::isatty(STDIN_FILENO);
    errno = 0;
    if (!terminal) return false;
    switch (inquire("OverWrite ?(Yes/[No]/All/Skip)", path, "YyNnAaSs\n")) {
    case 0:
    case 1:
        return true;
    case 4:
    case 5:
        force_ = true;
        return true;
    case 6:
    case 7:
        skip_flg_ = 1;
        return true;
    default:  // N, n, an empty line, the end of input
        return false;
    }
}

// Deepest first, so that giving a directory its time changes no time already given.
void ExtractRun::adjust_directories() {
    const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    std::stable_sort(directories_.begin(), directories_.end(),
                     [&](const Directory& a, const Directory& b) { return depth(a.path) > depth(b.path); });
    for (const Directory& d : directories_) adjust_info(d.path.c_str(), d.header);
    directories_.clear();
}

// An existing file that is not older than the member is kept after the answer Skip.
bool ExtractRun::kept_after_skip(const char* path, const MemberHeader& header) const {
    struct stat st;
    if (::stat(path, &st) != 0) {
        errno = 0;
        return false;
    }
    return !force_ && static_cast<std::int64_t>(st.st_mtime) >= header.unix_stamp;
}

// Decodes to stdout for print or test.
std::uint16_t ExtractRun::decode_to_stdout(std::FILE* afp, const MemberHeader& header, int method,
                                           std::int64_t& taken) {
    if (!settings_.verify_mode && !settings_.quiet) std::fprintf(out(), "::::::::\n%s\n::::::::\n", extract_path_);
    std::unique_ptr<PendingFile> none;
    if (try_dispatch(afp, header, method, none, taken)) return 0;
    return decode_here(afp, stdout, header, method, taken);
}

// Writes the member to extract_path.  Returns false when nothing was written (the CRC check
// and the closing step do not run).
bool ExtractRun::decode_to_file(std::FILE* afp, const MemberHeader& header, int method, std::uint16_t& crc,
                                std::int64_t& taken) {
    const bool directory_entry = method == KVD;
    if (!settings_.noexec && !directory_entry && is_the_archive(extract_path_)) {
        run_.error("Would overwrite the archive, not extracted", extract_path_);
        return false;
    }
    // A directory entry meets its directory already made (by an earlier member): no question.
    if (!(directory_entry && is_directory(extract_path_))) {
        if (skip_flg_ == 0 && !inquire_extract(extract_path_) && !force_) return false;
        if (skip_flg_ == 1 && kept_after_skip(extract_path_, header)) {
            if (!settings_.quiet) std::fprintf(out(), "%s : Skipped...\n", extract_path_);
            return false;
        }
    }
    if (settings_.noexec) return false;

    ExtractingFile guard;
    if (directory_entry) {
        crc = decode_here(afp, nullptr, header, method, taken);
        return false;
    }
    if (is_directory(extract_path_)) {  // after the answer All: a file cannot take a directory's place
        errno = EISDIR;
        run_.error("Cannot extract", extract_path_);
        errno = 0;
        return false;
    }
    if (parallel_) make_room(header.packed_size);  // also a free name for the temporary file
    auto pending = std::make_unique<PendingFile>();
    if (!pending->create(run_, extract_path_, settings_.verbose, out())) return false;
    if (try_dispatch(afp, header, method, pending, taken)) {
        errno = 0;  // as after the CRC check, which comes when its turn does
        return false;
    }
    PendingFile& out = *pending;
    crc = decode_here(afp, out.stream(), header, method, taken);
    expect_member_read(run_, afp, taken, header.packed_size);
    out.finish(run_, file_mode(header), header.unix_stamp);
    if (!out.commit(run_, extract_path_)) {
        run_.error("Cannot extract", extract_path_);
        errno = 0;
        return false;
    }
    return true;
}

// Handles one selected member standing at its data; returns the number of data bytes read.
std::int64_t ExtractRun::extract_one(std::FILE* afp, const MemberHeader& header) {
    const bool printing = settings_.output_to_stdout;
    const bool testing = settings_.verify_mode;
    const char* name = output_name(header, settings_.ignore_directory);
    if (!is_safe_name(name)) {
        errno = 0;
        run_.error("Unsafe path, not extracted", header.member_name);
        return 0;
    }
    const int n = settings_.extract_directory
                      ? std::snprintf(extract_path_, OUTPUT_PATH, "%s/%s", settings_.extract_directory->c_str(), name)
                      : std::snprintf(extract_path_, OUTPUT_PATH, "%s", name);
    if (n < 0 || static_cast<std::size_t>(n) >= OUTPUT_PATH) {
        // The output path holds 259 bytes: a longer one is refused, never cut.
        extract_path_[0] = '\0';
        errno = 0;
        run_.error("Path too long, not extracted", header.member_name);
        return 0;
    }
    const char* path = extract_path_;
    std::int64_t taken = 0;
    const unsigned kind = mode_type(header.unix_mode);
    if (parallel_ && !printing && !testing) settle_path(name);

    if (kind == MODE_REGULAR) {
        const int method = find_method(header.method_tag);
        if (method < 0) {
            run_.error("Unknown method skiped ...", path);
            return 0;
        }
        // A directory entry has nothing to print and no place in a flat extraction.
        if (method == KVD && ((printing && !testing) || (settings_.ignore_directory && !testing))) return 0;
        run_.reading_name = archive_.name.c_str();
        // A print writes to standard output: a failed write names that, not the member.
        run_.writing_name = printing && !testing ? "standard output" : extract_path_;
        std::uint16_t crc = 0;
        if (printing || testing) {
            if (settings_.noexec) {
                std::fprintf(out(), "%s %s\n", testing ? "VERIFY" : "EXTRACT", path);
                return 0;
            }
            crc = decode_to_stdout(afp, header, method, taken);
            if (dispatched_) {  // checked when its turn comes, with the error code cleared as here
                errno = 0;
                return taken;
            }
        } else if (!decode_to_file(afp, header, method, crc, taken)) {
            return taken;
        }
        errno = 0;
        if (header.has_crc && crc != header.data_crc) run_.error("CRC error", path);
    } else if (kind == MODE_DIRECTORY || kind == MODE_SYMLINK) {
        // A flat extraction has no place for directories: nothing is made or stamped.
        if (testing || settings_.ignore_directory) return 0;
        if (settings_.noexec) {
            if (!settings_.quiet) std::fprintf(out(), "EXTRACT %s (directory)\n", path);
            return 0;
        }
        if (kind == MODE_SYMLINK) {
            const LinkName link = split_link_name(path);
            const std::string shown =
                link.has_target ? std::string(link.name) + " -> " + std::string(link.target) : std::string(path);
            run_.warning("Can't make Symbolic Link", shown.c_str());
            return 0;
        }
        if (printing || !make_parent_path(run_, path, settings_.verbose, out())) return 0;
        directories_.push_back({path, header});
        return 0;
    } else {
        run_.error("Unknown information", path);
    }
    if (!printing && !testing && kind != MODE_REGULAR) adjust_info(path, header);
    return taken;
}

// Decodes here, after all members before it are shown (a member that reads the archive is
// decoded in its turn).  A directory entry reads nothing and is recorded like any line.
std::uint16_t ExtractRun::decode_here(std::FILE* afp, std::FILE* out, const MemberHeader& header, int method,
                                      std::int64_t& taken) {
    if (parallel_ && method != KVD) go_direct();
    if (out_ == stdout)
        return decoder_.decode_kvzuf(afp, out, header.original_size, header.packed_size, extract_path_, method,
                                     &taken);
    Indicator recorded(run_, this->out(), indicator_quiet(settings_), settings_.quiet_mode);
    recorded.show_as_terminal(stdout_terminal_);
    decoder_.set_indicator(recorded);
    struct Back {
        MemberDecoder& decoder;
        Indicator& indicator;
        ~Back() { decoder.set_indicator(indicator); }
    } const back{decoder_, indicator_};
    return decoder_.decode_kvzuf(afp, out, header.original_size, header.packed_size, extract_path_, method, &taken);
}

// The slots' own calls (streams in memory, waits, closing) leave the system error code as the
// member's handling left it, as on one thread.
void ExtractRun::begin_slot() {
    const ErrnoKept kept;
    current_ = std::make_unique<Slot>();
    out_ = nullptr;  // the slot's transcript, opened when something is written
    run_.set_recorder(&current_->transcript);
    inline_member_ = false;
    dispatched_ = false;
}

// The member in hand joins the queue (its job goes to the workers now that nothing more is
// recorded for it here); whatever is whole at the front is shown.
void ExtractRun::end_slot() {
    const ErrnoKept kept;
    run_.set_recorder(nullptr);
    out_ = stdout;
    Slot* slot = current_.get();
    slots_.push_back(std::move(current_));
    if (slot->job &&
        (open_batch_->end - open_batch_->start >= BATCH_BYTES || open_batch_->slots.size() >= BATCH_MEMBERS))
        close_open_batch();
    show_done();
    // Only an extraction installs the handler; it stays while files are in flight.
    if (!settings_.verify_mode && !settings_.output_to_stdout &&
        !cleanup_registry().remove_extracting_file_when_interrupt)
        CleanupRegistry::default_interrupts();
}

// Shows one member at the front of the queue: its recorded lines, then what its turn does
// after the decode (the rename into place, the CRC check).
void ExtractRun::show(Slot& slot) {
    const ErrnoKept kept;
    Direct direct(run_, out_);
    if (slot.job) {
        Batch& batch = *slot.batch;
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
            const auto at = std::find(batch.slots.begin(), batch.slots.end(), &slot);
            decode_batch_here(batch, static_cast<std::size_t>(at - batch.slots.begin()));
        }
        bytes_in_flight_ -= slot.header.packed_size;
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
    if (!slot.job) return;
    const char* path = slot.path.c_str();
    if (slot.file && !slot.file->commit(run_, path)) {
        run_.error("Cannot extract", path);
        errno = 0;
        return;
    }
    errno = 0;
    if (slot.header.has_crc && slot.crc != slot.header.data_crc) run_.error("CRC error", path);
}

void ExtractRun::show_done() {
    while (!slots_.empty() &&
           (!slots_.front()->job || slots_.front()->batch->done.load(std::memory_order_acquire))) {
        std::unique_ptr<Slot> front = std::move(slots_.front());
        slots_.pop_front();
        show(*front);
    }
}

void ExtractRun::drain() {
    while (!slots_.empty()) {
        std::unique_ptr<Slot> front = std::move(slots_.front());
        slots_.pop_front();
        show(*front);
    }
}

// From here the member in hand writes to the real streams, after everything before it.
void ExtractRun::go_direct() {
    if (out_ == stdout) return;
    drain();
    current_->transcript.replay(run_);
    run_.set_recorder(nullptr);
    out_ = stdout;
    inline_member_ = true;
}

// Waits until one more member and its bytes fit.
void ExtractRun::make_room(std::int64_t bytes) {
    while (!slots_.empty() && (slots_.size() >= max_in_flight_ || bytes_in_flight_ + bytes > budget_)) {
        std::unique_ptr<Slot> front = std::move(slots_.front());
        slots_.pop_front();
        show(*front);
    }
}

// The batch that the member in hand joins.
Batch& ExtractRun::open_batch() {
    if (!open_batch_) {
        if (free_batches_.empty()) {
            batches_.push_back(std::make_unique<Batch>());
            free_batches_.push_back(batches_.back().get());
        }
        open_batch_ = free_batches_.back();
        free_batches_.pop_back();
    }
    return *open_batch_;
}

// The open batch is full: it is held, and the one held before goes to the threads.
void ExtractRun::close_open_batch() {
    if (held_batch_) workers_->submit(held_batch_);
    held_batch_ = open_batch_;
    open_batch_ = nullptr;
}

// Hands the held batch and the open one to the threads.
void ExtractRun::submit_waiting() {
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
void ExtractRun::decode_batch_here(Batch& batch, std::size_t from) {
    const char* const writing = run_.writing_name;
    const char* const reading = run_.reading_name;
    MessageRecorder* const recorder = run_.recorder();
    run_.reading_name = archive_.name.c_str();
    const off_t at = ::ftello(afp_);
    decode_batch(run_, batch, from, afp_, decoder_, indicator_, settings_, workers_->terminal(), workers_->stop(),
                 false);
    if (::fseeko(afp_, at, SEEK_SET) != 0) run_.read_error();
    run_.writing_name = writing;
    run_.reading_name = reading;
    run_.set_recorder(recorder);
    batch.done.store(true, std::memory_order_relaxed);
}

namespace {
// The key of the place a path names: the path without empty and "." components (unlike
// plain_path, a leading "/" goes too and no path becomes "."), so two members name the same
// place when their keys are equal (no component of either is a link, see settle_path).
std::string place_key(const char* path) {
    std::string plain;
    for (const char* p = path; *p;) {
        const char* end = std::strchr(p, '/');
        const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len > 0 && !(len == 1 && p[0] == '.')) {
            if (!plain.empty()) plain += '/';
            plain.append(p, len);
        }
        if (!end) break;
        p = end + 1;
    }
    return plain;
}

// Whether one path is the other or lies below it.
bool related(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    return longer.compare(0, shorter.size(), shorter) == 0 &&
           (longer.size() == shorter.size() || longer[shorter.size()] == '/');
}
}  // namespace

// Before a member touches the tree: what it finds there must be what the members before it
// left, so a member whose place is that of a member still in flight (the same file, a file
// where it wants a directory, a directory it stamps with files still to come into it) waits
// for them.  A name that passes through a link could reach any place: such a member is handled
// here, after all before it.
void ExtractRun::settle_path(const char* name) {
    const ErrnoKept kept;  // the member's handling goes on with the code as one thread leaves it
    const std::string key = place_key(extract_path_);
    for (const auto& slot : slots_) {
        if (slot->job && !slot->key.empty() && related(slot->key, key)) {
            go_direct();
            break;
        }
    }
    const std::size_t base = settings_.extract_directory ? settings_.extract_directory->size() + 1 : 0;
    std::string prefix(extract_path_, base);
    for (const char* p = name; *p && !inline_member_;) {
        const char* end = std::strchr(p, '/');
        prefix.append(p, end ? static_cast<std::size_t>(end - p) : std::strlen(p));
        struct stat st;
        const bool exists = ::lstat(prefix.c_str(), &st) == 0;
        errno = 0;
        if (!exists) break;
        if (S_ISLNK(st.st_mode)) go_direct();
        if (!end) break;
        prefix += '/';
        p = end + 1;
    }
    current_->key = key;
}

// Hands the member in hand to a worker: its packed bytes are read here, whole.  Not for a
// directory entry, a member larger than the budget, a stored member whose sizes disagree (its
// copy would read past its data), or one the archive cuts short: those are decoded here.
bool ExtractRun::try_dispatch(std::FILE* afp, const MemberHeader& header, int method,
                              std::unique_ptr<PendingFile>& file, std::int64_t& taken) {
    if (!parallel_ || inline_member_ || out_ == stdout || method == KVD) return false;
    if (header.packed_size > budget_) return false;
    if ((method == KV0 || method == LZ4) && header.original_size != header.packed_size) return false;
    const off_t at = ::ftello(afp);
    const off_t end = at + static_cast<off_t>(header.packed_size);
    if (at < 0 || end > archive_size_) return false;  // cut short: the end of file comes in its turn
    make_room(header.packed_size);
    // A batch's span stays short: a long stretch of members not handed on starts a new one.
    if (open_batch_ && !open_batch_->slots.empty() && end - open_batch_->start > 2 * BATCH_BYTES) close_open_batch();
    Batch& batch = open_batch();
    if (batch.slots.empty()) batch.start = at;
    batch.end = end;
    if (::fseeko(afp, end, SEEK_SET) != 0) run_.read_error();
    Slot& slot = *current_;
    slot.batch = &batch;
    slot.offset = at;
    batch.slots.push_back(&slot);
    ++batch.unshown;
    slot.job = true;
    slot.header = header;
    slot.method = method;
    slot.path = extract_path_;
    slot.file = std::move(file);
    slot.mode = file_mode(header);
    bytes_in_flight_ += header.packed_size;
    dispatched_ = true;
    taken = header.packed_size;
    return true;
}

void ExtractRun::run() {
    const File afp = open_old_archive(archive_, CMD_EXTRACT);
    if (!afp) run_.fatal_error(archive_.name.c_str());
    struct stat st;
    if (::fstat(::fileno(afp.get()), &st) == 0 && S_ISREG(st.st_mode)) {
        archive_on_disk_ = true;
        archive_dev_ = st.st_dev;
        archive_ino_ = st.st_ino;
        archive_size_ = st.st_size;
    }
    errno = 0;
    if (archive_is_msdos_sfx1(archive_.name.c_str())) skip_msdos_sfx1_code(run_, afp.get(), archive_.name.c_str());
    const bool from_stdin = afp.get() == stdin;
    PatternUse patterns(settings_.cmd_filev);
    MemberHeader header;
    // Header messages name the archive; nothing of this run is named once it is over.
    struct ReadingArchive {
        RunContext& run;
        ReadingArchive(RunContext& r, const char* name) : run(r) { run.reading_name = name; }
        ~ReadingArchive() { run.reading_name = ""; }
    } const reading(run_, archive_.name.c_str());

    // One output stream (p), a question that may be asked, an archive that is read as it comes,
    // or nothing to decode (a dry run): one thread.
    stdout_terminal_ = is_terminal_stream(stdout);
    is_terminal_stream(stderr);  // asked here, once, before any other thread may ask
    const bool extracting = !settings_.verify_mode && !settings_.output_to_stdout;
    const bool may_ask = extracting && !force_ && ::isatty(STDIN_FILENO);
    const int threads = static_cast<int>(run_thread_count());
    errno = 0;  // the probes above are no member's failure
    if (threads > 1 && archive_on_disk_ && archive_size_ >= PARALLEL_FROM && !from_stdin && !settings_.noexec &&
        (settings_.verify_mode || !settings_.output_to_stdout) && !may_ask) {
        parallel_ = true;
        // No more threads than batches the archive can fill.
        const int workers = static_cast<int>(std::min<off_t>(threads, archive_size_ / BATCH_BYTES));
        budget_ = byte_budget(workers);
        max_in_flight_ = max_in_flight(settings_);
        afp_ = afp.get();
        workers_ = std::make_unique<Workers>(run_, workers, settings_, archive_.name.c_str(), ::fileno(afp_),
                                             stdout_terminal_);
        // A run that ends early leaves threads at work on members never to be shown: they stop
        // before the archive they read is closed.
        struct StopWorkers {
            std::unique_ptr<Workers>& workers;
            ~StopWorkers() { workers.reset(); }
        } const stop{workers_};
        run_members(afp.get(), patterns);
        return;
    }
    HeaderRead got = read_header(run_, afp.get(), header);
    // A file whose very first header has no known shape is no archive.
    if (got == HeaderRead::unknown) {
        errno = 0;
        run_.error("Not an archive:", archive_.name.c_str());
        return;
    }
    for (; got == HeaderRead::member; got = read_header(run_, afp.get(), header)) {
        if (patterns.select(header.member_name)) {
            // extract_one reports the data bytes it read, so the rest of the member is skipped
            // from where the stream stands (a member read whole needs no seek at all).
            const std::int64_t taken = extract_one(afp.get(), header);
            skip_member_data(run_, afp.get(), header.packed_size - taken, from_stdin, archive_.name.c_str());
        } else {
            skip_member_data(run_, afp.get(), header.packed_size, from_stdin, archive_.name.c_str());
        }
    }
    adjust_directories();
    patterns.report_unused(run_);
}

// The member loop on several threads: each header and member is handled in a slot of its own.
void ExtractRun::run_members(std::FILE* afp, PatternUse& patterns) {
    MemberHeader header;
    bool first = true;
    try {
        for (;;) {
            begin_slot();
            const HeaderRead got = read_header(run_, afp, header);
            if (first && got == HeaderRead::unknown) {
                errno = 0;
                run_.error("Not an archive:", archive_.name.c_str());
                end_slot();
                drain();
                return;
            }
            first = false;
            if (got != HeaderRead::member) {
                end_slot();
                break;
            }
            if (patterns.select(header.member_name)) {
                const std::int64_t taken = extract_one(afp, header);
                skip_member_data(run_, afp, header.packed_size - taken, false, archive_.name.c_str());
            } else {
                skip_member_data(run_, afp, header.packed_size, false, archive_.name.c_str());
            }
            end_slot();
        }
    } catch (const RunEnded&) {
        // A fatal error here comes after everything before it.
        if (!current_ || run_ended_) throw;  // the run ended at a member before this one
        current_->failure = std::current_exception();
        current_->job = false;
        end_slot();
        drain();
        throw;
    }
    drain();  // every file written, by whichever thread: now no time of a directory can change
    adjust_directories();
    patterns.report_unused(run_);
}

}  // namespace

void cmd_extract(RunContext& run, const RunSettings& settings) { ExtractRun(run, settings).run(); }

}  // namespace kiv

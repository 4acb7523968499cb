// The C API of include/kiv.h over the command line's core.
//
// Each handle is a run of its own: a RunContext whose messages go to a recorder, never to
// standard error, so that what the command line would print becomes the calling thread's last
// error.  The core ends a run by throwing RunEnded (fatal_error); every entry point catches it,
// and nothing thrown ever crosses into C.  The core's one process-wide object, the interrupt
// clean-up registry, is never raised here: the writer keeps its temporary file to itself.
//
// The decoders push a member's bytes out; kiv_reader_read pulls them.  A small member is
// decoded whole at its first read.  A large one is decoded on a thread of its own into a
// bounded hand-over buffer, so that its size costs no memory; the reading thread waits for the
// bytes and owns the reader again once the decoding thread has ended (or, when the caller moves
// on or closes, been stopped at its next write by an exception that unwinds it).
#include "kiv.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/diagnostics.h"
#include "base/file.h"
#include "base/run_context.h"
#include "base/settings.h"
#include "base/text.h"
#include "codecs/methods.h"
#include "format/header.h"
#include "pipeline/encode_pool.h"
#include "pipeline/member_decode.h"
#include "pipeline/member_encode.h"
#include "pipeline/split_encode.h"
#include "services/archive.h"
#include "services/member_form.h"
#include "services/member_reader.h"
#include "services/member_write.h"
#include "services/tempfile.h"
#include "stream/byte_io.h"
#include "stream/indicator.h"

namespace {

using namespace kiv;

thread_local std::string last_error;

// A failure whose message the recorder holds already.
struct ApiError {
    int code;
};

// Keeps the last message of the run, in the command line's words without "Kiv: ".
class LastMessage final : public MessageRecorder {
public:
    void record_message(const std::string& text, bool from_error) override {
        if (from_error) ++errors;
        std::string t = text;
        if (t.rfind("Kiv: ", 0) == 0) t.erase(0, 5);
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        last = std::move(t);
    }
    std::string last;
    int errors = 0;  // error() messages so far
};

// A run of its own for one handle.
struct Session {
    Session() {
        run.set_recorder(&messages);
        run.leave_cleanup_registry();
    }
    RunContext run;
    LastMessage messages;
    // Reports an error in the command line's words and leaves the call with code.
    [[noreturn]] void fail(int code, const char* subject, const char* name, int error_number = 0) {
        errno = error_number;
        run.error(subject, name);
        throw ApiError{code};
    }
};

// Runs body, turning what the core throws into a code and the thread's last error.  `fatal` is
// the code of a run the core ended (its message says why).
template <class Body>
int guarded(Session& s, int fatal, Body&& body) {
    s.messages.last.clear();
    int code;
    try {
        body();
        return KIV_OK;
    } catch (const ApiError& e) {
        code = e.code;
    } catch (const RunEnded&) {
        code = fatal;
    } catch (const std::bad_alloc&) {
        s.messages.last = "Fatal error: Not enough memory";
        code = KIV_ERR_MEMORY;
    } catch (...) {
        s.messages.last = "Fatal error: internal failure";
        code = KIV_ERR_IO;
    }
    last_error = s.messages.last;
    return code;
}

// A byte for the streams over empty memory: fmemopen wants one.
const char nothing[1] = {0};

std::FILE* open_memory(const void* data, std::size_t size) {
    if (size == 0) return ::fmemopen(const_cast<char*>(nothing), 1, "rb");  // a lone end-of-archive byte
    return ::fmemopen(const_cast<void*>(data), size, "rb");
}

// A member larger than this is decoded on a thread of its own while it is read, through a
// buffer of this size; a smaller one is decoded whole at its first read.
constexpr std::size_t HAND_OVER = std::size_t{1} << 20;

// The reader stopped reading a member before its end.
struct Cancelled {};

// Where a member decoded on a thread of its own puts its bytes: a buffer of at most HAND_OVER
// unread bytes that the reading thread empties, so that a member of any size costs that much
// memory.  The decoding thread waits while it is full, the reading thread while it is empty.
class HandOver final : public ByteSink {
public:
    HandOver() : ByteSink(nullptr, "") {}
    bool put(std::span<const std::uint8_t> bytes) override {
        std::unique_lock lock(mutex_);
        while (!bytes.empty()) {
            changed_.wait(lock, [&] { return cancelled_ || pending_.size() - head_ < HAND_OVER; });
            if (cancelled_) throw Cancelled{};
            const std::size_t take = std::min(HAND_OVER - (pending_.size() - head_), bytes.size());
            pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            changed_.notify_all();
        }
        return true;
    }
    // The decoding thread's end: its code and message.
    void finish(int code, std::string message) {
        const std::lock_guard lock(mutex_);
        done_ = true;
        code_ = code;
        message_ = std::move(message);
        changed_.notify_all();
    }
    // Up to n bytes (n > 0), waiting for them; 0 once the decoding has ended and all are taken.
    std::size_t take(void* into, std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return head_ < pending_.size() || done_; });
        const std::size_t count = std::min(n, pending_.size() - head_);
        std::memcpy(into, pending_.data() + head_, count);
        head_ += count;
        if (head_ == pending_.size() || head_ >= HAND_OVER) {
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        changed_.notify_all();
        return count;
    }
    void cancel() {
        const std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    // After the decoding thread has ended.
    int code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> pending_;
    std::size_t head_ = 0;  // the bytes before it are taken
    bool cancelled_ = false;
    bool done_ = false;
    int code_ = KIV_OK;
    std::string message_;
};

// One member being decoded on its own thread; ending it (or the reader) stops the decoding.
struct MemberStream {
    HandOver sink;
    std::thread worker;
    ~MemberStream() {
        sink.cancel();
        if (worker.joinable()) worker.join();
    }
};

// Counts what passes into a sink.
class CountingSink final : public ByteSink {
public:
    explicit CountingSink(ByteSink& into) : ByteSink(nullptr, ""), into_(into) {}
    bool put(std::span<const std::uint8_t> bytes) override {
        count += static_cast<std::int64_t>(bytes.size());
        return into_.put(bytes);
    }
    std::int64_t count = 0;

private:
    ByteSink& into_;
};

}  // namespace

// --- Reading

struct kiv_reader : Session {
    std::string archive_name;  // "" for memory
    File fp;
    std::optional<MemberReader> members;
    Indicator indicator{nullptr, false, true, 0};
    MemberDecoder decoder{run, indicator, TextOptions{}, false};
    MemberHeader header;
    kiv_entry entry{};
    std::string name, target;
    bool in_member = false;  // entry is a member whose data is next
    bool decoded = false;
    bool ended = false;      // the archive's end was met (or an error made it so)
    bool first = true;
    bool failed = false;     // a call failed: the reader stays at that failure
    std::int64_t size = -1;  // the archive's, when known
    off_t data_start = 0;    // where the current member's data begins
    std::vector<std::uint8_t> bytes;
    std::size_t served = 0;
    int status = KIV_OK;
    // Last: a member decoding on its thread stops before what the thread uses goes.
    std::unique_ptr<MemberStream> stream;
};

namespace {

kiv_reader* start_reader(kiv_reader* r) {
    r->status = guarded(*r, KIV_ERR_FORMAT, [&] { r->members.emplace(r->run, r->fp.get(), r->archive_name.c_str()); });
    if (r->status == KIV_OK) {
        if (r->size < 0) r->size = r->members->archive_size();  // a file's, from the walk's own look
        return r;
    }
    delete r;
    return nullptr;
}

void fill_entry(kiv_reader& r) {
    const MemberHeader& h = r.header;
    const bool link = is_symlink_mode(h.unix_mode);
    const LinkName split = split_link_name(h.member_name);
    r.name.assign(link && split.has_target ? split.name : std::string_view(h.member_name));
    r.target.assign(split.target);
    kiv_entry& e = r.entry;
    e = kiv_entry{};
    e.name = r.name.c_str();
    e.target = link && split.has_target ? r.target.c_str() : nullptr;
    e.original = static_cast<std::uint64_t>(h.original_size);
    e.packed = static_cast<std::uint64_t>(h.packed_size);
    std::memcpy(e.method, h.method_tag, 5);
    e.crc = h.data_crc;
    e.mtime = h.unix_stamp;
    e.has_mode = h.has_unix_mode;
    e.mode = h.unix_mode;
    e.has_ids = h.has_unix_ids;
    e.uid = h.unix_uid;
    e.gid = h.unix_gid;
    e.level = h.level;
    e.os = h.os_id;
    // A "-kvd-" member is a directory entry whatever its mode says (extraction makes a directory).
    const bool directory = mode_type(h.unix_mode) == MODE_DIRECTORY || find_method(h.method_tag) == KVD;
    e.kind = link ? KIV_SYMLINK : directory ? KIV_DIRECTORY : KIV_FILE;
}

// Decodes the current member into `out`, checking what the command line's test checks.
void decode_member(kiv_reader& r, ByteSink& out) {
    const MemberHeader& h = r.header;
    const char* shown = r.name.c_str();
    const int method = find_method(h.method_tag);
    if (method < 0) r.fail(KIV_ERR_METHOD, "Unknown method skiped ...", shown);
    r.run.reading_name = r.archive_name.c_str();
    FileSource source(r.run, r.fp.get(), r.run.reading_name);
    CountingSink sink(out);
    r.messages.last.clear();
    const int errors_before = r.messages.errors;
    std::int64_t taken = 0;
    std::uint16_t crc;
    try {
        crc = r.decoder.decode_kvzuf(source, &sink, h.original_size, h.packed_size, shown, method, &taken);
    } catch (const RunEnded&) {
        // A stored member's copy ends the run where the archive ends.
        if (source.ended() && !source.failed()) throw ApiError{KIV_ERR_TRUNCATED};
        throw;
    }
    if (taken < h.packed_size && source.ended()) {
        errno = 0;
        const std::string text = std::string(r.archive_name.empty() ? "archive" : r.archive_name) + ": Unexpected end of file";
        r.run.error(text.c_str(), "");
        throw ApiError{KIV_ERR_TRUNCATED};
    }
    if (h.has_crc && crc != h.data_crc) r.fail(KIV_ERR_DATA, "CRC error", shown);
    // A damaged table is reported by the decoder, which may stop the member there; without a
    // CRC to tell it, that report (or the bytes missing) is the damage.
    if (r.messages.errors > errors_before) throw ApiError{KIV_ERR_DATA};
    if (sink.count != h.original_size) {
        errno = 0;
        r.fail(KIV_ERR_DATA, "Member shorter than its header says", shown);
    }
}

}  // namespace

extern "C" kiv_reader* kiv_reader_open(const char* path) {
    if (!path) {
        last_error = "Error: No archive name given";
        return nullptr;
    }
    kiv_reader* r = new (std::nothrow) kiv_reader;
    if (!r) return nullptr;
    r->archive_name = path;
    r->fp.reset(std::fopen(path, "rb"));
    // A directory opens as a stream whose first read fails: refused here, as what it is.
    struct stat st;
    if (r->fp && ::fstat(fileno(r->fp.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
        r->fp.reset();
        errno = EISDIR;
    }
    if (!r->fp) {
        const int saved = errno;
        guarded(*r, KIV_ERR_IO, [&] {
            errno = saved;
            r->run.fatal_error(path);
        });
        delete r;
        return nullptr;
    }
    return start_reader(r);
}

extern "C" kiv_reader* kiv_reader_open_memory(const void* data, size_t size) {
    if (!data && size > 0) {
        last_error = "Error: No archive bytes given";
        return nullptr;
    }
    kiv_reader* r = new (std::nothrow) kiv_reader;
    if (!r) return nullptr;
    r->fp.reset(open_memory(data, size));
    r->size = static_cast<std::int64_t>(size == 0 ? 1 : size);
    if (!r->fp) {
        last_error = "Fatal error: Not enough memory";
        delete r;
        return nullptr;
    }
    return start_reader(r);
}

extern "C" const kiv_entry* kiv_reader_next(kiv_reader* r) {
    if (!r || r->ended) return nullptr;
    r->in_member = false;
    r->bytes = {};
    r->stream.reset();  // a member left while it decodes stops decoding
    int code = guarded(*r, KIV_ERR_FORMAT, [&] {
        if (!r->first) {
            // As the listing says it: the data announced goes past the archive's end.
            if (r->size >= 0 && r->data_start + r->header.packed_size > r->size)
                r->fail(KIV_ERR_TRUNCATED, "Archive ends inside member", r->header.member_name);
            // Wherever a decoder left the stream (it reads ahead, or stopped midway).
            r->members->seek(static_cast<off_t>(r->data_start + r->header.packed_size));
        }
        r->decoded = false;
        const HeaderRead got = r->members->next(r->header);
        if (got == HeaderRead::unknown) {
            // The command line stops at an unknown header; here it is damage to tell.
            if (r->first) {
                r->run.error("Not an archive:", r->archive_name.empty() ? "memory" : r->archive_name.c_str());
            }
            throw ApiError{KIV_ERR_FORMAT};
        }
        if (got == HeaderRead::end) return;
        r->in_member = true;
        r->data_start = r->members->position();
        fill_entry(*r);
    });
    r->first = false;
    r->status = code;
    r->failed = code != KIV_OK;
    if (code != KIV_OK || !r->in_member) {
        r->ended = true;
        r->in_member = false;
        return nullptr;
    }
    return &r->entry;
}

namespace {

// After a failed read the reader stays at that failure: the stream stands somewhere in the
// member, and nothing more of the archive can be trusted.
long long reader_failed(kiv_reader& r) {
    r.in_member = false;
    r.ended = r.failed = true;
    r.bytes = {};
    return -1;
}

// Decodes the current member on a thread of its own, its bytes handed over as they come; none
// when no thread can be had (the member is then decoded whole).
void start_stream(kiv_reader& r) {
    auto stream = std::make_unique<MemberStream>();
    MemberStream* const s = stream.get();
    try {
        s->worker = std::thread([&r, s] {
            bool cancelled = false;
            const int code = guarded(r, KIV_ERR_DATA, [&] {
                try {
                    decode_member(r, s->sink);
                } catch (const Cancelled&) {
                    cancelled = true;
                }
            });
            s->sink.finish(cancelled ? KIV_OK : code, r.messages.last);
        });
    } catch (const std::system_error&) {
        return;
    }
    r.stream = std::move(stream);
}

}  // namespace

extern "C" long long kiv_reader_read(kiv_reader* r, void* buf, size_t n) {
    if (!r || r->failed) return -1;
    if (!r->in_member || (!buf && n > 0)) {
        last_error = r->in_member ? "Error: No buffer given" : "Error: No member to read";
        r->status = KIV_ERR_ARGUMENT;
        return -1;
    }
    if (!r->decoded) {
        r->decoded = true;
        r->served = 0;
        if (r->entry.kind == KIV_FILE && r->entry.original > HAND_OVER) start_stream(*r);
        if (!r->stream) {
            r->status = guarded(*r, KIV_ERR_DATA, [&] {
                if (r->entry.kind != KIV_FILE) return;
                MemorySink whole(r->bytes);
                decode_member(*r, whole);
            });
            if (r->status != KIV_OK) return reader_failed(*r);
        }
    }
    r->status = KIV_OK;
    if (r->stream) {
        if (n == 0) return 0;
        const std::size_t got = r->stream->sink.take(buf, n);
        if (got > 0) return static_cast<long long>(got);
        r->stream->worker.join();
        const int code = r->stream->sink.code();
        if (code != KIV_OK) last_error = r->stream->sink.message();
        r->stream.reset();
        r->status = code;
        return code == KIV_OK ? 0 : reader_failed(*r);
    }
    const std::size_t left = r->bytes.size() - r->served;
    const std::size_t count = n < left ? n : left;
    if (count > 0) std::memcpy(buf, r->bytes.data() + r->served, count);
    r->served += count;
    return static_cast<long long>(count);
}

extern "C" int kiv_reader_status(const kiv_reader* r) { return r ? r->status : KIV_ERR_ARGUMENT; }

extern "C" int kiv_reader_close(kiv_reader* r) {
    if (!r) return KIV_OK;
    const int status = r->status;
    delete r;
    return status;
}

// --- Writing

struct kiv_writer : Session {
    explicit kiv_writer(const RunSettings& s)
        : settings(s), form(settings), encoder(run, indicator, TextOptions{}, settings.compress_method) {
        encoder.notes = nullptr;  // the coder's remarks are for a terminal
    }
    RunSettings settings;
    const MemberForm form;
    Indicator indicator{nullptr, false, true, 0};
    MemberEncoder encoder;
    char temporary[NAME_BUFFER] = {};
    File fp;
    mode_t keep_mode = 0;
    bool has_keep_mode = false;
    bool broken = false;  // a write failed: only abort or a failing close remain
    std::map<std::string, std::string> keys;  // the stored keys so far, and the name each came from
    unsigned threads = 1;
    bool pool_tried = false;
    // Last: its workers end before what they use goes.
    std::unique_ptr<EncodePool> pool;
};

namespace {

bool valid_options(const kiv_write_options& o) {
    return (o.method == 0 || o.method == 1 || o.method == 5 || o.method == 6) && o.level >= 0 && o.level <= 2 &&
           o.threads >= 0;
}

// Creates the temporary archive beside path exclusively; the process's umask gives it the bits
// a new file gets, so that the archive needs no look at the umask (a process-wide setting).
void create_temporary(kiv_writer& w) {
    const std::string prefix = directory_prefix(w.settings.archive_name);
    char candidate[NAME_BUFFER];
    const std::size_t n = join_into(candidate, NAME_BUFFER, {prefix, TEMPORARY_PATTERN});
    if (n >= NAME_BUFFER) {
        errno = 0;
        w.run.fatal_error("Temporary file name too long");
    }
    const int fd = under_fresh_name(candidate + n - TEMPORARY_LETTERS, [&] {
        return ::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    });
    if (fd < 0) w.run.fatal_error(candidate);
    std::memcpy(w.temporary, candidate, n + 1);
    w.fp.reset(::fdopen(fd, "wb"));
    if (!w.fp) {
        ::close(fd);
        ::unlink(w.temporary);
        w.temporary[0] = '\0';
        w.run.fatal_error(candidate);
    }
    w.run.writing_name = w.temporary;
}

void remove_temporary(kiv_writer& w) {
    w.fp.reset();
    if (w.temporary[0]) ::unlink(w.temporary);
    w.temporary[0] = '\0';
}

// Writes one member at the archive's end; a member that fails leaves no byte behind, and the
// archive goes on from where it stood.
void write_member(kiv_writer& w, std::FILE* in, const char* path, MemberHeader& header, const struct stat& st,
                  bool from_memory, EncodeJob* job = nullptr) {
    std::FILE* const out = w.fp.get();
    const off_t start = ::ftello(out);
    if (start < 0) w.run.fatal_error(w.temporary);
    try {
        const NewMember got =
            write_new_member(w.run, w.form, w.encoder, in, out, w.temporary, header, path, st, job, true);
        if (got == NewMember::too_large) {
            errno = 0;
            w.fail(KIV_ERR_IO, "File too large for an archive member (4 GiB or more):", path);
        }
        // Memory does not change under the writer (and has no status to compare).
        if (got == NewMember::changed && !from_memory) {
            errno = 0;
            w.fail(KIV_ERR_IO, "Changed while being read", path);
        }
    } catch (...) {
        // A file that changed while it was read is refused whole, like one that could not be read.
        const int saved = errno;
        if (std::fflush(out) != 0 || ::ftruncate(fileno(out), start) != 0 || ::fseeko(out, start, SEEK_SET) != 0)
            w.broken = true;
        std::clearerr(out);
        errno = saved;
        throw;
    }
}

// The workers that split a large file, as the add command's; none when they cannot be had
// (the calling thread then compresses the file, to the same bytes).
EncodePool* split_pool(kiv_writer& w) {
    if (!w.pool_tried) {
        w.pool_tried = true;
        if (!w.encoder.try_prepare()) return nullptr;
        EncodePool::Options options;
        options.threads = w.threads;
        options.compress_method = w.settings.compress_method;
        options.quiet = true;
        options.block_size = w.encoder.block_size();
        options.descriptors = 16;
        try {
            w.pool = std::make_unique<EncodePool>(w.run, options);
        } catch (const std::bad_alloc&) {
        }
        if (w.pool && w.pool->threads() < 2) w.pool.reset();
    }
    return w.pool.get();
}

// Adds a large file split among the workers; false when it is left to the calling thread.
bool write_split_member(kiv_writer& w, const char* path, MemberHeader& header, const struct stat& st) {
    if (w.threads < 2 || !file_splits(w.settings.compress_method, TextOptions{}, header.original_size)) return false;
    EncodePool* pool = split_pool(w);
    if (!pool) return false;
    auto job = std::make_shared<EncodeJob>();
    job->path = path;
    job->name = w.form.shown_name(header);
    job->st = st;
    job->size = header.original_size;
    pool->submit(job);
    pool->wait(*job);
    if (job->failure == EncodeJob::Failure::redo) return false;
    if (job->open_failed) w.fail(KIV_ERR_IO, "Cannot open", path, job->open_errno);
    const File in = pool->take_file(*job);
    write_member(w, in.get(), path, header, st, false, job.get());
    return true;
}

// The checks of a name that the add command makes, and the header it starts with.
void start_member(kiv_writer& w, const char* path, const char* name, const struct stat& st, MemberHeader& header,
                  std::string& key) {
    const char* stored = name ? name : path;
    if (w.form.refuses_path(stored)) w.fail(KIV_ERR_NAME, "Unsafe path, not archived", stored);
    key = w.form.stored_key(stored, S_ISDIR(st.st_mode));
    if (key.empty()) w.fail(KIV_ERR_NAME, "No name to store, not archived", stored);
    if (const char* refusal = w.form.name_refusal(stored, key.c_str())) w.fail(KIV_ERR_NAME, refusal, stored);
    if (const auto earlier = w.keys.find(key); earlier != w.keys.end()) {
        const std::string subject = "Same stored name as " + earlier->second + ", skipped";
        w.fail(KIV_ERR_NAME, subject.c_str(), stored);
    }
    if (st.st_size >= MEMBER_SIZE_LIMIT)
        w.fail(KIV_ERR_IO, "File too large for an archive member (4 GiB or more):", path);
    // The generic form stores a name alone; the UNIX form reads a link's target from the path.
    const MemberForm::Start start =
        w.form.init_header(w.run, w.settings.generic_format ? stored : path, key.c_str(), st, header,
                           w.settings.compress_method);
    if (start.read_errno != 0) w.fail(KIV_ERR_IO, "Cannot access", path, start.read_errno);
    if (start.refusal) w.fail(KIV_ERR_NAME, start.refusal, stored);
}

int writer_state(kiv_writer* w) {
    if (!w) {
        last_error = "Error: No writer given";
        return KIV_ERR_ARGUMENT;
    }
    if (w->broken) {
        last_error = "Fatal error: the archive could not be written, only abort remains";
        return KIV_ERR_IO;
    }
    return KIV_OK;
}

}  // namespace

extern "C" void kiv_write_options_init(kiv_write_options* opt) {
    if (!opt) return;
    opt->method = 6;
    opt->level = 1;
    opt->unix_form = 0;
    opt->threads = 0;
}

extern "C" kiv_writer* kiv_writer_open(const char* path, const kiv_write_options* opt) {
    kiv_write_options o;
    kiv_write_options_init(&o);
    if (opt) o = *opt;
    if (!path || !*path || !valid_options(o)) {
        last_error = !path || !*path ? "Error: No archive name given" : "Error: Invalid write options";
        return nullptr;
    }
    RunSettings settings;
    settings.cmd = CMD_ADD;
    settings.quiet = true;
    settings.compress_method = static_cast<MethodNumber>(o.method);
    settings.header_level = o.level;
    settings.generic_format = o.unix_form == 0;
    settings.archive_name = path;
    kiv_writer* w = new (std::nothrow) kiv_writer(settings);
    if (!w) return nullptr;
    w->threads = o.threads > 1 ? static_cast<unsigned>(o.threads) : 1;
    const int code = guarded(*w, KIV_ERR_IO, [&] {
        struct stat st;
        if (::stat(path, &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
                w->run.fatal_error(path);
            }
            w->keep_mode = st.st_mode & 07777;
            w->has_keep_mode = true;
        }
        create_temporary(*w);
    });
    if (code != KIV_OK) {
        delete w;
        return nullptr;
    }
    return w;
}

extern "C" int kiv_writer_add_file(kiv_writer* w, const char* path, const char* name) {
    if (const int state = writer_state(w)) return state;
    if (!path) {
        last_error = "Error: No file name given";
        return KIV_ERR_ARGUMENT;
    }
    return guarded(*w, KIV_ERR_IO, [&] {
        struct stat st;
        if (w->form.take_status(path, st) != 0) w->fail(KIV_ERR_IO, "Cannot access", path, errno);
        const bool storable = S_ISREG(st.st_mode) || (w->form.directories_are_members() &&
                                                       (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)));
        if (!storable) w->fail(KIV_ERR_ARGUMENT, "Not a regular file, not archived", path);
        MemberHeader header;
        std::string key;
        start_member(*w, path, name, st, header, key);
        if (S_ISREG(st.st_mode) && write_split_member(*w, path, header, st)) {
            w->keys.emplace(key, name ? name : path);
            return;
        }
        File in;
        if (w->form.has_data(st)) {
            in.reset(std::fopen(path, "rb"));
            if (!in) w->fail(KIV_ERR_IO, "Cannot open", path, errno);
        }
        write_member(*w, in.get(), path, header, st, false);
        w->keys.emplace(key, name ? name : path);
    });
}

extern "C" int kiv_writer_add_memory(kiv_writer* w, const char* name, const void* data, size_t size, int64_t mtime) {
    if (const int state = writer_state(w)) return state;
    if (!name || (!data && size > 0)) {
        last_error = name ? "Error: No bytes given" : "Error: No member name given";
        return KIV_ERR_ARGUMENT;
    }
    return guarded(*w, KIV_ERR_IO, [&] {
        // A regular file of the process's own, as a file just written would be.
        struct stat st {};
        st.st_mode = S_IFREG | 0644;
        st.st_size = static_cast<off_t>(size);
        st.st_mtime = static_cast<time_t>(mtime);
        st.st_uid = ::geteuid();
        st.st_gid = ::getegid();
        st.st_nlink = 1;
        MemberHeader header;
        std::string key;
        start_member(*w, name, name, st, header, key);
        const File in(open_memory(data, size));
        if (!in) w->fail(KIV_ERR_MEMORY, "Not enough memory", name);
        write_member(*w, in.get(), name, header, st, true);
        w->keys.emplace(key, name);
    });
}

namespace {

// fflush, error indicator, fsync and fclose, each checked.
void finish_archive(kiv_writer& w) {
    std::FILE* const fp = w.fp.get();
    write_archive_tail(fp);
    if (w.has_keep_mode && ::fchmod(fileno(fp), w.keep_mode) != 0) w.run.fatal_error(w.temporary);
    if (std::fflush(fp) != 0 || std::ferror(fp) || ::fsync(fileno(fp)) != 0) {
        if (errno == 0) errno = EIO;
        w.run.fatal_error(w.temporary);
    }
    if (std::fclose(w.fp.release()) != 0) w.run.fatal_error(w.temporary);
    if (rename_path(w.temporary, w.settings.archive_name.c_str()) != 0) w.run.fatal_error(w.settings.archive_name.c_str());
    w.temporary[0] = '\0';
    // The directory entry reaches the disk too (best effort).
    const std::string dir = directory_prefix(w.settings.archive_name);
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

extern "C" int kiv_writer_close(kiv_writer* w) {
    int code = writer_state(w);
    if (!w) return code;
    if (code == KIV_OK) code = guarded(*w, KIV_ERR_IO, [&] { finish_archive(*w); });
    remove_temporary(*w);
    delete w;
    return code;
}

extern "C" void kiv_writer_abort(kiv_writer* w) {
    if (!w) return;
    remove_temporary(*w);
    delete w;
}

extern "C" const char* kiv_last_error(void) { return last_error.c_str(); }

extern "C" const char* kiv_version(void) { return KIV_VERSION; }

// The state of one run, passed down by reference to whatever reports: the names in use, the
// error flag, whether the new archive is in place, standard output's first failure, and where
// messages go.
//
// A run has one root context, made by whoever starts the run (the entry point, a test, a
// fuzzer).  Each thread that works for the run gets a context of its own inside the run's: its
// names and its writer are its own, the flags are the run's.  A worker that handles a member
// ahead of its turn points its writer at a recorder, which one thread replays later in the
// archive's order.  Nothing here is process-wide, so that several runs may share a process.
//
// Every message is written the one way ("Kiv: " title subject " " name, with the system's error
// text when errno is set).  Nothing calls exit(): fatal_error() ends the run by end_run(), which
// throws RunEnded for the one who started the run to catch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>

#include "base/diagnostics.h"

namespace kiv {

class RunContext {
public:
    // A run's root context: messages go to standard error.
    RunContext() : shared_(&own_) {}
    // A context for another thread of `run`: no names in use yet, messages to standard error
    // until set_recorder(); the error flag, "committed" and standard output are the run's.
    struct Worker {};
    RunContext(Worker, RunContext& run) : shared_(run.shared_) {}
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    // The names in use, "" for none: a failed read names reading_name, a failed write
    // writing_name.  The pointed-to text must outlive its use here.
    const char* reading_name = "";
    const char* writing_name = "";

    // Where this context's messages go: a recorder, or standard error (nullptr).
    MessageRecorder* recorder() const { return recorder_; }
    void set_recorder(MessageRecorder* recorder) { recorder_ = recorder; }

    void message(const char* subject, const char* name);
    void warning(const char* subject, const char* name);
    // Reports an error; the run goes on, but it will end with exit status 2 (error_reported()).
    // A recorded error counts once it is replayed (count_error()).
    void error(const char* subject, const char* name);
    // Reports, removes the temporary files of a rebuild when flagged, ends the run with 1.
    [[noreturn]] void fatal_error(const char* text);
    [[noreturn]] void write_error();  // fatal_error(writing_name)
    [[noreturn]] void read_error();   // fatal_error(reading_name)
    // fatal_error(name) for a read or seek of name that failed (not a clean end of the file):
    // the system's reason, or EIO when the failure left none.
    [[noreturn]] void read_failed(const char* name);

    // malloc and realloc that end the run when no memory is to be had.
    void* xmalloc(std::size_t size);
    void* xrealloc(void* block, std::size_t size);

    // Raised by error() written out, or by the replay of a recorded one; the run ends with 2.
    bool error_reported() const { return shared_->error_reported.load(std::memory_order_relaxed); }
    void count_error() { shared_->error_reported.store(true, std::memory_order_relaxed); }
    void clear_error_reported() { shared_->error_reported.store(false, std::memory_order_relaxed); }

    // Raised once the new archive has taken the old one's place (or the old one was removed):
    // a failure from then on can no longer leave the archive as it was.
    // A run of the command line removes the files of the process-wide clean-up registry when it
    // ends in a fatal error; a library run has none there and leaves the registry alone.
    void leave_cleanup_registry() { shared_->uses_cleanup_registry = false; }
    bool archive_committed() const { return shared_->archive_committed.load(std::memory_order_relaxed); }
    void commit_archive() { shared_->archive_committed.store(true, std::memory_order_relaxed); }

    // --- Standard output.  The stream keeps only that a write failed: a later flush with
    // nothing left to write, or a close, has no reason to give, and the system error code soon
    // becomes another call's.  So the run keeps the reason of the first failed write (0 while
    // none failed; any of its threads may print a message, which flushes standard output first).
    int standard_output_errno() const { return shared_->standard_output_errno.load(); }
    // fflush(fp), keeping the reason when fp is standard output and the flush fails; returns
    // what fflush returns, errno left as it was unless the flush failed.
    int flush_output(std::FILE* fp);
    // After writes to fp that are not flushed one by one (a listing's row): when fp is standard
    // output and one of them failed, keeps errno as the reason (the first one; errno 0 keeps none).
    void note_output_failure(std::FILE* fp);

private:
    struct Shared {
        std::atomic<bool> error_reported{false};
        std::atomic<bool> archive_committed{false};
        std::atomic<int> standard_output_errno{0};
        bool uses_cleanup_registry = true;  // set before any thread of the run starts
    };

    void write_message(const char* title, const char* subject, const char* name, bool from_error = false);
    void keep_output_reason(int code);

    Shared own_;        // the run's, in its root context
    Shared* shared_;    // own_, or the root context's
    MessageRecorder* recorder_ = nullptr;
};

}  // namespace kiv

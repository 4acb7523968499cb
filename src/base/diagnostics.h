// Diagnostics, memory, the end of a run, and the clean-up state read by the interrupt handler.
//
// Every message goes through one writer ("Kiv: " title subject " " name, with the system's error
// text when errno is set).  Nothing in the library calls exit(): a run ends by end_run(), which
// throws RunEnded; the entry point (or a test, or a fuzzer) catches it and decides.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>

namespace kiv {

// Thrown by end_run(); `status` is the exit status the run ends with.
struct RunEnded {
    int status;
};

[[noreturn]] void end_run(int status);

void message(const char* subject, const char* name);
void warning(const char* subject, const char* name);
// Reports an error; the run goes on, but it will end with exit status 2 (error_reported).
void error(const char* subject, const char* name);
// Reports, removes the temporary files of a rebuild when flagged, ends with 1.
[[noreturn]] void fatal_error(const char* text);
[[noreturn]] void write_error();  // fatal_error(writting_filename)
[[noreturn]] void read_error();   // fatal_error(reading_filename)
// fatal_error(name) for a read or seek of name that failed (not a clean end of the file): the
// system's reason, or EIO when the failure left none.
[[noreturn]] void read_failed(const char* name);

// Where one thread's messages go instead of standard error while it works on a member ahead of
// its turn; one thread later prints them in the archive's order.
class MessageRecorder {
public:
    virtual ~MessageRecorder() = default;
    // The message as it would have been written; from_error: it came from error().
    virtual void record_message(const std::string& text, bool from_error) = 0;
};
// For the calling thread; nullptr (the start) writes to standard error.
void set_message_recorder(MessageRecorder* recorder);
MessageRecorder* message_recorder();

void* xmalloc(std::size_t size);
void* xrealloc(void* block, std::size_t size);

// Set by error(); the entry point turns it into exit status 2.
extern bool error_reported;

// Set once the new archive has taken the old one's place (or the old one was removed): a
// failure from then on can no longer leave the archive as it was.
extern bool archive_committed;

// --- Standard output.  The stream keeps only that a write failed: a later flush with nothing
// left to write, or a close, has no reason to give, and the system error code soon becomes
// another call's.  So the reason of the first failed write is kept here (0 while none failed;
// any thread may print a message, which flushes standard output first).
extern std::atomic<int> standard_output_errno;
// fflush(fp), keeping the reason when fp is standard output and the flush fails; returns what
// fflush returns, errno left as it was unless the flush failed.
int flush_output(std::FILE* fp);
// After writes to fp that are not flushed one by one (a listing's row): when fp is standard
// output and one of them failed, keeps errno as the reason (the first one; errno 0 keeps none).
void note_output_failure(std::FILE* fp);

// --- Clean-up state.  Raised only after the object it names exists, lowered as soon as it
// needs no clean-up.  Fixed buffers, so that the signal handler never meets a moving string.
constexpr std::size_t NAME_BUFFER = 1024;
extern char temporary_name[NAME_BUFFER];
extern char backup_archive_name[NAME_BUFFER];
// A second temporary file of a rebuild, beside the archive or its backup: a copy that is to
// take that name by a rename.
extern char temporary_copy_name[NAME_BUFFER];
extern std::FILE* temporary_fp;
// One pair per thread: a thread that decodes a member names that member's files.
extern thread_local const char* volatile writting_filename;
extern thread_local const char* volatile reading_filename;
extern volatile std::sig_atomic_t remove_temporary_at_error;
extern volatile std::sig_atomic_t remove_temporary_copy_at_error;
// An interrupt reports the removal of the first extracting_temporary_count entries of
// extracting_temporary_names (an empty entry is free): the extraction's temporary files, one per
// member in flight, never the files they are to replace.  It removes those whose entry in
// extracting_temporary_linked is raised; the others are files without a name yet (the name is
// the one they are to get), which vanish with the process.
extern volatile std::sig_atomic_t remove_extracting_file_when_interrupt;
constexpr std::size_t EXTRACTING_FILES = 256;
extern char extracting_temporary_names[EXTRACTING_FILES][NAME_BUFFER];
extern volatile std::sig_atomic_t extracting_temporary_linked[EXTRACTING_FILES];
extern volatile std::sig_atomic_t extracting_temporary_count;

void reset_cleanup_state();

// The handler for SIGINT, SIGHUP and SIGTERM (async-signal-safe).
extern "C" void interrupt(int signo);
void install_interrupt_handler();   // interrupt for SIGINT, SIGHUP, SIGTERM
void default_interrupts();          // SIG_DFL for the three

// Holds SIGINT, SIGHUP and SIGTERM back while it lives; one that arrived meanwhile is acted on
// when it ends.  For steps that must not be cut in two (a name reserved but not yet recorded).
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    sigset_t saved_;
};

// Copies text into a fixed name buffer; false (buffer untouched beyond a terminator) when it does not fit.
bool copy_name(char (&buffer)[NAME_BUFFER], const char* text);

}  // namespace kiv

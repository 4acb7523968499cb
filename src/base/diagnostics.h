// The end of a run, the recorder of a worker's messages, and the clean-up registry read by the
// interrupt handler.  The run's own state (names in use, error flag, the message writer) is in
// base/run_context.h.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace kiv {

// Thrown by end_run(); `status` is the exit status the run ends with.
struct RunEnded {
    int status;
};

[[noreturn]] void end_run(int status);

// Puts errno back as it was when the scope began: a step that may fail quietly leaves the
// failure code of the work around it alone.
struct ErrnoKept {
    const int saved = errno;
    ~ErrnoKept() { errno = saved; }
};

// Where one thread's messages go instead of standard error while it works on a member ahead of
// its turn; one thread later prints them in the archive's order.
class MessageRecorder {
public:
    virtual ~MessageRecorder() = default;
    // The message as it would have been written; from_error: it came from error().
    virtual void record_message(const std::string& text, bool from_error) = 0;
};

constexpr std::size_t NAME_BUFFER = 1024;

// Copies text into a fixed name buffer; false (buffer untouched beyond a terminator) when it does not fit.
bool copy_name(char (&buffer)[NAME_BUFFER], const char* text);

// What the interrupt handler removes: the files a run has made and not yet put in place.  This
// is the one process-wide state: a signal handler is handed nothing but the signal's number, so
// what it needs must be where it can find it.  Every entry is raised only after the object it
// names exists and lowered as soon as it needs no clean-up.  Fixed buffers, so that the handler
// never meets a moving string.
class CleanupRegistry {
public:
    // The temporary archive of a rebuild, and its stream (closed by an interrupt).
    char temporary_name[NAME_BUFFER] = {};
    std::FILE* temporary_fp = nullptr;
    volatile std::sig_atomic_t remove_temporary_at_error = 0;
    char backup_archive_name[NAME_BUFFER] = {};
    // A second temporary file of a rebuild, beside the archive or its backup: a copy that is to
    // take that name by a rename.
    char temporary_copy_name[NAME_BUFFER] = {};
    volatile std::sig_atomic_t remove_temporary_copy_at_error = 0;

    // An interrupt reports the removal of the first extracting_temporary_count entries of
    // extracting_temporary_names (an empty entry is free): the extraction's temporary files,
    // one per member in flight, never the files they are to replace.  It removes those whose
    // entry in extracting_temporary_linked is raised; the others are files without a name yet
    // (the name is the one they are to get), which vanish with the process.
    static constexpr std::size_t EXTRACTING_FILES = 256;
    volatile std::sig_atomic_t remove_extracting_file_when_interrupt = 0;
    char extracting_temporary_names[EXTRACTING_FILES][NAME_BUFFER] = {};
    volatile std::sig_atomic_t extracting_temporary_linked[EXTRACTING_FILES] = {};
    volatile std::sig_atomic_t extracting_temporary_count = 0;

    // Lowers every flag and frees the extraction's entries: the start of a run.
    void reset();
    // What a fatal error removes: the rebuild's temporary files that are flagged.
    void remove_at_fatal_error();

    // The handler for SIGINT, SIGHUP and SIGTERM (async-signal-safe), and setting it.
    static void install_interrupt_handler();
    static void default_interrupts();  // SIG_DFL for the three
    // What the three signals were last set to here: an extraction asks for the handler at every
    // member, and the calls are skipped while nothing would change.
    void (*volatile interrupts_set)(int) = SIG_DFL;

    // Within an InterruptsForRun the handler, once set, stays set: asking for the default then
    // only lowers `handling` and the handler acts as the default would (no system call a member).
    volatile std::sig_atomic_t run_scoped = 0;
    volatile std::sig_atomic_t handling = 0;
    // An interrupt met while `deferring` is raised waits in `deferred` (see InterruptsDeferred).
    volatile std::sig_atomic_t deferring = 0;
    volatile std::sig_atomic_t deferred = 0;
};

// The process's registry.
CleanupRegistry& cleanup_registry();

// The signals that interrupt a run (SIGINT, SIGHUP, SIGTERM), as a set.
sigset_t interrupt_signals();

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

// The interrupt handling of one run that asks for it member after member (an extraction): the
// handler is set at the first request and put back to the default when the run ends, and in
// between the requests cost nothing.
class InterruptsForRun {
public:
    InterruptsForRun();
    ~InterruptsForRun();
    InterruptsForRun(const InterruptsForRun&) = delete;
    InterruptsForRun& operator=(const InterruptsForRun&) = delete;
};

// InterruptsHeld without a system call where it can be had: while the run's handler is set (on
// the thread that the three signals reach: every other thread holds them back), it notes an
// interrupt and acts on it when the last of these ends; else signals are held as InterruptsHeld does.
class InterruptsDeferred {
public:
    InterruptsDeferred();
    ~InterruptsDeferred();
    InterruptsDeferred(const InterruptsDeferred&) = delete;
    InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;

private:
    std::optional<InterruptsHeld> held_;  // the fallback
};

}  // namespace kiv

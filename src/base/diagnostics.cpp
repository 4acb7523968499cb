#include "base/diagnostics.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/shown_name.h"

namespace kiv {

bool error_reported = false;
bool archive_committed = false;
std::atomic<int> standard_output_errno{0};

char temporary_name[NAME_BUFFER];
char backup_archive_name[NAME_BUFFER];
char temporary_copy_name[NAME_BUFFER];
std::FILE* temporary_fp = nullptr;
thread_local const char* volatile writting_filename = "";
thread_local const char* volatile reading_filename = "";
volatile std::sig_atomic_t remove_temporary_at_error = 0;
volatile std::sig_atomic_t remove_temporary_copy_at_error = 0;
volatile std::sig_atomic_t remove_extracting_file_when_interrupt = 0;
char extracting_temporary_names[EXTRACTING_FILES][NAME_BUFFER];
volatile std::sig_atomic_t extracting_temporary_linked[EXTRACTING_FILES];
volatile std::sig_atomic_t extracting_temporary_count = 0;

namespace {
thread_local MessageRecorder* recorder = nullptr;
}

void set_message_recorder(MessageRecorder* r) { recorder = r; }
MessageRecorder* message_recorder() { return recorder; }

void reset_cleanup_state() {
    reading_filename = "";
    writting_filename = "";
    remove_temporary_at_error = 0;
    remove_temporary_copy_at_error = 0;
    remove_extracting_file_when_interrupt = 0;
    // Entries from the count on are free already; touching all of them would make every page of
    // the table resident in runs that never extract.
    const auto count = static_cast<std::size_t>(extracting_temporary_count);
    for (std::size_t i = 0; i < count && i < EXTRACTING_FILES; ++i) {
        extracting_temporary_names[i][0] = '\0';
        extracting_temporary_linked[i] = 0;
    }
    extracting_temporary_count = 0;
}

[[noreturn]] void end_run(int status) { throw RunEnded{status}; }

// The message text as message_1 writes it, for a recorder.
static std::string message_text(const char* title, const char* subject, const char* name, bool escape, int code) {
    std::string text = std::string("Kiv: ") + title + shown_name(subject, escape) + " ";
    if (code == 0) return text + shown_name(name, escape) + "\n";
    if (name[0]) text += shown_name(name, escape) + ": ";
    char buffer[256];
    return text + ::strerror_r(code, buffer, sizeof buffer) + "\n";  // what perror writes
}

static void message_1(const char* title, const char* subject, const char* name, bool from_error = false) {
    if (recorder) {
        const int saved = errno;
        recorder->record_message(message_text(title, subject, name, is_terminal_stream(stderr), saved), from_error);
        errno = saved;
        return;
    }
    // A progress line still buffered goes out first, so that the two streams keep their order
    // where they share a file.  The system error code is the caller's, not the flush's.
    const int saved = errno;
    flush_output(stdout);
    // Subjects name files too ("Same stored name as <path>"); a terminal sees no control byte.
    const bool escape = is_terminal_stream(stderr);
    errno = saved;
    std::fprintf(stderr, "Kiv: %s%s ", title, shown_name(subject, escape).c_str());
    std::fflush(stderr);
    errno = saved;
    if (errno == 0)
        std::fprintf(stderr, "%s\n", shown_name(name, escape).c_str());
    else
        std::perror(shown_name(name, escape).c_str());
}

void message(const char* subject, const char* name) { message_1("", subject, name); }
void warning(const char* subject, const char* name) { message_1("Warning: ", subject, name); }

void error(const char* subject, const char* name) {
    if (!recorder) error_reported = true;  // a recorded error counts when it is printed
    message_1("Error: ", subject, name, true);
}

[[noreturn]] void fatal_error(const char* text) {
    message_1("Fatal error:", "", text);
    if (remove_temporary_at_error) {
        remove_temporary_at_error = 0;
        std::remove(temporary_name);
    }
    if (remove_temporary_copy_at_error) {
        remove_temporary_copy_at_error = 0;
        std::remove(temporary_copy_name);
    }
    end_run(1);
}

[[noreturn]] void write_error() { fatal_error(writting_filename); }
[[noreturn]] void read_error() { fatal_error(reading_filename); }

[[noreturn]] void read_failed(const char* name) {
    if (errno == 0) errno = EIO;
    fatal_error(name);
}

void* xmalloc(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) fatal_error("Not enough memory");
    return p;
}

void* xrealloc(void* block, std::size_t size) {
    void* p = std::realloc(block, size ? size : 1);
    if (!p) fatal_error("Not enough memory");
    return p;
}

bool copy_name(char (&buffer)[NAME_BUFFER], const char* text) {
    std::size_t n = std::strlen(text);
    if (n >= NAME_BUFFER) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text, n + 1);
    return true;
}

// --- Standard output.

// The first reason kept stays.
static void keep_reason(int code) {
    int none = 0;
    standard_output_errno.compare_exchange_strong(none, code);
}

int flush_output(std::FILE* fp) {
    const int saved = errno;
    errno = 0;
    const int result = std::fflush(fp);
    if (result == 0)
        errno = saved;  // nothing happened that a later message should tell
    else if (fp == stdout)
        keep_reason(errno != 0 ? errno : EIO);
    return result;
}

void note_output_failure(std::FILE* fp) {
    if (fp == stdout && errno != 0 && std::ferror(fp)) keep_reason(errno);
}


// --- The interrupt handler.  Only async-signal-safe calls: write(2) in place of the buffered
// writer (same bytes), close(2) on the temporary stream's descriptor, unlink, rename, raise.
static void write_text(const char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0) {
        ssize_t w = ::write(STDERR_FILENO, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
    }
}

// What the three signals were last set to here: an extraction asks for the handler at every
// member, and the calls are skipped while nothing would change.
static void (*volatile interrupts_set)(int) = SIG_DFL;

extern "C" void interrupt(int signo) {
    errno = 0;
    write_text("Kiv: Interrupted\n \n");  // message("Interrupted\n", "")
    if (temporary_fp) {
        ::close(fileno(temporary_fp));
        temporary_fp = nullptr;
    }
    ::unlink(temporary_name);
    // The archive itself is never moved by a rebuild, so nothing needs to be put back.
    if (remove_temporary_copy_at_error) ::unlink(temporary_copy_name);
    if (remove_extracting_file_when_interrupt) {
        const std::size_t count = static_cast<std::size_t>(extracting_temporary_count);
        for (std::size_t i = 0; i < count && i < EXTRACTING_FILES; ++i) {
            const char* name = extracting_temporary_names[i];
            if (name[0] == '\0') continue;
            errno = 0;
            write_text("Kiv: Removing ");
            write_text(name);
            write_text("\n");
            if (extracting_temporary_linked[i]) ::unlink(name);
        }
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    interrupts_set = SIG_DFL;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signo);
}

static void set_interrupts(void (*handler)(int)) {
    if (interrupts_set == handler) return;
    std::signal(SIGINT, handler);
    std::signal(SIGHUP, handler);
    std::signal(SIGTERM, handler);
    interrupts_set = handler;
}

void install_interrupt_handler() { set_interrupts(interrupt); }
void default_interrupts() { set_interrupts(SIG_DFL); }

InterruptsHeld::InterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

InterruptsHeld::~InterruptsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace kiv

#include "base/diagnostics.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace kiv {

namespace {
// The one process-wide object (see the class): a zero-initialised static, so that it exists
// before any handler can run.
constinit CleanupRegistry registry;
}  // namespace

CleanupRegistry& cleanup_registry() { return registry; }

void CleanupRegistry::reset() {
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

void CleanupRegistry::remove_at_fatal_error() {
    if (remove_temporary_at_error) {
        remove_temporary_at_error = 0;
        std::remove(temporary_name);
    }
    if (remove_temporary_copy_at_error) {
        remove_temporary_copy_at_error = 0;
        std::remove(temporary_copy_name);
    }
}

[[noreturn]] void end_run(int status) { throw RunEnded{status}; }

bool copy_name(char (&buffer)[NAME_BUFFER], const char* text) {
    std::size_t n = std::strlen(text);
    if (n >= NAME_BUFFER) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, text, n + 1);
    return true;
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

static constexpr int INTERRUPTS[] = {SIGINT, SIGHUP, SIGTERM};

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : INTERRUPTS) sigaddset(&set, signo);
    return set;
}

// The three signals back to their default, and signo acted on as that default does.
static void die_of(int signo) {
    for (const int s : INTERRUPTS) std::signal(s, SIG_DFL);
    registry.interrupts_set = SIG_DFL;
    registry.handling = 0;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signo);
}

extern "C" void interrupt(int signo) {
    CleanupRegistry& r = registry;
    if (r.deferring) {
        r.deferred = signo;
        return;
    }
    // Set for the run, but the default asked for: as if it were the default.
    if (!r.handling) die_of(signo);
    errno = 0;
    write_text("Kiv: Interrupted\n \n");  // message("Interrupted\n", "")
    if (r.temporary_fp) {
        ::close(fileno(r.temporary_fp));
        r.temporary_fp = nullptr;
    }
    ::unlink(r.temporary_name);
    // The archive itself is never moved by a rebuild, so nothing needs to be put back.
    if (r.remove_temporary_copy_at_error) ::unlink(r.temporary_copy_name);
    if (r.remove_extracting_file_when_interrupt) {
        const std::size_t count = static_cast<std::size_t>(r.extracting_temporary_count);
        for (std::size_t i = 0; i < count && i < CleanupRegistry::EXTRACTING_FILES; ++i) {
            const char* name = r.extracting_temporary_names[i];
            if (name[0] == '\0') continue;
            errno = 0;
            write_text("Kiv: Removing ");
            write_text(name);
            write_text("\n");
            if (r.extracting_temporary_linked[i]) ::unlink(name);
        }
    }
    die_of(signo);
}

static void set_interrupts(void (*handler)(int)) {
    // Lowered first, so that the handler never acts for a run that no longer wants it.
    if (handler != interrupt) registry.handling = 0;
    if (registry.interrupts_set != handler && !(registry.run_scoped && registry.interrupts_set == interrupt)) {
        for (const int signo : INTERRUPTS) std::signal(signo, handler);
        registry.interrupts_set = handler;
    }
    if (handler == interrupt) registry.handling = 1;
}

void CleanupRegistry::install_interrupt_handler() { set_interrupts(interrupt); }
void CleanupRegistry::default_interrupts() { set_interrupts(SIG_DFL); }

// SIGINT, SIGHUP and SIGTERM held back; the mask before in saved.
static void hold_interrupts(sigset_t& saved) {
    const sigset_t set = interrupt_signals();
    sigprocmask(SIG_BLOCK, &set, &saved);
}

InterruptsHeld::InterruptsHeld() { hold_interrupts(saved_); }

InterruptsHeld::~InterruptsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

InterruptsForRun::InterruptsForRun() { registry.run_scoped = 1; }

InterruptsForRun::~InterruptsForRun() {
    registry.run_scoped = 0;
    if (registry.interrupts_set == interrupt) set_interrupts(SIG_DFL);
}

InterruptsDeferred::InterruptsDeferred() {
    if (registry.interrupts_set != interrupt) {
        held_.emplace();
        return;
    }
    registry.deferring = registry.deferring + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // what follows stays inside
}

InterruptsDeferred::~InterruptsDeferred() {
    if (held_) return;  // they come back as held_ ends
    std::atomic_signal_fence(std::memory_order_seq_cst);
    registry.deferring = registry.deferring - 1;
    if (registry.deferring == 0 && registry.deferred != 0) {
        const int signo = registry.deferred;
        registry.deferred = 0;
        interrupt(signo);
    }
}

}  // namespace kiv

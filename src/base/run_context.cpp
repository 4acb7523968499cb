#include "base/run_context.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/shown_name.h"

namespace kiv {

// The message text as write_message writes it, for a recorder.
static std::string message_text(const char* title, const char* subject, const char* name, bool escape, int code) {
    std::string text = std::string("Kiv: ") + title + shown_name(subject, escape) + " ";
    if (code == 0) return text + shown_name(name, escape) + "\n";
    if (name[0]) text += shown_name(name, escape) + ": ";
    char buffer[256];
    return text + ::strerror_r(code, buffer, sizeof buffer) + "\n";  // what perror writes
}

void RunContext::write_message(const char* title, const char* subject, const char* name, bool from_error) {
    if (recorder_) {
        const int saved = errno;
        recorder_->record_message(message_text(title, subject, name, is_terminal_stream(stderr), saved), from_error);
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

void RunContext::message(const char* subject, const char* name) { write_message("", subject, name); }
void RunContext::warning(const char* subject, const char* name) { write_message("Warning: ", subject, name); }

void RunContext::error(const char* subject, const char* name) {
    if (!recorder_) count_error();  // a recorded error counts when it is printed
    write_message("Error: ", subject, name, true);
}

[[noreturn]] void RunContext::fatal_error(const char* text) {
    write_message("Fatal error:", "", text);
    if (shared_->uses_cleanup_registry) cleanup_registry().remove_at_fatal_error();
    end_run(1);
}

[[noreturn]] void RunContext::write_error() { fatal_error(writing_name); }
[[noreturn]] void RunContext::read_error() { fatal_error(reading_name); }

[[noreturn]] void RunContext::read_failed(const char* name) {
    if (errno == 0) errno = EIO;
    fatal_error(name);
}

void* RunContext::xmalloc(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) fatal_error("Not enough memory");
    return p;
}

void* RunContext::xrealloc(void* block, std::size_t size) {
    void* p = std::realloc(block, size ? size : 1);
    if (!p) fatal_error("Not enough memory");
    return p;
}

// The first reason kept stays.
void RunContext::keep_output_reason(int code) {
    int none = 0;
    shared_->standard_output_errno.compare_exchange_strong(none, code);
}

int RunContext::flush_output(std::FILE* fp) {
    const int saved = errno;
    errno = 0;
    const int result = std::fflush(fp);
    if (result == 0)
        errno = saved;  // nothing happened that a later message should tell
    else if (fp == stdout)
        keep_output_reason(errno != 0 ? errno : EIO);
    return result;
}

void RunContext::note_output_failure(std::FILE* fp) {
    if (fp == stdout && errno != 0 && std::ferror(fp)) keep_output_reason(errno);
}

}  // namespace kiv

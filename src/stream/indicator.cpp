// The progress line.  The bar is m = 64 - strlen(name) marks wide (3 for long names); each mark
// stands for indicator_threshold bytes, the smallest multiple of the step that keeps the bar
// within m marks.  All arithmetic is in 64 bits, so every size up to 4 GiB - 1 is exact.
#include "stream/indicator.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/shown_name.h"

namespace kiv {

// A terminal shows the bar as it grows and each line as it ends; elsewhere (a file, a pipe) the
// lines wait in the stream's buffer, which changes no character.  Whatever writes standard error
// flushes standard output first (messages, notes, questions), and the run flushes it at its end,
// so that messages keep their place between the lines where both streams share a file.
bool Indicator::interactive() {
    if (interactive_ < 0) interactive_ = is_terminal_stream(out_) ? 1 : 0;
    return interactive_ != 0;
}

std::string Indicator::shown(const char* name) { return shown_name(name, interactive()); }

void Indicator::flush_mark() {
    if (!record_ && interactive()) run_->flush_output(out_);
}

void Indicator::put(const char* text) {
    if (record_)
        record_->append(text);
    else if (std::fputs(text, out_) == EOF)
        run_->note_output_failure(out_);  // held back, the line may fail on a later write
}

void Indicator::put_char(char c) {
    if (record_)
        record_->push_back(c);
    else if (std::fputc(c, out_) == EOF)
        run_->note_output_failure(out_);
}

void Indicator::start_indicator(const char* name, std::int64_t size, const char* word, std::int64_t step) {
    if (quiet_) return;
    if (quiet_mode_ == 1) {
        put("\r");
        put(shown(name).c_str());
        put(" :");
    } else {
        std::int64_t m = 64 - static_cast<std::int64_t>(std::strlen(name));
        if (m <= 0) m = 3;
        if (step <= 0) step = 1;  // callers pass 2048 or more; a zero step would divide by zero
        const std::string name_shown = shown(name);
        const std::string head = "\r" + name_shown + "\t- " + word + " :  ";
        put(head.c_str());
        const std::int64_t span = m * step;
        indicator_threshold_ = size > 0 ? ((size - 1 + span) / span) * step : 0;
        const std::int64_t marks =
            indicator_threshold_ ? (indicator_threshold_ + size - 1) / indicator_threshold_ : 0;
        for (std::int64_t i = 0; i < marks; ++i) put_char('.');
        indicator_count_ = 0;
        put(head.c_str());
    }
    flush_mark();
    reading_size = 0;
}

void Indicator::put_indicator(std::int64_t count) {
    if (quiet_ || indicator_threshold_ == 0) return;
    while (indicator_count_ < count) {
        put_char('o');
        flush_mark();
        indicator_count_ += indicator_threshold_;
    }
}

void Indicator::finish_indicator(const char* name, const char* word) {
    if (quiet_) return;
    put(("\r" + shown(name) + "\t- " + word + "\n").c_str());
    flush_mark();
}

void Indicator::finish_indicator2(const char* name, const char* word, int percent) {
    if (quiet_) return;
    if (percent > 100) percent = 100;
    put(("\r" + shown(name) + "\t- " + word + "(" + std::to_string(percent) + "%)\n").c_str());
    flush_mark();
}

}  // namespace kiv

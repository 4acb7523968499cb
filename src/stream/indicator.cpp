// The progress line.  The bar is m = 64 - strlen(name) marks wide (3 for long names); each mark
// stands for indicator_threshold bytes, the smallest multiple of the step that keeps the bar
// within m marks.  All arithmetic is in 64 bits, so every size up to 4 GiB - 1 is exact.
#include "stream/indicator.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "base/shown_name.h"

namespace kiv {

// A terminal shows the bar as it grows; elsewhere (a file, a pipe) the marks go out with the
// line's end, which saves two writes per member and changes no character.  The diagnostics
// writer flushes standard output first, so messages keep their place between the lines.
bool Indicator::interactive() {
    if (interactive_ < 0) interactive_ = is_terminal_stream(out_) ? 1 : 0;
    return interactive_ != 0;
}

std::string Indicator::shown(const char* name) { return shown_name(name, interactive()); }

void Indicator::flush_mark() {
    if (interactive()) std::fflush(out_);
}

void Indicator::start_indicator(const char* name, std::int64_t size, const char* word, std::int64_t step) {
    if (quiet_) return;
    if (quiet_mode_ == 1) {
        std::fprintf(out_, "\r%s :", shown(name).c_str());
    } else {
        std::int64_t m = 64 - static_cast<std::int64_t>(std::strlen(name));
        if (m <= 0) m = 3;
        if (step <= 0) step = 1;  // callers pass 2048 or more; a zero step would divide by zero
        const std::string name_shown = shown(name);
        std::fprintf(out_, "\r%s\t- %s :  ", name_shown.c_str(), word);
        const std::int64_t span = m * step;
        indicator_threshold_ = size > 0 ? ((size - 1 + span) / span) * step : 0;
        const std::int64_t marks =
            indicator_threshold_ ? (indicator_threshold_ + size - 1) / indicator_threshold_ : 0;
        for (std::int64_t i = 0; i < marks; ++i) std::fputc('.', out_);
        indicator_count_ = 0;
        std::fprintf(out_, "\r%s\t- %s :  ", name_shown.c_str(), word);
    }
    flush_mark();
    reading_size = 0;
}

void Indicator::put_indicator(std::int64_t count) {
    if (quiet_ || indicator_threshold_ == 0) return;
    while (indicator_count_ < count) {
        std::fputc('o', out_);
        flush_mark();
        indicator_count_ += indicator_threshold_;
    }
}

void Indicator::finish_indicator(const char* name, const char* word) {
    if (quiet_) return;
    std::fprintf(out_, "\r%s\t- %s\n", shown(name).c_str(), word);
    std::fflush(out_);
}

void Indicator::finish_indicator2(const char* name, const char* word, int percent) {
    if (quiet_) return;
    if (percent > 100) percent = 100;
    std::fprintf(out_, "\r%s\t- %s(%d%%)\n", shown(name).c_str(), word, percent);
    std::fflush(out_);
}

}  // namespace kiv

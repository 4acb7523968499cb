#include "pipeline/transcript.h"

#include <cerrno>
#include <cstdlib>

namespace kiv {

Transcript::~Transcript() {
    if (fp_) std::fclose(fp_);
    std::free(buffer_);
}

std::FILE* Transcript::out(RunContext& run) {
    if (!fp_) {
        fp_ = ::open_memstream(&buffer_, &size_);
        if (!fp_) run.fatal_error("Not enough memory");
    }
    return fp_;
}

// What the stream holds was written before the line: the stream is the reading thread's, the
// line the decoding thread's, which comes later.
void Transcript::take_output() {
    if (fp_) {
        std::fflush(fp_);
        if (size_ > taken_) {
            pieces_.push_back({false, std::string(buffer_ + taken_, size_ - taken_)});
            taken_ = size_;
        }
    }
    if (!line_.empty()) {
        pieces_.push_back({false, std::move(line_)});
        line_.clear();
    }
}

void Transcript::record_message(const std::string& text, bool from_error) {
    take_output();  // what the line showed before the message
    pieces_.push_back({true, text});
    if (from_error) errors_ = true;
}

void Transcript::replay(RunContext& run) {
    const int saved = errno;
    take_output();
    for (const Piece& piece : pieces_) {
        if (piece.to_stderr) {
            // As the writer does: the progress line first, where both streams share a file.
            run.flush_output(stdout);
            std::fwrite(piece.text.data(), 1, piece.text.size(), stderr);
            std::fflush(stderr);
        } else {
            std::fwrite(piece.text.data(), 1, piece.text.size(), stdout);
        }
    }
    run.flush_output(stdout);
    pieces_.clear();
    if (errors_) run.count_error();
    errors_ = false;
    errno = saved;
}

}  // namespace kiv

// What one member's handling would have written to standard output and standard error, kept in
// memory in the order it was written, so that members handled on several threads are shown as
// one thread shows them: whole, one after another, in the archive's order.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "base/run_context.h"

namespace kiv {

class Transcript final : public MessageRecorder {
public:
    Transcript() = default;
    ~Transcript() override;
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    // The stream that stands for standard output (opened when first asked for; no memory for it
    // ends run).
    std::FILE* out(RunContext& run);
    // Where a progress line recorded as text goes; it keeps its place before later messages.
    std::string* line() { return &line_; }
    void record_message(const std::string& text, bool from_error) override;
    // Writes what was recorded so far to the real streams and forgets it; a recorded error
    // counts for run's exit status from here.
    void replay(RunContext& run);

private:
    void take_output();

    struct Piece {
        bool to_stderr;
        std::string text;
    };
    std::vector<Piece> pieces_;
    std::FILE* fp_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::size_t taken_ = 0;  // bytes of buffer_ already moved into pieces_
    std::string line_;
    bool errors_ = false;
};

}  // namespace kiv

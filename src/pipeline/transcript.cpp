#include "pipeline/transcript.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace kiv {

// --- SpillBuffer

// The directory std::tmpfile() creates its files in.
const char* SpillBuffer::directory() { return P_tmpdir; }

void SpillBuffer::clear() {
    memory_.clear();
    if (spill_) {
        spill_.reset();
        if (budget_) budget_->give();
    }
    spilled_ = size_ = 0;
}

bool SpillBuffer::append(const char* data, std::size_t n) {
    if (!spill_ && memory_.size() + n <= MEMORY_BUDGET) {
        memory_.insert(memory_.end(), data, data + n);
        size_ += static_cast<std::int64_t>(n);
        return true;
    }
    if (!spill_) {
        if (budget_ && !budget_->take()) {
            errno = EMFILE;
            return false;
        }
        errno = 0;
        spill_.reset(std::tmpfile());  // unlinked: nothing stays behind, whatever ends the run
        if (!spill_) {
            if (budget_) budget_->give();
            if (errno == 0) errno = EIO;
            return false;
        }
    }
    // Written at its place with pwrite, apart from the stream's buffer: a failure is this
    // call's own.
    for (std::size_t done = 0; done < n;) {
        const ssize_t put = ::pwrite(fileno(spill_.get()), data + done, n - done, spilled_);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(put);
        spilled_ += put;
    }
    size_ += static_cast<std::int64_t>(n);
    return true;
}

namespace {

void write_or_fail(RunContext& run, std::FILE* out, const char* data, std::size_t n) {
    errno = 0;
    if (std::fwrite(data, 1, n, out) != n) {
        if (errno == 0) errno = EIO;
        run.write_error();
    }
}

}  // namespace

void SpillBuffer::copy_to(RunContext& run, std::FILE* out, std::int64_t from, std::int64_t to) {
    const auto in_memory = static_cast<std::int64_t>(memory_.size());
    if (from < in_memory) {
        const std::int64_t end = std::min(to, in_memory);
        write_or_fail(run, out, memory_.data() + from, static_cast<std::size_t>(end - from));
        from = end;
    }
    char buf[65536];
    while (from < to) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, sizeof buf));
        const ssize_t got = ::pread(fileno(spill_.get()), buf, n, from - in_memory);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;  // shorter than what was written to it
            run.fatal_error(directory());
        }
        write_or_fail(run, out, buf, static_cast<std::size_t>(got));
        from += got;
    }
}

// --- Transcript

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

Transcript::Point Transcript::now() {
    if (fp_) std::fflush(fp_);
    return Point{fp_ ? size_ : 0, line_.size(), remarks_.size(), bytes_.size(), messages_.size()};
}

void Transcript::mark() {
    const Point p = now();
    // A point that adds nothing to the line before it is that point moved on (unless that one
    // ends with a message, which stays before what follows).
    if (points_.size() > played_ && !points_.back().message && points_.back().line_end == p.line_end) {
        points_.back() = p;
        return;
    }
    points_.push_back(p);
}

// What the stream holds was written before the line: the stream is the reading thread's, the
// line the decoding thread's, which comes later.
void Transcript::record_message(const std::string& text, bool from_error) {
    messages_ += text;
    Point p = now();
    p.message = true;
    points_.push_back(p);
    if (from_error) errors_ = true;
}

void Transcript::clear() {
    points_.clear();
    played_ = 0;
    line_.clear();
    remarks_.clear();
    messages_.clear();
    bytes_.clear();
    const std::size_t out_at = done_.out_end;  // the stream's bytes so far are not the member's
    done_ = Point{};
    done_.out_end = out_at;
}

void Transcript::put(const Targets& to, const Point& p) {
    if (p.out_end > done_.out_end) {
        std::fwrite(buffer_ + done_.out_end, 1, p.out_end - done_.out_end, stdout);
        done_.out_end = p.out_end;
    }
    if (p.line_end > done_.line_end) {
        const std::size_t n = p.line_end - done_.line_end;
        if (to.flush_line) {
            errno = 0;
            std::fwrite(line_.data() + done_.line_end, 1, n, to.progress);
            to.run.note_output_failure(to.progress);
            if (to.line_on_terminal) to.run.flush_output(to.progress);
        } else {
            std::fwrite(line_.data() + done_.line_end, 1, n, to.progress);
        }
        done_.line_end = p.line_end;
    }
    if (p.remarks_end > done_.remarks_end) {
        if (to.flush_line) to.run.flush_output(to.progress);  // the line held back comes first
        std::fwrite(remarks_.data() + done_.remarks_end, 1, p.remarks_end - done_.remarks_end, to.remarks);
        done_.remarks_end = p.remarks_end;
    }
    if (p.bytes_end > done_.bytes_end) {
        bytes_.copy_to(to.run, to.archive, done_.bytes_end, p.bytes_end);
        done_.bytes_end = p.bytes_end;
    }
    if (p.messages_end > done_.messages_end) {
        // As the writer does: the progress line first, where both streams share a file.
        to.run.flush_output(stdout);
        std::fwrite(messages_.data() + done_.messages_end, 1, p.messages_end - done_.messages_end, stderr);
        std::fflush(stderr);
        done_.messages_end = p.messages_end;
    }
}

void Transcript::play(const Targets& to, bool to_end) {
    for (; played_ < points_.size(); ++played_) put(to, points_[played_]);
    if (to_end) put(to, now());
}

void Transcript::replay(RunContext& run, std::FILE* archive, std::FILE* progress, std::FILE* remarks, bool to_end,
                        bool line_on_terminal) {
    play(Targets{run, archive, progress, remarks, true, line_on_terminal}, to_end);
}

void Transcript::replay(RunContext& run) {
    const int saved = errno;
    play(Targets{run, nullptr, stdout, stderr, false, false}, true);
    run.flush_output(stdout);
    clear();
    if (errors_) run.count_error();
    errors_ = false;
    errno = saved;
}

}  // namespace kiv

// The walk over an old archive's members, as every command that reads one makes it.
//
// A reader stands over a stream the caller opened (and keeps): a regular file, or standard
// input, which is read as a pipe whatever it is.  Construction finds the first header: past a
// self-extracting program when the archive's name says it is one.  Then next() gives one header
// after the other, and skip_rest() moves past what is left of the current member's data, by a
// seek on a file and by reading on a pipe.  Between the two the caller may read the member's
// data itself (or past it, as a decoder that reads ahead does), and says how much by
// consumed(); skip_rest() then lands on the next header all the same.  A caller that moves the
// stream elsewhere (back to the header, to copy the member whole) goes on with next() from there.
//
// The name in use.  While the reader lives, the run's reading_name names the archive: set when it
// starts and again by every next() and skip_rest(), since the caller may name other files in
// between (the file being added); when the reader ends, the name it found comes back.  So the
// header reader's messages and every read or seek that fails end the run naming the archive,
// with the system's reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "base/file.h"
#include "base/run_context.h"
#include "format/header.h"

namespace kiv {

class MemberReader {
public:
    // archive_name is the archive as messages name it ("-" for standard input), held as given:
    // it must outlive the reader.  A read or seek of the prefix that fails ends the run.
    MemberReader(RunContext& run, std::FILE* fp, const char* archive_name);
    ~MemberReader();
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    std::FILE* stream() const { return fp_; }
    const char* archive_name() const { return name_; }
    // The name says the archive is a self-extracting program (whether a header was found in it
    // or the archive is read from its start).
    bool self_extracting() const { return self_extracting_; }
    // Standard input: the data is skipped by reading it.
    bool from_pipe() const { return from_pipe_; }
    // The archive file's size; -1 when the stream is not a regular file.
    std::int64_t archive_size() const { return size_; }

    // The next header (read_header): a member, the end of the archive, or a header of unknown
    // shape after its warning.  Unreadable headers and failed reads end the run.
    HeaderRead next(MemberHeader& header) {
        name_archive();
        const HeaderRead got = read_header(run_, fp_, header, times_);
        if (first_) {
            first_ = false;
            not_an_archive_ = got == HeaderRead::unknown;
        }
        packed_ = got == HeaderRead::member ? header.packed_size : 0;
        consumed_ = 0;
        return got;
    }
    // From the next header on, generic packed times are left unconverted (HeaderTimes): for a
    // walk that neither shows nor uses a member's time.
    void leave_times_packed() { times_ = HeaderTimes::left_packed; }
    // The first header had no known shape: the file is no archive.
    bool not_an_archive() const { return not_an_archive_; }
    // The error that says so, naming the archive; the run goes on to its end (status 2).
    void report_not_an_archive() const;

    // The caller read count more bytes of the current member's data from the stream.
    void consumed(std::int64_t count) { consumed_ += count; }
    // Moves past the rest of the current member's data (back, on a file, over what was read
    // beyond it).  An archive that ends inside the data is left for the next header read to
    // meet; a read or seek that fails ends the run.
    void skip_rest() {
        const std::int64_t count = take_rest();
        if (from_pipe_ || skips_by_reading(count))
            read_past(count);
        else if (count != 0 && ::fseeko(fp_, static_cast<off_t>(count), SEEK_CUR) != 0)
            run_.read_failed(name_);
    }
    // skip_rest, and whether the archive holds the whole data: false when the seek went past
    // the file's end (one more look at the position tells) or the pipe ran dry.
    bool skip_rest_whole();

    // The stream's position, for a caller that comes back to it (a file only); a failure ends
    // the run naming the archive.
    off_t position() const {
        const off_t at = ::ftello(fp_);
        if (at < 0) run_.fatal_error(name_);
        return at;
    }
    // Goes back to a position that position() gave; the member in hand has nothing left to skip.
    void seek(off_t at) {
        if (::fseeko(fp_, at, SEEK_SET) != 0) run_.fatal_error(name_);
        packed_ = consumed_ = 0;
    }

private:
    void name_archive() const { run_.reading_name = name_; }
    // What is left of the member's data, taken as passed; names the archive for the skip.
    std::int64_t take_rest() {
        name_archive();
        const std::int64_t count = packed_ - consumed_;
        consumed_ = packed_;
        return count;
    }
    bool read_past(std::int64_t count);

    RunContext& run_;
    std::FILE* const fp_;
    const char* const name_;
    const char* const previous_name_;
    const bool from_pipe_;
    bool self_extracting_ = false;
    bool first_ = true;
    bool not_an_archive_ = false;
    HeaderTimes times_ = HeaderTimes::converted;
    std::int64_t size_ = -1;
    std::int64_t packed_ = 0;    // the current member's data
    std::int64_t consumed_ = 0;  // of which the caller read (or skip_rest passed) this much
};

}  // namespace kiv

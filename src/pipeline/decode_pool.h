// The decoding of the members of x, e, p and t, on the reading thread or on worker threads.
//
// The command reads the headers and makes every decision in archive order (names, questions,
// directories, the output file); the pool decodes.  With one thread it decodes each member in
// place, at once.  With several, the reading thread notes where a member's data lie and hands
// the member on in a batch; a worker reads the data through its own positioned reader, makes
// the member's file and decodes into it, recording what it shows; the reading thread shows each
// member's record and has the command finish it when its turn comes.  So the output, the
// messages and the tree are those of one thread.
//
// Every member's handling goes between begin_member and end_member; while it is in hand, the
// lines it writes go to out(), and messages to its record.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/run_context.h"
#include "base/settings.h"
#include "format/header.h"
#include "pipeline/member_decode.h"
#include "pipeline/transcript.h"
#include "stream/indicator.h"

namespace kiv {

// The indicator's quiet for a run: the test shows its progress line whatever the options, a
// print never shows one (its bytes go to standard output).
inline bool indicator_quiet(const RunSettings& s) {
    return s.verify_mode ? false : s.output_to_stdout ? true : s.quiet;
}

// The file a member is decoded into, prepared by the command before the decode: made, written
// and finished on whichever thread decodes the member, put in its place on the reading thread.
class DecodeTarget {
public:
    virtual ~DecodeTarget() = default;
    enum class Made { ready, failed, elsewhere };
    // Makes the file, on the thread that decodes the member before it writes: ready, failed
    // (reported to run), or, on a worker, elsewhere: the reading thread is to make it.
    virtual Made make(RunContext& run, const char* path, bool on_worker) = 0;
    virtual std::FILE* stream() const = 0;
    // After the member's last byte, on the decoding thread; a failure ends run (that thread's).
    virtual void finish(RunContext& run) = 0;
    // In the member's turn: the file takes the path's name; false when it is gone instead.
    virtual bool commit(RunContext& run, const char* path) = 0;
};

// One member to decode.
struct DecodeJob {
    MemberHeader header;
    int method = 0;
    std::string path;                      // the output path, also the name the progress line shows
    std::unique_ptr<DecodeTarget> target;  // none: to standard output (print, test)
};

// What the command does with a decoded member, on the reading thread in archive order, after
// what the decode recorded is shown.
class DecodeSteps {
public:
    virtual void finish_member(DecodeJob& job, std::uint16_t crc) = 0;

protected:
    ~DecodeSteps() = default;
};

struct DecodeBatch;
struct DecodeSlot;
class DecodeWorkers;

class DecodePool {
public:
    // run, decoder and indicator are the reading thread's own; each worker has a context of its
    // own in run.
    DecodePool(RunContext& run, const RunSettings& settings, MemberDecoder& decoder, Indicator& indicator,
               DecodeSteps& steps);
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    // Chooses one thread or several for the archive open as `archive`: several only when
    // `may_share` (the command's rules allow it), the run asks for them and the archive is a
    // file on disk large enough (archive_size, -1 when it is none).
    void start(std::FILE* archive, const char* archive_name, off_t archive_size, bool may_share,
               bool stdout_terminal);
    // The workers stop (before the archive they read is closed).
    void stop();

    void begin_member();
    void end_member();
    // A fatal error left the member in hand: what came before it is shown, then the error goes
    // on (from here, or from an earlier member that ended the run).
    void fail_member(std::exception_ptr failure);
    // Shows every member still in flight: from here every file is written.
    void finish_all();

    // Where the member in hand's lines go: standard output, or its record.
    std::FILE* out();
    // Whether the member in hand is handled after all before it are shown.
    bool in_order() const { return !parallel_ || inline_member_; }
    // From here the member in hand is handled after all before it, writing to the real streams.
    void go_in_order();
    // Waits until one more member and its packed bytes fit (also a free name for its file).
    void make_room(std::int64_t bytes);
    // The member in hand touches the tree at the place `key` (a path in plain form): it waits for
    // members in flight whose place is the same, or lies above or below it.
    void settle(std::string key);

    // Decodes the member in hand, whose data start at the archive's position: here, or handed on
    // (then finished in its turn).  `taken` receives the data bytes read from the archive.
    void decode(std::FILE* afp, DecodeJob&& job, std::int64_t& taken);
    // Decodes the member here, to `out`, without finishing it (a directory entry, which reads
    // nothing, is recorded like any line).
    std::uint16_t decode_here(std::FILE* afp, std::FILE* out, const MemberHeader& header, int method,
                              const char* path, std::int64_t& taken);

private:
    void show(DecodeSlot& slot);
    void show_done();
    void drain();
    DecodeBatch& open_batch();
    void close_open_batch();
    void submit_waiting();
    void decode_batch_here(DecodeBatch& batch, std::size_t from = 0, std::size_t to = SIZE_MAX);
    bool try_dispatch(std::FILE* afp, DecodeJob& job, std::int64_t& taken);

    RunContext& run_;
    const RunSettings& settings_;
    MemberDecoder& decoder_;
    Indicator& indicator_;
    DecodeSteps& steps_;
    const char* archive_name_ = "";
    off_t archive_size_ = 0;
    bool stdout_terminal_ = false;
    // Where the lines of the member in hand go: standard output, or (none) its slot's transcript.
    std::FILE* out_ = stdout;

    // With several threads: the members not yet shown, in archive order, and the one in hand.
    bool parallel_ = false;
    std::deque<std::unique_ptr<DecodeSlot>> slots_;
    std::unique_ptr<DecodeSlot> current_;
    std::int64_t bytes_in_flight_ = 0;
    std::int64_t budget_ = 0;        // packed bytes in flight at most
    std::size_t max_in_flight_ = 0;  // members in flight at most
    std::size_t batch_members_ = 0;  // members of a batch at most
    std::vector<std::unique_ptr<DecodeBatch>> batches_;
    std::vector<DecodeBatch*> free_batches_;
    DecodeBatch* open_batch_ = nullptr;  // being filled, not yet with a worker
    // Full, and held back until the next one is: the last batch of an archive, or its only
    // one, is decoded here rather than by a thread started for it.
    DecodeBatch* held_batch_ = nullptr;
    std::FILE* afp_ = nullptr;  // the archive
    bool inline_member_ = false;  // the member in hand is decoded here, after all before it
    bool run_ended_ = false;      // a member shown ended the run: nothing after it is shown
    std::unique_ptr<DecodeWorkers> workers_;  // after the slots and batches: stopped before they go
};

}  // namespace kiv

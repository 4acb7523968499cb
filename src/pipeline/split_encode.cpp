// One large file compressed on several threads, with the bytes of the one-thread run.
//
// The file is cut at slides of the match finder into segments of `segment` bytes (whole
// windows).  Each segment is parsed on its own (codecs/slide_split: the argument why the joined
// symbols are the sequential ones is there); the parse of segment k runs on past its end
// through a zone of a window and a half, long enough to pass the next slide, where too_flag is
// clear on both sides and the two parses meet again in practice.  This thread reads the file
// in order, hands each segment its slice (the window before it, the segment, the zone and the
// look-ahead behind it), and feeds the joined symbols in order to one block coder's gathering
// half: each full block (its symbol buffer and counts) is coded on a worker into bits of its
// own, and committed to the member's writer in order.
//
// The same bytes and the same line.  The sequential encoder reads its input in fills: the
// first dicsiz + maxmatch bytes before any symbol, then dicsiz bytes at each slide, that is
// when its position reaches a multiple s of dicsiz: inside the step that emits the symbol at
// s - 1 (before it is emitted) or inside the match that covers s - 1 (after it is emitted).
// Each fill moves the progress line.  The feeder notes the fills at those same symbols, and
// each block at the symbol whose output sends it (the first of the next group that finds the
// buffer full, or the member's end); the committer applies these in order: a fill moves the
// line, a block puts its bits.  A block's bits depend on its buffer and counts alone (the codes
// are built afresh per block), so putting them at the writer's bit offset gives the bytes the
// sequential coder writes, with the writer's own flushes at the same bytes, between the same
// characters of the line.  When the output reaches the file's size, the sequential run stops
// after the step whose symbol sent that block (its match's inserts may still slide and read):
// the committer stops at the note after that symbol's fills and drops what the feeder did
// beyond, which nobody has seen.  The CRC is taken as the file is read: it only counts when
// compression paid, and then every byte was read by both.
//
// Memory: at most parallelism + 1 segments are in flight, each holding its slice and its
// symbols (about a byte per symbol), and at most 2 * parallelism + 1 blocks; this thread
// holds the read-ahead of two segments.
// Reading fails, or the slices turn out shorter than a parse needs (a file that shrank while
// read): the caller throws everything away and compresses the file the ordinary way, which
// then meets the failure where the one-thread run does.
#include "pipeline/split_encode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <unistd.h>

#include "codecs/huf_encode.h"
#include "codecs/methods.h"
#include "format/crc16.h"
#include "stream/bitio.h"

namespace kiv {

namespace {

// One block's coding, apart from the member: its symbols and counts in, its bits out.
struct BlockJob final : SplitTask {
    unsigned dicbit = 13;
    std::vector<std::uint8_t> symbols;
    std::uint16_t c_freq[NC];
    std::uint16_t p_freq[NPMAX];
    std::vector<std::uint8_t> bytes;  // the whole bytes of the block's bits
    unsigned tail_count = 0;          // and the bits after them
    std::uint32_t tail = 0;

    void run(SlideEncoder&) override {
        BitWriter writer;
        writer.init_memory(bytes);
        HufEncoder coder(writer);
        coder.code_block(dicbit, symbols.data(), c_freq, p_freq);
        writer.flush();
        tail_count = writer.pending_count();
        tail = writer.pending_value();
        symbols = {};
    }
};

class Splitter final : BlockSink {
public:
    Splitter(int fd, int method, SegmentRunner& runner, const SplitOptions& options,
             const std::atomic<bool>* abandon)
        : fd_(fd), runner_(runner), options_(options), abandon_(abandon) {
        const MethodRow& row = methods[static_cast<std::size_t>(method)];
        dicbit_ = static_cast<unsigned>(row.dicbit);
        d_ = std::int64_t{1} << dicbit_;
        maxmatch_ = row.encoder.maxmatch;
        seg_ = std::max<std::int64_t>(static_cast<std::int64_t>(options.segment) / d_, 2) * d_;
        zone_ = d_ + d_ / 2;
        // Bytes behind the next segment's start that a parse of this one may read: its zone,
        // the match that may cross the zone's end, the fill of the slide inside it.
        need_ = zone_ + 2 * d_ + 2 * maxmatch_ + 16;
        // Read before a segment is made: the last one is the one that reaches the file's end.
        ahead_ = need_;
    }

    ~Splitter() {
        for (auto& t : tasks_) {
            runner_.wait(*t);
            runner_.release_segment();
        }
        for (auto& b : blocks_) runner_.wait(*b);
    }

    bool run(std::FILE* out, std::int64_t size, Indicator& progress, SplitResult& result);

private:
    bool read_to(std::int64_t until);
    bool crc_of_prefix(std::int64_t n, std::uint16_t& crc) const;
    bool make_task();
    // Makes the segments that the file may hold in flight now (at most `most`).
    bool make_tasks(std::size_t most);
    bool feed(const SymbolList& list, std::size_t from, std::size_t to);
    void fill_at_slide();
    void fill(std::int64_t n) { events_.push_back({Event::fill, n}); }
    void block(const std::uint8_t* buf, unsigned n, const std::uint16_t* c_freq,
               const std::uint16_t* p_freq) override;
    // Applies the events in order while more than `keep` blocks are handed on (all: 0),
    // waiting for each block's bits, or (ready_only) up to the first block not coded yet.
    bool commit(std::size_t keep, bool ready_only = false);
    bool abandoned() const { return abandon_ && abandon_->load(std::memory_order_relaxed); }

    int fd_;
    SegmentRunner& runner_;
    const SplitOptions& options_;
    const std::atomic<bool>* abandon_;
    unsigned dicbit_ = 13;
    std::int64_t d_ = 0, maxmatch_ = 0, seg_ = 0, zone_ = 0, need_ = 0, ahead_ = 0;

    // The read-ahead: the file's bytes [pending_at_, pending_at_ + pending_.size()).
    PageVector<std::uint8_t> pending_;
    std::int64_t pending_at_ = 0;
    bool eof_ = false;
    std::uint16_t crc_ = 0;

    std::deque<std::unique_ptr<SegmentJob>> tasks_;
    std::vector<std::unique_ptr<SegmentJob>> spare_;  // joined, their memory kept for the next ones
    std::int64_t next_start_ = 0;
    bool last_made_ = false;

    // The feeder.
    HufEncoder* coder_ = nullptr;
    std::int64_t at_ = 0;          // where the next symbol starts
    std::int64_t next_slide_ = 0;  // the next slide not yet replayed
    std::size_t shipped_ = 0;      // blocks handed on

    // What the sequential run does, in its order, from the feeder's symbols: the reads (fill:
    // so many bytes) and the blocks coded (block: the next of blocks_); check: the symbol whose
    // output sent the blocks before it is done, and the run ends there if the output reached
    // its limit.  The committer applies them: the same line and the same writes.
    struct Event {
        enum Kind : std::uint8_t { fill, block, check } kind;
        std::int64_t n;
    };
    std::deque<Event> events_;
    std::deque<std::unique_ptr<BlockJob>> blocks_;  // handed on, not yet committed
    std::size_t block_limit_ = 0;
    BitWriter* writer_ = nullptr;
    Indicator* progress_ = nullptr;
    std::int64_t filled_ = 0;  // bytes the sequential run has read by now
    bool stopped_ = false;     // the output reached its limit: the run ended there
};

bool Splitter::read_to(std::int64_t until) {
    while (!eof_ && pending_at_ + static_cast<std::int64_t>(pending_.size()) < until) {
        if (abandoned()) return false;
        const std::size_t have = pending_.size();
        const auto want = static_cast<std::size_t>(until - pending_at_) - have;
        pending_.resize(have + want);
        const ssize_t got = ::read(fd_, pending_.data() + have, want);
        if (got < 0) {
            pending_.resize(have);
            if (errno == EINTR) continue;
            return false;
        }
        pending_.resize(have + static_cast<std::size_t>(got));
        crc_ = crc16_update(crc_, pending_.data() + have, static_cast<std::size_t>(got));
        if (got == 0) eof_ = true;
    }
    return true;
}

bool Splitter::crc_of_prefix(std::int64_t n, std::uint16_t& crc) const {
    std::vector<std::uint8_t> chunk(std::size_t{64} << 10);
    crc = 0;
    for (std::int64_t at = 0; at < n;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(n - at, static_cast<std::int64_t>(chunk.size())));
        const ssize_t got = ::pread(fd_, chunk.data(), want, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        crc = crc16_update(crc, chunk.data(), static_cast<std::size_t>(got));
        at += got;
    }
    return true;
}

bool Splitter::make_task() {
    const std::int64_t a = next_start_;
    if (!read_to(a + seg_ + ahead_)) return false;
    const std::int64_t end_read = pending_at_ + static_cast<std::int64_t>(pending_.size());
    const bool last = eof_ && end_read < a + seg_ + ahead_;
    std::unique_ptr<SegmentJob> job;
    if (spare_.empty()) {
        job = std::make_unique<SegmentJob>();
    } else {
        job = std::move(spare_.back());
        spare_.pop_back();
        job->recycle();
    }
    SegmentParse& p = job->parse;
    const std::int64_t first = a > 0 ? a - d_ : 0;
    const std::int64_t end = last ? end_read : a + seg_ + need_;
    // The next slice starts one window before the next segment.
    const std::int64_t keep = std::clamp(a + seg_ - d_, pending_at_, end_read);
    if (first == pending_at_) {
        // The job takes the read-ahead itself; the start of the next slice is copied out of it
        // (a window and the zone), so that no more than that is held beside the segments.
        PageVector<std::uint8_t> next(pending_.begin() + (keep - pending_at_), pending_.end());
        job->bytes = std::move(pending_);
        job->bytes.resize(static_cast<std::size_t>(end - first));
        pending_ = std::move(next);
    } else {
        job->bytes.assign(pending_.begin() + (first - pending_at_), pending_.begin() + (end - pending_at_));
        pending_.erase(pending_.begin(), pending_.begin() + (keep - pending_at_));
    }
    pending_at_ = keep;
    p.bytes = job->bytes.data();
    p.size = job->bytes.size();
    p.offset = first;
    p.to_eof = last;
    p.start = a;
    p.head_end = a > 0 ? a + zone_ : 0;
    p.symbols.reserve(static_cast<std::size_t>((last ? end - a : seg_ + zone_) + 2 * maxmatch_));
    if (!last) {
        p.stop = a + seg_ + zone_;
        p.tail_start = a + seg_;
    }
    next_start_ = a + seg_;
    last_made_ = last;
    tasks_.push_back(std::move(job));
    runner_.post(*tasks_.back());
    return true;
}

bool Splitter::make_tasks(std::size_t most) {
    while (!last_made_ && tasks_.size() < most && runner_.hold_segment(tasks_.size() < 2)) {
        if (!make_task()) {
            runner_.release_segment();
            return false;
        }
    }
    return true;
}

void Splitter::block(const std::uint8_t* buf, unsigned n, const std::uint16_t* c_freq,
                     const std::uint16_t* p_freq) {
    auto job = std::make_unique<BlockJob>();
    job->dicbit = dicbit_;
    job->symbols.assign(buf, buf + n);
    std::memcpy(job->c_freq, c_freq, sizeof job->c_freq);
    std::memcpy(job->p_freq, p_freq, sizeof job->p_freq);
    blocks_.push_back(std::move(job));
    runner_.post(*blocks_.back());
    events_.push_back({Event::block, 0});
    ++shipped_;
    // Blocks coded already go out at once: each one held waiting costs its bits' memory.
    commit(0, true);
    if (blocks_.size() > block_limit_) commit(block_limit_);
}

// Applies events until at most `keep` blocks are left uncommitted (0: every event); false once
// the run has ended at its limit.
bool Splitter::commit(std::size_t keep, bool ready_only) {
    while (!stopped_ && !events_.empty() && (keep == 0 || blocks_.size() > keep)) {
        const Event e = events_.front();
        if (ready_only && e.kind == Event::block && !runner_.finished(*blocks_.front())) break;
        events_.pop_front();
        if (e.kind == Event::fill) {
            filled_ += e.n;
            progress_->reading_size += e.n;
            progress_->put_indicator(progress_->reading_size);
        } else if (e.kind == Event::block) {
            BlockJob& b = *blocks_.front();
            runner_.wait(b);
            writer_->put_bytes(b.bytes.data(), b.bytes.size());
            writer_->putbits(b.tail_count, b.tail);
            blocks_.pop_front();
        } else if (writer_->unpackable) {
            stopped_ = true;
            events_.clear();
        }
    }
    return !stopped_;
}

void Splitter::fill_at_slide() {
    // The slide at s reads [s + maxmatch, s + dicsiz + maxmatch), cut at the file's end.
    const std::int64_t file_end = pending_at_ + static_cast<std::int64_t>(pending_.size());
    fill(std::clamp<std::int64_t>(file_end - (next_slide_ + maxmatch_), 0, d_));
    next_slide_ += d_;
}

// Feeds symbols [from, to) of list; false once the output has reached its limit.
bool Splitter::feed(const SymbolList& list, std::size_t from, std::size_t to) {
    SymbolList::Cursor cursor(list, from);
    for (std::size_t i = from; i < to; ++i) {
        std::uint16_t c, p;
        cursor.next(c, p);
        const std::int64_t len = c < 256 ? 1 : c - 253;
        if (next_slide_ == at_ + 1) fill_at_slide();  // in the step, before the symbol goes out
        const std::size_t shipped = shipped_;
        coder_->output(c, p);
        while (next_slide_ >= at_ + 2 && next_slide_ <= at_ + len) fill_at_slide();  // in the match
        at_ += len;
        if (shipped_ != shipped) events_.push_back({Event::check, 0});
        if (stopped_) return false;
    }
    return true;
}

bool Splitter::run(std::FILE* out, std::int64_t size, Indicator& progress, SplitResult& result) {
    // The feeder's coder gathers the blocks and hands each on (block()); the writer gets their
    // bits in order from the committer.
    std::vector<std::uint8_t> unused;  // the feeder's coder writes no more than the end mark
    BitWriter gathered;
    gathered.init_memory(unused);
    std::unique_ptr<EncoderSet> set = make_block_encoder(gathered);
    if (!set) return false;
    coder_ = static_cast<HufEncoder*>(set.get());
    coder_->sink = this;
    BitWriter writer;
    writer_ = &writer;
    progress_ = &progress;

    const std::size_t in_flight = runner_.parallelism() + 1;
    block_limit_ = 2 * std::size_t{runner_.parallelism()};
    if (!make_tasks(in_flight)) return false;

    const std::uint32_t ceiling = size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
    writer.init_putbits(out, ceiling);
    coder_->encode_start(dicbit_);
    // The file's end is known once its last segment is made; before that, far enough ahead.
    fill(std::min<std::int64_t>(pending_at_ + static_cast<std::int64_t>(pending_.size()), d_ + maxmatch_));
    next_slide_ = d_;

    std::size_t from = 0;
    for (;;) {
        SegmentJob& cur = *tasks_.front();
        runner_.wait(cur);
        if (cur.parse.overran || abandoned()) return false;
        if (cur.parse.stop == SegmentParse::NO_END) {
            feed(cur.parse.symbols, from, cur.parse.symbols.size());
            break;
        }
        if (tasks_.size() < 2 && !make_tasks(2)) return false;
        SegmentJob& next = *tasks_[1];
        runner_.wait(next);
        if (next.parse.overran || !cur.parse.crossed_tail) return false;
        Agreement join = options_.never_agree ? Agreement{} : find_agreement(cur.parse.tail, next.parse.head);
        if (!join.found) {
            // Parsed again from the state the sequential run has at the boundary.
            next.parse.state = cur.parse.at_tail;
            next.parse.head_end = 0;
            runner_.run_here(next);
            if (next.parse.overran) return false;
            join = Agreement{true, cur.parse.symbols_at_tail, 0};
        }
        if (!feed(cur.parse.symbols, from, join.before)) break;
        from = join.after;
        // One kept for the next segment: more would hold memory that files split beside this
        // one may need for their own.
        if (spare_.empty()) spare_.push_back(std::move(tasks_.front()));
        tasks_.pop_front();
        runner_.release_segment();
        if (!make_tasks(in_flight)) return false;
    }
    if (!stopped_) coder_->encode_end();
    if (commit(0) && !writer.unpackable) writer.putbits(7, 0);  // encode_end's end mark
    writer.flush();

    const std::int64_t read = pending_at_ + static_cast<std::int64_t>(pending_.size());
    result.crc = crc_;
    // A file that grew after its size was taken can reach that size before its end and still
    // count as compressed (read more than the size): then its CRC is of what the one-thread run
    // read, a prefix of what this thread read ahead.
    if (read != filled_ && writer.compsize < filled_ && !crc_of_prefix(filled_, result.crc)) return false;
    result.original = filled_;
    result.packed = writer.compsize;
    // Every byte was read when the output did not reach its limit; otherwise only the count
    // of the fills matters (the file is stored and read again).
    result.bytes_read = writer.unpackable ? filled_ : read;
    return true;
}

}  // namespace

bool split_encode(int fd, std::FILE* out, std::int64_t size, int method, const char* name, Indicator& progress,
                  SegmentRunner& runner, const SplitOptions& options, SplitResult& result,
                  const std::atomic<bool>* abandon) {
    const MethodRow& row = methods[static_cast<std::size_t>(method)];
    progress.start_indicator(name, size, "Freezing", std::int64_t{1} << row.dicbit);
    {
        Splitter splitter(fd, method, runner, options, abandon);
        if (!splitter.run(out, size, progress, result)) return false;
    }
    std::memcpy(result.method_tag, "-kv -", 5);
    result.method_tag[3] = static_cast<char>('0' + method);
    const int percent = result.original > 0 ? static_cast<int>(result.packed * 100 / result.original) : 100;
    progress.finish_indicator2(name, "Frozen", percent);
    return true;
}

}  // namespace kiv

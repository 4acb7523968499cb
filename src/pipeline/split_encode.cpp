// One large file compressed on several threads, with the bytes of the one-thread run.
//
// The file is cut at slides of the match finder into segments of `segment` bytes (whole
// windows).  Each segment is parsed on its own (codecs/slide_split: the argument why the joined
// symbols are the sequential ones is there); the parse of segment k runs on past its end
// through a zone of a quarter window, where the parse of segment k + 1 meets it in practice.
// Each segment's worker reads its own slice (the window before it, the segment, the zone and
// the look-ahead behind it) by positioned reads into a buffer used again from segment to
// segment, CRCs the segment's own bytes, parses the slice, and notes where the window moved
// and how many matches come before each word of its match bits.  This thread only links the
// segments in order and finds where each block of the one block coder ends:
//
// Links.  Where the tail of k's parse and the head of k + 1's agree, k's symbols up to there
// and k + 1's from there are the sequential ones.  Where they do not, k + 1 is parsed again
// from the exact state k's parse saw at the boundary: handed to a worker as soon as both
// parses are in (link_ahead, ahead of the joining), and stopped at the first slide after
// which it stands as the first parse of k + 1 does (the same symbol start, pending match and
// too_flag bits raised); from there the first parse's symbols, tail and lazy state at its
// tail are the sequential ones.  A parse again that never meets the first one stands for it.
// Two slices hold the bytes they share alike (compared at the link), so that the segments are
// parses of one and the same file.
//
// Block ends.  A block ends before the first symbol of a group of eight that finds the
// buffer filled to its limit; the fill before a symbol is a flag byte per group, one byte per
// literal and three per match, so from the matches before each word it is known at any symbol
// in constant time, it grows with the symbols, and the group start where a block ends is found
// by halving (next_block_end) instead of walking every symbol.  Each block's symbols, pieces of
// one or more lists, are then gathered into a buffer and counted by a worker, exactly as that
// coder's output() does, and coded into bits of the block's own, which are committed to the
// member's writer in order.
//
// The same bytes and the same line.  The sequential encoder reads its input in fills: the
// first dicsiz + maxmatch bytes before any symbol, then dicsiz bytes at each slide, that is
// when its position reaches a multiple s of dicsiz: inside the step that emits the symbol at
// s - 1 (before it is emitted) or inside the match that covers s - 1 (after it is emitted).
// Each fill moves the progress line.  Each parse notes its slides with the symbols emitted by
// then and which of the two it was; the slides of a list are taken for the span of positions
// it stands for (after the link into it, up to the link out of it), so that every slide of the
// file is taken once, from a parse that is the sequential one there.  The feeder notes the
// fills at those same symbols, and each block at the symbol whose output sends it (the first
// of the next group that finds the buffer full, or the member's end); in the order of the
// sequential run: a fill in the step of symbol j, the block sent by j, a fill inside j's
// match, then the check after j (feed).  The committer applies these in order: a fill moves
// the line, a block puts its bits.  A block's buffer and counts are those of the sequential
// coder: the same symbols gathered from an empty buffer by the same output() (the sequential
// coder's buffer starts empty at each block too, and a block starts at a group's start).  Its
// bits depend on its buffer and counts alone (the codes are built afresh per block), so
// putting them at the writer's bit offset gives the bytes the sequential coder writes, with
// the writer's own flushes at the same bytes, between the same characters of the line.  When
// the output reaches the file's size, the sequential run stops after the step whose symbol
// sent that block (its match's inserts may still slide and read): the committer stops at the
// note after that symbol's fills and drops what the feeder did beyond, which nobody has seen.
// The CRC is that of the segments' own bytes, joined in order (crc16_combine): it only counts
// when compression paid, and then every byte was read by both.
//
// Memory: at most parallelism + 2 segments are in flight, each holding its slice and its
// symbols (about a byte per symbol), and at most 2 * parallelism + 1 blocks, each with its
// buffer; a segment already joined gives its slice to the next segment made and keeps its
// symbols until its last block is coded, when its job (and the memory of its lists) is used
// again.
// Reading fails, the slices turn out shorter than a parse needs (a file that shrank while
// read) or disagree: the caller throws everything away and compresses the file the ordinary
// way, which then meets the failure where the one-thread run does (the first failure in the
// file's order is the one reported).
#include "pipeline/split_encode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>

#include "codecs/block_encode.h"
#include "codecs/methods.h"
#include "format/crc16.h"
#include "stream/bitio.h"

namespace kiv {

namespace {

// One block's coding, apart from the member: its symbols (pieces of the segments' lists, in
// order) gathered and coded as the sequential coder does, its bits out.
struct BlockJob final : SplitTask {
    struct Piece {
        std::shared_ptr<const SegmentJob> segment;
        std::size_t from, to;  // symbols [from, to) of its list
        std::size_t matches;   // among those before from
    };

    // The buffer is taken here, on the thread that makes the job (a failure as the joining of
    // the blocks would meet it).
    BlockJob(unsigned dicbit_, std::uint16_t bufsiz) : dicbit(dicbit_) {
        brief = true;
        coder.notes = nullptr;  // counted, and said at the block's commit
        if (!coder.alloc_buf(bufsiz)) throw std::bad_alloc();
    }

    void run(SlideEncoder&) override {
        writer.init_memory(bytes);
        coder.encode_start(dicbit);
        for (const Piece& piece : pieces) {
            SymbolList::Cursor cursor(piece.segment->parse.symbols, piece.from, piece.matches);
            for (std::size_t i = piece.from; i < piece.to; ++i) {
                std::uint16_t c, p;
                cursor.next(c, p);
                coder.output(c, p);
            }
        }
        coder.end_block();
        clamps = coder.clamps();
        writer.flush();
        tail_count = writer.pending_count();
        tail = writer.pending_value();
        pieces = {};
    }

    unsigned dicbit;
    std::vector<Piece> pieces;
    std::vector<std::uint8_t> bytes;  // the whole bytes of the block's bits
    unsigned tail_count = 0;          // and the bits after them
    std::uint32_t tail = 0;
    unsigned clamps = 0;  // its trees whose lengths were clamped: "17" each, said at its commit
    BitWriter writer;
    BlockEncoder coder{writer};
};

// Recycled segment jobs: a job whose last user lets go of it comes back here (on whatever
// thread that happens), its buffers with it, so that slices and symbol lists are not mapped
// afresh for every segment.
class JobShelf {
public:
    std::shared_ptr<SegmentJob> take() {
        std::unique_ptr<SegmentJob> job;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                job = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!job) job = std::make_unique<SegmentJob>();
        job->reset();
        return std::shared_ptr<SegmentJob>(job.release(), [this](SegmentJob* j) { give(j); });
    }

private:
    void give(SegmentJob* j) {
        std::unique_ptr<SegmentJob> job(j);
        const std::shared_ptr<SegmentJob> again = std::move(job->redo);  // given back after it
        try {
            const std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(std::move(job));
        } catch (...) {
            // No room to keep it: it is freed.
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<SegmentJob>> free_;
};

class Splitter final {
public:
    Splitter(int fd, int method, SegmentRunner& runner, const SplitOptions& options,
             const std::atomic<bool>* abandon, ByteSink& notes)
        : fd_(fd), runner_(runner), options_(options), abandon_(abandon), notes_(notes) {
        const MethodRow& row = methods[static_cast<std::size_t>(method)];
        dicbit_ = static_cast<unsigned>(row.dicbit);
        d_ = std::int64_t{1} << dicbit_;
        maxmatch_ = row.encoder.maxmatch;
        seg_ = std::max<std::int64_t>(static_cast<std::int64_t>(options.segment) / d_, 2) * d_;
        // Parses that meet at all meet within a few hundred bytes of the boundary, as a rule; a
        // longer zone finds few more and costs its length on every segment.
        zone_ = d_ / 4;
        // Bytes behind the next segment's start that a parse of this one may read: its zone,
        // the match that may cross the zone's end, the fill of the slide inside it.
        need_ = zone_ + 2 * d_ + 2 * maxmatch_ + 16;
    }

    ~Splitter() {
        for (auto& t : tasks_) {
            runner_.wait(*t);
            if (t->redo) runner_.wait(*t->redo);
            runner_.release_segment();
        }
        for (auto& b : blocks_) runner_.wait(*b);
    }

    bool run(ByteSink& out, std::int64_t size, Indicator& progress, SplitResult& result);

private:
    bool crc_of_prefix(std::int64_t n, std::uint16_t& crc);
    void read_failed(std::int64_t at, int err) {
        read_failed_at_ = at;
        read_errno_ = err != 0 ? err : EIO;
    }
    bool make_task();
    bool more_to_make() const {
        if (tasks_.empty()) return true;
        const SegmentJob& newest = *tasks_.back();
        return newest.read_to <= size_ || newest.read_whole;  // a file that grew goes on
    }
    // Whether a finished job can be used; a failed read is noted (`note`: the jobs are looked at
    // in order, so that the failure is the first that a reading in order meets).
    bool usable(const SegmentJob& job, bool note = true) {
        if (note && job.read_failed_at >= 0) read_failed(job.read_failed_at, job.read_errno);
        return job.read_failed_at < 0 && !job.failed && !job.parse.overran;
    }
    bool done(SplitTask& task, bool block) {
        if (!block) return runner_.finished(task);
        runner_.wait(task);
        return true;
    }
    enum class Link { later, made, broken };
    Link link(std::size_t k, bool block);
    void link_ahead();
    bool feed(const std::shared_ptr<SegmentJob>& segment, std::size_t from, std::size_t to, std::int64_t lo,
              std::int64_t hi);
    std::size_t next_block_end(const SymbolList& list, std::size_t i, std::size_t mi, std::size_t to) const;
    void fill(std::int64_t n) { events_.push_back({Event::fill, n}); }
    std::int64_t fill_at_slide(const SegmentParse& p, std::int64_t s) const {
        // The slide at s reads [s + maxmatch, s + dicsiz + maxmatch), cut at the file's end.
        if (!p.to_eof) return d_;
        return std::clamp<std::int64_t>(p.offset + static_cast<std::int64_t>(p.size) - (s + maxmatch_), 0, d_);
    }
    void add_piece(const std::shared_ptr<SegmentJob>& segment, std::size_t from, std::size_t to,
                   std::size_t matches);
    void ship_block(bool last = false);
    void take_crc(const SegmentJob& job) {
        crc_ = crc16_combine(crc_, job.crc, static_cast<std::uint64_t>(job.crc_length));
        read_end_ += job.crc_length;
    }
    // Makes the segments that the file may hold in flight now (at most `most`).
    bool make_tasks(std::size_t most);
    // Applies the events in order while more than `keep` blocks are handed on (all: 0),
    // waiting for each block's bits, or (ready_only) up to the first block not coded yet.
    bool commit(std::size_t keep, bool ready_only = false);
    bool abandoned() const { return abandon_ && abandon_->load(std::memory_order_relaxed); }

public:
    std::int64_t read_failed_at_ = -1;  // a read of the file failed there (SplitResult)
    int read_errno_ = 0;

private:
    int fd_;
    SegmentRunner& runner_;
    const SplitOptions& options_;
    const std::atomic<bool>* abandon_;
    ByteSink& notes_;
    unsigned dicbit_ = 13;
    std::int64_t d_ = 0, maxmatch_ = 0, seg_ = 0, zone_ = 0, need_ = 0;
    std::int64_t size_ = 0;

    // Before every holder of a job, which give them back here.
    JobShelf shelf_;
    // The slices of the segments joined, for the next ones (a slice is done with once its
    // segment is joined, long before its symbols are coded).
    std::vector<PageVector<std::uint8_t>> slices_;

    // The segments' CRCs joined in order, and the bytes they cover.
    std::uint16_t crc_ = 0;
    std::int64_t read_end_ = 0;

    std::deque<std::shared_ptr<SegmentJob>> tasks_;
    std::int64_t next_start_ = 0;

    // The feeder: where the sequential coder's blocks end, and the block being gathered.
    std::uint16_t bufsiz_ = 0;
    BlockCut cut_{32768};
    std::unique_ptr<BlockJob> open_;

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

bool Splitter::crc_of_prefix(std::int64_t n, std::uint16_t& crc) {
    std::vector<std::uint8_t> chunk(std::size_t{64} << 10);
    crc = 0;
    for (std::int64_t at = 0; at < n;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(n - at, static_cast<std::int64_t>(chunk.size())));
        const ssize_t got = ::pread(fd_, chunk.data(), want, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) read_failed(at, errno);
        if (got <= 0) return false;
        crc = crc16_update(crc, chunk.data(), static_cast<std::size_t>(got));
        at += got;
    }
    return true;
}

bool Splitter::make_task() {
    const std::int64_t a = next_start_;
    const std::int64_t first = a > 0 ? a - d_ : 0;
    std::shared_ptr<SegmentJob> job = shelf_.take();
    if (!slices_.empty()) {
        job->bytes = std::move(slices_.back());
        slices_.pop_back();
    }
    const auto most = static_cast<std::size_t>(seg_ + need_ + d_);
    if (job->bytes.size() < most) job->bytes.resize(most);  // once per job: its pages as read
    job->fd = fd_;
    job->abandon = abandon_;
    job->read_to = a + seg_ + need_;
    job->crc_from = a;
    job->crc_to = a + seg_;
    SegmentParse& p = job->parse;
    p.bytes = job->bytes.data();
    p.offset = first;
    p.start = a;
    p.head_end = a > 0 ? a + zone_ : 0;
    p.stop = a + seg_ + zone_;
    p.tail_start = a + seg_;
    p.symbols.reserve(static_cast<std::size_t>(seg_ + zone_ + 2 * maxmatch_));
    next_start_ = a + seg_;
    tasks_.push_back(std::move(job));
    runner_.post(*tasks_.back());
    return true;
}

void Splitter::add_piece(const std::shared_ptr<SegmentJob>& segment, std::size_t from, std::size_t to,
                         std::size_t matches) {
    if (to > from) open_->pieces.push_back({segment, from, to, matches});
}

// The block gathered so far goes to a worker; the next one starts empty.
void Splitter::ship_block(bool last) {
    blocks_.push_back(std::move(open_));
    runner_.post(*blocks_.back());
    events_.push_back({Event::block, 0});
    if (!last) open_ = std::make_unique<BlockJob>(dicbit_, bufsiz_);
    cut_.next_block();
    // Blocks coded already go out at once: each one held waiting costs its bits' memory.
    commit(0, true);
    if (blocks_.size() > block_limit_) commit(block_limit_);
}

bool Splitter::make_tasks(std::size_t most) {
    while (more_to_make() && tasks_.size() < most && runner_.hold_segment(tasks_.size() < 2)) {
        if (!make_task()) {
            runner_.release_segment();
            return false;
        }
    }
    return true;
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
            if (b.failed) throw std::bad_alloc();  // given up in split_encode
            // Where the one-thread coder, building this block's trees, says it.
            for (unsigned k = 0; k < b.clamps; ++k) notes_.put(text_bytes("17"));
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

// Decides how segment k of tasks_ follows on from the one before (decided already): where their
// parses agree, or else the parse again from the exact state, handed over at once.  Without
// `block`, only from what has finished (later: not yet).
Splitter::Link Splitter::link(std::size_t k, bool block) {
    SegmentJob& next = *tasks_[k];
    if (next.linked) return Link::made;
    SegmentJob& before = *tasks_[k - 1];
    if (!done(before, block)) return Link::later;
    SegmentJob* prev = &before;  // the parse whose tail leads into next
    if (before.redo) {
        if (!done(*before.redo, block)) return Link::later;
        if (!usable(*before.redo, block)) return Link::broken;
        if (!before.redo->parse.met) prev = before.redo.get();
    }
    if (!done(next, block)) return Link::later;
    if (!usable(before, block) || before.parse.to_eof || !prev->parse.crossed_tail || !usable(next, block))
        return Link::broken;
    // Both slices hold the bytes they share: else the file changed between the reads, and the
    // ordinary way reads it once.
    const SegmentParse& p = before.parse;
    const SegmentParse& q = next.parse;
    const std::int64_t shared = p.offset + static_cast<std::int64_t>(p.size) - q.offset;
    if (shared < 0 || static_cast<std::int64_t>(q.size) < shared ||
        std::memcmp(p.bytes + (q.offset - p.offset), q.bytes, static_cast<std::size_t>(shared)) != 0)
        return Link::broken;
    next.join = options_.never_agree ? Agreement{} : find_agreement(prev->parse.tail, q.head);
    if (!next.join.found) {
        std::shared_ptr<SegmentJob> again = shelf_.take();
        SegmentParse& r = again->parse;
        r.bytes = q.bytes;
        r.size = q.size;
        r.offset = q.offset;
        r.to_eof = q.to_eof;
        r.start = q.start;
        r.state = prev->parse.at_tail;
        r.stop = q.stop;
        r.tail_start = q.tail_start;
        r.meet = options_.never_meet ? nullptr : &q.slides;
        again->brief = true;  // it meets the first parse within a few windows, as a rule
        runner_.post(*again);
        next.redo = std::move(again);
    }
    next.linked = true;
    return Link::made;
}

// Links what has finished already, so that a parse again starts as soon as it can.
void Splitter::link_ahead() {
    for (std::size_t k = 1; k < tasks_.size(); ++k)
        if (link(k, false) != Link::made) break;
}

// The first symbol start j >= i of a group where the open block's buffer is full (the block
// ends before j), or `to` when none is before it.  mi: the matches before i.  The fill before
// a group start j is that at i, plus a byte per literal and three per match of [i, j), plus a
// flag byte per group started there; it grows with j, so it is searched by halves.
std::size_t Splitter::next_block_end(const SymbolList& list, std::size_t i, std::size_t mi, std::size_t to) const {
    const std::size_t j0 = i + (8 - cut_.symbols % 8) % 8;  // the first group start
    if (j0 >= to) return to;
    const auto full = [&](std::size_t t) {
        const std::size_t j = j0 + 8 * t;
        return cut_.fill + (j - i) + 2 * (list.matches_before(j) - mi) + t >= cut_.limit;
    };
    std::size_t lo = 0, hi = (to - 1 - j0) / 8;
    if (!full(hi)) return to;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (full(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return j0 + 8 * lo;
}

// Feeds symbols [from, to) of the segment's list, with the slides it saw at positions in
// (lo, hi]; false once the output has reached its limit.  The blocks end where the fill of
// the buffer says (next_block_end); a slide's read goes in before the output of the symbol
// whose step it fell in (in its search), or after it (inside its match's inserts), and so
// before or after that symbol's block and check.
bool Splitter::feed(const std::shared_ptr<SegmentJob>& segment, std::size_t from, std::size_t to, std::int64_t lo,
                    std::int64_t hi) {
    const SegmentParse& p = segment->parse;
    const SymbolList& list = p.symbols;
    const std::vector<SlidePoint>& slides = p.slides;
    std::size_t k = static_cast<std::size_t>(
        std::partition_point(slides.begin(), slides.end(), [&](const SlidePoint& s) { return s.at <= lo; }) -
        slides.begin());
    // A slide's place: 2j in the step of symbol j, 2j + 1 inside the match of symbol j; the
    // block ending before symbol j goes between them, its check after both.
    const auto fills_before = [&](std::uint64_t place) {
        for (; k < slides.size() && slides[k].at <= hi &&
               2 * std::uint64_t{slides[k].symbols} - (slides[k].in_match ? 1 : 0) < place;
             ++k)
            fill(fill_at_slide(p, slides[k].at));
    };
    std::size_t i = from, mi = list.matches_before(from);
    std::size_t piece = i, piece_m = mi;  // where the open block's piece of this list starts
    for (;;) {
        const std::size_t g = next_block_end(list, i, mi, to);
        if (g == to) break;
        fills_before(2 * std::uint64_t{g} + 1);
        add_piece(segment, piece, g, piece_m);
        ship_block();
        piece = i = g;
        piece_m = mi = list.matches_before(g);
        fills_before(2 * std::uint64_t{g} + 2);
        events_.push_back({Event::check, 0});
        if (stopped_) return false;
    }
    const std::size_t mt = list.matches_before(to);
    const std::size_t j0 = i + (8 - cut_.symbols % 8) % 8;
    cut_.fill += static_cast<unsigned>((to - i) + 2 * (mt - mi) + (j0 < to ? (to - 1 - j0) / 8 + 1 : 0));
    cut_.symbols += static_cast<unsigned>(to - i);
    fills_before(2 * std::uint64_t{to} + 1);
    add_piece(segment, piece, to, piece_m);
    return true;
}

bool Splitter::run(ByteSink& out, std::int64_t size, Indicator& progress, SplitResult& result) {
    // The blocks are those of the sequential coder's buffer, whose size is what its allocation
    // gives; the writer gets their bits in order from the committer.
    const unsigned block_size = runner_.block_size();
    if (block_size == 0 || block_size > 0xFFFF) return false;
    bufsiz_ = static_cast<std::uint16_t>(block_size);
    cut_ = BlockCut(bufsiz_);
    open_ = std::make_unique<BlockJob>(dicbit_, bufsiz_);
    BitWriter writer;
    writer_ = &writer;
    progress_ = &progress;

    const std::size_t in_flight = segments_in_flight(runner_.parallelism());
    block_limit_ = 2 * std::size_t{runner_.parallelism()};
    size_ = size;
    if (!make_tasks(in_flight)) return false;

    const std::uint32_t ceiling = size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
    writer.init_putbits(&out, ceiling);

    // The list being fed (the front segment's parse, or its parse again), from symbol `from`,
    // with its slides past `lo`.
    std::shared_ptr<SegmentJob> list = tasks_.front();
    std::size_t from = 0;
    std::int64_t lo = -1;
    for (bool first = true;; first = false) {
        SegmentJob& cur = *tasks_.front();
        runner_.wait(cur);
        if (!usable(cur) || abandoned()) return false;
        if (first) fill(std::min<std::int64_t>(cur.parse.offset + static_cast<std::int64_t>(cur.parse.size), d_ + maxmatch_));
        if (cur.parse.to_eof) {
            feed(list, from, list->parse.symbols.size(), lo, SegmentParse::NO_END);
            take_crc(cur);
            break;
        }
        cur.read_whole = true;
        if (tasks_.size() < 2 && !make_tasks(2)) return false;
        link_ahead();
        if (link(1, true) != Link::made) return false;
        SegmentJob& next = *tasks_[1];
        std::shared_ptr<SegmentJob> next_list = tasks_[1];
        if (!next.redo) {
            if (!feed(list, from, next.join.before, lo, next.join.at)) break;
            from = next.join.after;
            lo = next.join.at;
        } else {
            // From the boundary on, the parse again from the exact state, up to where it met
            // the first parse, if it did.
            const SegmentParse& p = list->parse;
            if (!feed(list, from, p.symbols_at_tail, lo, p.tail_start)) break;
            SegmentJob& again = *next.redo;
            runner_.wait(again);
            if (!usable(again)) return false;
            from = 0;
            lo = next.parse.start;
            next_list = next.redo;
            if (again.parse.met) {
                const SlidePoint& met = again.parse.slides[again.parse.met_slide];
                if (!feed(next.redo, 0, met.top_symbol, lo, met.top)) break;
                from = next.parse.slides[again.parse.met_slide].top_symbol;
                lo = met.top;
                next_list = tasks_[1];
            }
        }
        take_crc(cur);
        slices_.push_back(std::move(cur.bytes));  // for a later segment; its blocks may still read its symbols
        tasks_.pop_front();
        runner_.release_segment();
        list = std::move(next_list);
        if (!make_tasks(in_flight)) return false;
    }
    if (!stopped_) ship_block(true);  // encode_end's block
    if (commit(0) && !writer.unpackable) writer.putbits(7, 0);  // encode_end's end mark
    writer.flush();

    const std::int64_t read = read_end_;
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

void SegmentJob::reset() {
    fd = -1;
    read_to = crc_from = crc_to = crc_length = 0;
    abandon = nullptr;
    crc = 0;
    read_failed_at = -1;
    read_errno = 0;
    linked = read_whole = false;
    join = {};
    redo.reset();
    brief = failed = false;
    SegmentParse& p = parse;
    p.bytes = nullptr;
    p.size = 0;
    p.offset = p.start = p.head_end = 0;
    p.to_eof = false;
    p.state = {};
    p.stop = p.tail_start = SegmentParse::NO_END;
    p.meet = nullptr;
}

// On a worker: the slice read by positioned reads (no file position is shared), its own bytes
// CRC'd, then parsed.  A read that fails leaves the reason for the joining thread.
void SegmentJob::run(SlideEncoder& encoder) {
    if (fd >= 0) {
        const std::int64_t want = read_to - parse.offset;
        std::int64_t got = 0;
        while (got < want) {
            if (abandon && abandon->load(std::memory_order_relaxed)) {
                parse.overran = true;
                return;
            }
            const ssize_t n = ::pread(fd, bytes.data() + got, static_cast<std::size_t>(want - got), parse.offset + got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                read_failed_at = parse.offset + got;
                read_errno = errno != 0 ? errno : EIO;
                return;
            }
            if (n == 0) break;
            got += n;
        }
        parse.size = static_cast<std::size_t>(got);
        const std::int64_t end = parse.offset + got;
        if (got < want) {  // the file ends inside: the parse runs to its end
            parse.to_eof = true;
            parse.stop = parse.tail_start = SegmentParse::NO_END;
            crc_to = end;
        }
        crc_to = std::min(crc_to, end);
        crc_length = std::max<std::int64_t>(crc_to - crc_from, 0);
        if (crc_length > 0)
            crc = crc16_update(0, bytes.data() + (crc_from - parse.offset), static_cast<std::size_t>(crc_length));
    }
    encoder.parse_segment(parse);
}

unsigned SegmentRunner::block_size() {
    BitWriter unused;
    std::unique_ptr<EncoderSet> probe = make_block_encoder(unused);
    return probe ? static_cast<BlockEncoder&>(*probe).bufsiz : 0;
}

bool split_encode(int fd, ByteSink& out, std::int64_t size, int method, const char* name, Indicator& progress,
                  SegmentRunner& runner, const SplitOptions& options, SplitResult& result,
                  const std::atomic<bool>* abandon, ByteSink& notes) {
    const MethodRow& row = methods[static_cast<std::size_t>(method)];
    progress.start_indicator(name, size, "Freezing", std::int64_t{1} << row.dicbit);
    try {
        Splitter splitter(fd, method, runner, options, abandon, notes);
        const bool done = splitter.run(out, size, progress, result);
        result.read_failed_at = splitter.read_failed_at_;
        result.read_errno = splitter.read_errno_;
        if (!done) return false;
    } catch (const std::bad_alloc&) {
        return false;  // the ordinary way needs no more than its encoder's memory
    }
    std::memcpy(result.method_tag, methods[static_cast<std::size_t>(method)].tag, 5);
    const int percent = result.original > 0 ? static_cast<int>(result.packed * 100 / result.original) : 100;
    progress.finish_indicator2(name, "Frozen", percent);
    return true;
}

}  // namespace kiv

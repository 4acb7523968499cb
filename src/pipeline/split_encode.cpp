// One large file compressed on several threads, with the bytes of the one-thread run.
//
// The file is cut at slides of the match finder into segments of `segment` bytes (whole
// windows).  Each segment is parsed on its own (codecs/slide_split: the argument why the joined
// symbols are the sequential ones is there); the parse of segment k runs on past its end
// through a zone of a window and a half, long enough to pass the next slide, where too_flag is
// clear on both sides and the two parses meet again in practice.  This thread reads the file
// in order, once, straight into each segment's slice (the window before it, the segment, the
// zone and the look-ahead behind it; a slice takes its overlap with the one before from that
// one), and walks the joined symbols in order, looking only at their kinds and lengths: that
// gives where each block of the one block coder ends (BlockCut: the buffer's fill depends on
// nothing else) and where each slide falls.  Each block's symbols, pieces of one or more
// segments' lists, are then gathered into a buffer and counted by a worker, exactly as that
// coder's output() does, and coded into bits of the block's own, which are committed to the
// member's writer in order.
//
// The same bytes and the same line.  The sequential encoder reads its input in fills: the
// first dicsiz + maxmatch bytes before any symbol, then dicsiz bytes at each slide, that is
// when its position reaches a multiple s of dicsiz: inside the step that emits the symbol at
// s - 1 (before it is emitted) or inside the match that covers s - 1 (after it is emitted).
// Each fill moves the progress line.  The feeder notes the fills at those same symbols, and
// each block at the symbol whose output sends it (the first of the next group that finds the
// buffer full, or the member's end); the committer applies these in order: a fill moves the
// line, a block puts its bits.  A block's buffer and counts are those of the sequential coder:
// the same symbols gathered from an empty buffer by the same output() (the sequential coder's
// buffer starts empty at each block too, and a block starts at a group's start).  Its bits
// depend on its buffer and counts alone (the codes are built afresh per block), so putting
// them at the writer's bit offset gives the bytes the
// sequential coder writes, with the writer's own flushes at the same bytes, between the same
// characters of the line.  When the output reaches the file's size, the sequential run stops
// after the step whose symbol sent that block (its match's inserts may still slide and read):
// the committer stops at the note after that symbol's fills and drops what the feeder did
// beyond, which nobody has seen.  The CRC is taken as the file is read: it only counts when
// compression paid, and then every byte was read by both.
//
// Memory: at most parallelism + 1 segments are in flight, each holding its slice and its
// symbols (about a byte per symbol), and at most 2 * parallelism + 1 blocks, each with its
// buffer; a segment already joined keeps its symbols (not its slice) until its last block is
// coded.
// Reading fails, or the slices turn out shorter than a parse needs (a file that shrank while
// read): the caller throws everything away and compresses the file the ordinary way, which
// then meets the failure where the one-thread run does.
#include "pipeline/split_encode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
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

// For each eight bits: its bits spread to bytes (bit j to byte j), and how many are set.
struct ByteMasks {
    std::array<std::uint64_t, 256> mask{};
    std::array<std::uint8_t, 256> count{};
};
constexpr ByteMasks byte_masks = [] {
    ByteMasks m;
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned j = 0; j < 8; ++j)
            if ((b >> j) & 1) {
                m.mask[b] |= std::uint64_t{0xFF} << (8 * j);
                ++m.count[b];
            }
    return m;
}();

// The sum of the bytes p[j] (j < 8) whose bit j is set in bits.
unsigned masked_sum8(const std::uint8_t* p, unsigned bits) {
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        for (unsigned j = 0; j < 8; ++j) v |= std::uint64_t{p[j]} << (8 * j);
    }
    v &= byte_masks.mask[bits];
    const std::uint64_t pairs = (v & 0x00FF00FF00FF00FFu) + ((v >> 8) & 0x00FF00FF00FF00FFu);
    return static_cast<unsigned>((pairs * 0x0001000100010001u) >> 48);
}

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
        zone_ = d_ + d_ / 2;
        // Bytes behind the next segment's start that a parse of this one may read: its zone,
        // the match that may cross the zone's end, the fill of the slide inside it.
        need_ = zone_ + 2 * d_ + 2 * maxmatch_ + 16;
    }

    ~Splitter() {
        for (auto& t : tasks_) {
            runner_.wait(*t);
            runner_.release_segment();
        }
        for (auto& b : blocks_) runner_.wait(*b);
    }

    bool run(ByteSink& out, std::int64_t size, Indicator& progress, SplitResult& result);

private:
    bool read_into(std::uint8_t* to, std::size_t want, std::size_t& got);
    bool crc_of_prefix(std::int64_t n, std::uint16_t& crc);
    void read_failed(std::int64_t at, int err) {
        read_failed_at_ = at;
        read_errno_ = err != 0 ? err : EIO;
    }
    bool make_task();
    bool feed(const std::shared_ptr<SegmentJob>& segment, std::size_t from, std::size_t to);
    void fill_at_slide();
    void fill(std::int64_t n) { events_.push_back({Event::fill, n}); }
    void add_piece(const std::shared_ptr<SegmentJob>& segment, std::size_t from, std::size_t to,
                   std::size_t matches);
    void ship_block(bool last = false);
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

    // The file is read once, in order, straight into the slices.
    std::int64_t read_end_ = 0;  // bytes read
    bool eof_ = false;
    std::shared_ptr<SegmentJob> newest_;  // the slice made last, which the next one overlaps
    std::uint16_t crc_ = 0;

    std::deque<std::shared_ptr<SegmentJob>> tasks_;
    std::int64_t next_start_ = 0;
    bool last_made_ = false;

    // The feeder: where the sequential coder's blocks end, and the block being gathered.
    std::uint16_t bufsiz_ = 0;
    BlockCut cut_{32768};
    std::unique_ptr<BlockJob> open_;
    std::int64_t at_ = 0;          // where the next symbol starts
    std::int64_t next_slide_ = 0;  // the next slide not yet replayed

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

bool Splitter::read_into(std::uint8_t* to, std::size_t want, std::size_t& got) {
    got = 0;
    while (!eof_ && got < want) {
        if (abandoned()) return false;
        const ssize_t n = ::read(fd_, to + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_failed(read_end_, errno);
            return false;
        }
        crc_ = crc16_update(crc_, to + got, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
        read_end_ += n;
        if (n == 0) eof_ = true;
    }
    return true;
}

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
    const std::int64_t want = a + seg_ + need_;
    auto job = std::make_shared<SegmentJob>();
    job->bytes = PageVector<std::uint8_t>(static_cast<std::size_t>(want - first));
    // The slice: what the newest slice holds of it (they overlap by a window and need_), then
    // the file's next bytes.
    std::size_t have = 0;
    if (newest_) {
        const SegmentParse& q = newest_->parse;
        have = static_cast<std::size_t>(q.offset + static_cast<std::int64_t>(q.size) - first);
        std::memcpy(job->bytes.data(), newest_->bytes.data() + (first - q.offset), have);
    }
    std::size_t got = 0;
    if (!read_into(job->bytes.data() + have, static_cast<std::size_t>(want - first) - have, got)) return false;
    const std::int64_t end = first + static_cast<std::int64_t>(have + got);
    const bool last = end < want;  // the file ends inside
    SegmentParse& p = job->parse;
    p.bytes = job->bytes.data();
    p.size = static_cast<std::size_t>(end - first);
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
    newest_ = job;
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
    while (!last_made_ && tasks_.size() < most && runner_.hold_segment(tasks_.size() < 2)) {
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

void Splitter::fill_at_slide() {
    // The slide at s reads [s + maxmatch, s + dicsiz + maxmatch), cut at the file's end.
    fill(std::clamp<std::int64_t>(read_end_ - (next_slide_ + maxmatch_), 0, d_));
    next_slide_ += d_;
}

// Feeds symbols [from, to) of the segment's list; false once the output has reached its limit.
// Per symbol only its kind and length count here (the block's worker gathers the symbols): a
// group of eight that starts no block's end check and meets no slide is taken at once.
bool Splitter::feed(const std::shared_ptr<SegmentJob>& segment, std::size_t from, std::size_t to) {
    const SymbolList& list = segment->parse.symbols;
    const std::uint8_t* low = list.lows();
    std::size_t m = list.matches_before(from);
    std::size_t piece = from, piece_m = m;  // where the open block's piece of this list starts
    std::size_t i = from;
    // The open block ends before symbol i; the next one's piece starts there.
    const auto end_block_here = [&] {
        add_piece(segment, piece, i, piece_m);
        ship_block();
        piece = i;
        piece_m = m;
    };
    for (; i < to;) {
        const bool group_start = cut_.symbols % 8 == 0;
        if (group_start && to - i >= 8) {
            const unsigned bits = list.match_bits8(i);
            const unsigned matches = byte_masks.count[bits];
            // A match of length low + 3 takes low + 2 positions more than a literal.
            const std::int64_t span = 8 + 2 * matches + masked_sum8(low + i, bits);
            if (next_slide_ > at_ + span) {
                const bool ends = cut_.full();
                if (ends) end_block_here();
                cut_.add_group(matches);
                at_ += span;
                i += 8;
                m += matches;
                if (ends) {
                    events_.push_back({Event::check, 0});
                    if (stopped_) return false;
                }
                continue;
            }
        }
        const bool match = list.is_match(i);
        const std::int64_t len = match ? low[i] + 3 : 1;
        if (next_slide_ == at_ + 1) fill_at_slide();  // in the step, before the symbol goes out
        const bool ends = group_start && cut_.full();
        if (ends) end_block_here();
        cut_.add(match);
        while (next_slide_ >= at_ + 2 && next_slide_ <= at_ + len) fill_at_slide();  // in the match
        at_ += len;
        m += match;
        ++i;
        if (ends) {
            events_.push_back({Event::check, 0});
            if (stopped_) return false;
        }
    }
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

    const std::size_t in_flight = runner_.parallelism() + 1;
    block_limit_ = 2 * std::size_t{runner_.parallelism()};
    if (!make_tasks(in_flight)) return false;

    const std::uint32_t ceiling = size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
    writer.init_putbits(&out, ceiling);
    // The file's end is known once its last segment is made; before that, far enough ahead.
    fill(std::min<std::int64_t>(read_end_, d_ + maxmatch_));
    next_slide_ = d_;

    std::size_t from = 0;
    for (;;) {
        SegmentJob& cur = *tasks_.front();
        runner_.wait(cur);
        if (cur.parse.overran || cur.failed || abandoned()) return false;
        if (cur.parse.stop == SegmentParse::NO_END) {
            feed(tasks_.front(), from, cur.parse.symbols.size());
            break;
        }
        if (tasks_.size() < 2 && !make_tasks(2)) return false;
        SegmentJob& next = *tasks_[1];
        runner_.wait(next);
        if (next.parse.overran || next.failed || !cur.parse.crossed_tail) return false;
        Agreement join = options_.never_agree ? Agreement{} : find_agreement(cur.parse.tail, next.parse.head);
        if (!join.found) {
            // Parsed again from the state the sequential run has at the boundary.
            next.parse.state = cur.parse.at_tail;
            next.parse.head_end = 0;
            runner_.run_here(next);
            if (next.parse.overran) return false;
            join = Agreement{true, cur.parse.symbols_at_tail, 0};
        }
        if (!feed(tasks_.front(), from, join.before)) break;
        from = join.after;
        if (tasks_.front() != newest_) cur.bytes = PageVector<std::uint8_t>();  // its blocks may still read its symbols
        tasks_.pop_front();
        runner_.release_segment();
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

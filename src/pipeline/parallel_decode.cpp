// ParallelDecoder: one member of "-kv5-" or "-kv6-" on several threads.
//
// Stretches.  The packed data are cut into stretches of equal size.  The calling thread decodes
// the first itself; a worker takes each of the others, finds the first bit of its stretch
// where a block header passes the cheap checks (find_block_start), and decodes from there
// until the first block end at or past its stretch's end.  A find is kept once its block has
// been decoded and the header after it passes too; otherwise the search goes on after it.
//
// Unknown history.  A worker does not know the window that its first block's matches reach
// into.  It decodes 16-bit entries into a sliding window: a byte, or 256 + i for byte i of the
// unknown window (matches copy entries, so a byte copied from a copied unknown byte stays
// marked).  Once a whole window of entries without a mark has been produced, nothing later
// can reach a mark, and the rest is decoded into bytes as the one-thread decoder does
// (decode_member), whose CRC the worker computes; nothing but that CRC and the last window is
// kept (the member is tested, not written).  The marked entries themselves are not kept: they can
// be dense (periodic data, runs) and long.  Once the window before the stretch is known, that
// part is decoded again, with the window, on a worker: it is known as soon as the stretch
// before has been decoded, so these second decodes run side by side as well.
//
// Joining.  The calling thread keeps the bit where the decode so far stands, always a block
// end.  A stretch whose found start is that bit is taken: its marks resolved from the last
// window, its CRC combined, its bytes counted, and the bit moves to the stretch's end; it is
// the first block end at or past the next stretch's start, which is where the next worker's
// search began.  A stretch whose start is not that bit (a false find, or none) is decoded by
// the calling thread from the bit, with the window known, to the same end: a false start only
// costs time.  The member's last bytes are the one-thread decoder's too: its output stops at
// the first code that reaches the original size, wherever that lies.
//
// Damage.  Blocks whose tables are not complete codes may depend on tables of blocks before
// them, which a stretch decoded apart does not have.  No stretch decodes past such a header;
// when the join reaches one, the member is decoded again from its start on this thread, so
// that what it reports is the one-thread decoder's.  So does a failed read, and a stretch that
// stopped where no window is known.
#include "pipeline/parallel_decode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <unistd.h>

#include "codecs/block_decode.h"
#include "codecs/block_search.h"
#include "codecs/methods.h"
#include "codecs/maketbl.h"
#include "format/crc16.h"
#include "pipeline/work_pool.h"
#include "stream/bitio.h"

namespace kiv {

namespace {

constexpr std::uint64_t NONE = ~std::uint64_t{0};
constexpr std::uint32_t MAX_WINDOW = 1u << 15;
// Found starts tried per stretch, each at most one block's decode: a bounded amount of work on
// data full of false ones (the stretch is then decoded in the join).
constexpr int MAX_TRIES = 16;
// Bytes of a stretch read at a time by the search (and past them, for the header read there).
constexpr std::size_t SEARCH_BYTES = 64 << 10;
constexpr std::size_t HEADER_BYTES = 4 << 10;
// Members from this many packed bytes on: below, starting the threads and the stretches' extra
// work cost more than they give (3.3 MB of text took longer on 15 threads than on one, 6.9 MB
// took 0.6 of one thread's time).
constexpr std::int64_t PARALLEL_FROM = 5 << 20;
constexpr std::uint64_t MIN_STRETCH = 128 << 10;
// Bits a symbol takes at most: a literal/length code, a position code and its low bits.
constexpr unsigned SYMBOL_BITS = 16 + 16 + (NPMAX - 2);

struct ReadFailed {};

// The member's packed bytes from `first` on: zeros past the packed size (the bit reader's
// bits past the compressed size), 0xFF past the end of the file.  A failed read throws.
class MemberBytes final : public ByteSource {
public:
    MemberBytes(int fd, off_t data_at, std::uint64_t packed, std::uint64_t first)
        : ByteSource(nullptr, ""), fd_(fd), data_at_(data_at), packed_(packed), at_(first) {}

private:
    std::size_t pull(std::span<std::uint8_t> into) override {
        std::size_t got = 0;
        while (got < into.size() && at_ < packed_ && !eof_) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - got, packed_ - at_));
            const ssize_t n = ::pread(fd_, into.data() + got, want, data_at_ + static_cast<off_t>(at_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ReadFailed{};
            if (n == 0) {
                eof_ = true;
                break;
            }
            got += static_cast<std::size_t>(n);
            at_ += static_cast<std::uint64_t>(n);
        }
        for (; got < into.size(); ++got, ++at_) into[got] = at_ < packed_ ? 0xFF : 0;
        return got;
    }

    int fd_;
    off_t data_at_;
    std::uint64_t packed_;
    std::uint64_t at_;
    bool eof_ = false;
};

// A place where a block ends (or the stretch starts): its bit, the entries produced before it,
// and the CRC of the bytes decoded as bytes before it.
struct Boundary {
    std::uint64_t bit;
    std::uint64_t count;
    std::uint16_t plain_crc;
};

}  // namespace

// The member being decoded and what all stretches share.
struct StretchPlan {
    int fd = -1;
    off_t data_at = 0;
    std::uint64_t packed = 0;
    std::uint64_t original = 0;
    std::uint64_t stretch = 0;  // packed bytes of a stretch
    std::uint64_t count = 0;    // stretches
    int method = 0;
    std::uint32_t dicbit = 0;
    std::uint32_t dicsiz = 0;
    PositionCode code{};
    std::uint64_t output_cap = 0;  // bytes a stretch decodes at most

    std::uint64_t first = 0;  // packed bytes of stretch 0, the calling thread's

    std::uint64_t begin_bit(std::uint64_t k) const { return k == 0 ? 0 : (first + (k - 1) * stretch) * 8; }
    // Where stretch k's decode stops: the first block end at or past this bit.
    std::uint64_t end_bit(std::uint64_t k) const { return k + 1 >= count ? packed * 8 : begin_bit(k + 1); }
};

// What a stretch's decode left: where it started (NONE: no start found), its block ends, how
// many entries came out marked, and its bytes (or their CRC and last window).
struct StretchOutput {
    enum class End { target, limit, irregular, failed };
    std::uint64_t start = NONE;
    End end = End::failed;
    std::vector<Boundary> bounds;
    std::vector<std::uint16_t> marked;  // the sliding window of marked entries
    std::uint64_t marked_count = 0;     // entries before the bytes
    std::uint64_t byte_count = 0;       // bytes decoded as bytes
    std::uint16_t crc = 0;              // their CRC
    // The window where the decode stopped: bytes (the window before the bytes counted in), or,
    // when it stopped among marked entries, those entries (tail_marked).
    std::uint8_t tail[MAX_WINDOW];
    std::size_t tail_len = 0;
    std::vector<std::uint16_t> tail_marked;
};

namespace {

// The decoding machinery of one stretch at a time (a worker's, or the calling thread's).
class StretchDecoder {
public:
    StretchDecoder() : reader_(std::make_unique<BitReader>()), coder_(*reader_) {}

    // Decodes from `start` (a block start) until the first block end at or past `target`.
    // history: the window before start (none: unknown, the output begins marked).  sink: where
    // the bytes go (none: only their CRC is kept in out).  candidate: the start is a find, to be
    // confirmed (false when it is not: out is then not to be used).
    bool decode(const StretchPlan& plan, std::uint64_t start, std::uint64_t target, const std::uint8_t* history,
                ByteSink* sink, std::uint64_t cap, bool candidate, StretchOutput& out);

private:
    std::uint64_t bit() const {
        return first_byte_ * 8 + (std::uint64_t{0xFFFFFFFFu} - reader_->compsize()) * 8 - reader_->bits_held();
    }
    bool next_header_passes(const StretchPlan& plan, std::uint64_t at);

    std::unique_ptr<BitReader> reader_;
    BlockDecoder coder_;
    std::unique_ptr<std::uint8_t[]> window_ = std::make_unique<std::uint8_t[]>(WINDOW_BYTES);
    std::vector<std::uint8_t> header_;
    std::uint64_t first_byte_ = 0;

public:
    static constexpr std::size_t WINDOW_BYTES = 3 * std::size_t{MAX_WINDOW} + SlideDecoder::COPY_SLACK;
};

bool StretchDecoder::next_header_passes(const StretchPlan& plan, std::uint64_t at) {
    header_.resize(HEADER_BYTES);
    MemberBytes bytes(plan.fd, plan.data_at, plan.packed, at / 8);
    bytes.read({header_.data(), header_.size()});
    return check_block_header(header_.data(), header_.size(), at % 8, plan.code) != HeaderCheck::fails;
}

bool StretchDecoder::decode(const StretchPlan& plan, std::uint64_t start, std::uint64_t target,
                            const std::uint8_t* history, ByteSink* sink, std::uint64_t cap, bool candidate,
                            StretchOutput& out) {
    using End = StretchOutput::End;
    const std::uint32_t dicsiz = plan.dicsiz;
    out.start = start;
    out.bounds.clear();
    out.marked_count = 0;
    out.byte_count = 0;
    out.crc = 0;
    out.tail_len = 0;
    out.tail_marked.clear();

    first_byte_ = start / 8;
    MemberBytes source(plan.fd, plan.data_at, plan.packed, first_byte_);
    CodingInterface job = decoding_job(&source, nullptr, 0, 0xFFFFFFFFLL, plan.method);
    CrcIo io(TextOptions{}, sink == nullptr, nullptr);
    job.out = sink;
    SlideDecoder slide(job, io, window_.get(), WINDOW_BYTES, *reader_);
    coder_.decode_start(slide);  // a member's start: no tables, the reader at first_byte_
    reader_->fillbuf(static_cast<unsigned>(start % 8));
    coder_.halt_on_irregular = true;

    std::uint64_t blocks = 0;
    out.bounds.push_back({start, 0, 0});
    // A found start is confirmed by its first block and the header after it.
    const auto confirmed = [&](std::uint64_t at) { return !candidate || blocks != 1 || next_header_passes(plan, at); };

    std::uint64_t n = 0;  // marked entries
    if (!history) {
        // [dicsiz entries before][SPAN entries][a match's overrun]; the last dicsiz entries move
        // to the front when the span is full.
        const std::size_t span = 4 * std::size_t{dicsiz};
        out.marked.resize(dicsiz + span + SlideDecoder::MAX_MATCH);
        std::uint16_t* const base = out.marked.data();
        for (std::uint32_t i = 0; i < dicsiz; ++i) base[i] = static_cast<std::uint16_t>(256 + i);
        std::uint16_t* const entries = base + dicsiz;
        std::size_t r = 0;  // entries in the span
        const std::uint32_t mask = dicsiz - 1;
        std::uint64_t clean_from = 0;  // entries from here on hold no mark
        const unsigned offset = length_offset(plan.method);
        bool unmarked = false;
        const unsigned n_pos = static_cast<unsigned>(coder_.np);
        const auto stop = [&](End end) {
            out.end = end;
            out.marked_count = n;
            out.tail_marked.assign(base + r, entries + r);
            return true;
        };
        // A match of `length` entries from `distance` back; a mark among them moves clean_from.
        const auto copy = [&](unsigned length, std::uint32_t distance) {
            std::uint16_t* dst = entries + r;
            const std::uint16_t* src = dst - distance;
            unsigned high = 0;
            for (unsigned i = 0; i < length; ++i) {
                const std::uint16_t v = src[i];
                dst[i] = v;
                high |= v;
            }
            if (high >= 256) {
                unsigned i = length;
                while (dst[--i] < 256) {
                }
                clean_from = n + i + 1;
            }
            r += length;
            n += length;
        };
        for (;;) {
            if (coder_.blocksize == 0) {
                // At a block end (or the start): the next symbol reads a header.
                if (blocks > 0) {
                    if (!confirmed(bit())) return false;
                    if (bit() >= target) return stop(End::target);
                }
                if (n >= cap) return stop(End::limit);
                if (r >= span) {
                    std::memmove(base, base + r, dicsiz * sizeof *base);
                    r = 0;
                }
                const unsigned c = coder_.decode_c();
                if (coder_.irregular) {
                    if (candidate && blocks <= 1) return false;
                    return stop(End::irregular);
                }
                if (c < 256) {
                    entries[r++] = static_cast<std::uint16_t>(c);
                    ++n;
                } else {
                    copy(c - offset, (coder_.decode_p() & mask) + 1u);
                }
            } else {
                // The rest of the block, as decode_member takes it, into entries.
                BitReader::Cursor cur = reader_->begin_fast();
                std::uint32_t left = coder_.blocksize;
                const std::uint64_t until = std::min<std::uint64_t>(cap, n + (span - r));
                while (left && n < until) {
                    if (cur.avail < SYMBOL_BITS) {
                        if (cur.end - cur.next >= 8) {
                            BitReader::refill_fast(cur);
                        } else {
                            reader_->end_fast(cur);
                            reader_->top_up();
                            cur = reader_->begin_fast();
                        }
                    }
                    --left;
                    unsigned e = coder_.c_fast[cur.buf >> (64 - BlockDecoder::C_TABLE_BITS)];
                    unsigned j = e >> 5;
                    unsigned nb = e & 31;
                    if (j >= NC) {
                        j = walk_tree(coder_.nodes, j, NC, static_cast<std::uint32_t>(cur.buf >> 48),
                                      1u << (15 - BlockDecoder::C_TABLE_BITS));
                        nb = coder_.c_len[j];
                    }
                    cur.buf <<= nb;
                    cur.avail -= nb;
                    if (j < 256) {
                        entries[r++] = static_cast<std::uint16_t>(j);
                        ++n;
                    } else {
                        e = coder_.pt_fast[cur.buf >> (64 - BlockDecoder::PT_TABLE_BITS)];
                        unsigned cl = e >> 5;
                        nb = e & 31;
                        if (cl >= n_pos) {
                            cl = walk_tree(coder_.nodes, cl, n_pos, static_cast<std::uint32_t>(cur.buf >> 48),
                                           1u << (15 - BlockDecoder::PT_TABLE_BITS));
                            nb = coder_.pt_len[cl] + (cl > 1 ? cl - 1 : 0);
                        }
                        std::uint32_t p = cl;
                        if (cl > 1)
                            p = (1u << (cl - 1)) | (static_cast<std::uint32_t>(cur.buf >> (64 - nb)) & ((1u << (cl - 1)) - 1));
                        cur.buf <<= nb;
                        cur.avail -= nb;
                        copy(j - offset, (p & mask) + 1u);
                    }
                    if (left && n >= clean_from + dicsiz) {
                        unmarked = true;
                        break;
                    }
                }
                coder_.blocksize = static_cast<std::uint16_t>(left);
                reader_->end_fast(cur);
                if (unmarked) break;
                if (left && n >= cap) return stop(End::limit);
                if (r >= span && left) {
                    std::memmove(base, base + r, dicsiz * sizeof *base);
                    r = 0;
                }
            }
            if (coder_.blocksize == 0) {
                ++blocks;
                out.bounds.push_back({bit(), n, 0});
            }
        }
        // The last window is all bytes: it becomes the history of the byte decode.
        std::uint8_t* const hist = slide.text() - dicsiz;
        for (std::uint32_t i = 0; i < dicsiz; ++i) hist[i] = static_cast<std::uint8_t>(base[r + i]);
    } else {
        std::memcpy(slide.text() - dicsiz, history, dicsiz);
    }
    out.marked_count = n;

    // Bytes, block by block (the first may be under way).
    slide.origsize = cap > n ? cap - n : 0;
    for (;;) {
        if (blocks == 0 && coder_.blocksize == 0 && start >= target) {  // already at or past the end
            out.end = End::target;
            break;
        }
        if (slide.count >= slide.origsize) {
            out.end = End::limit;
            break;
        }
        coder_.block_limit = coder_.blocksize != 0 ? 0 : 1;
        coder_.decode_member(slide);
        if (coder_.irregular) {
            if (candidate && blocks <= 1) return false;
            out.end = End::irregular;
            break;
        }
        if (coder_.blocksize != 0) {
            out.end = End::limit;  // cut off inside a block
            break;
        }
        ++blocks;
        out.bounds.push_back({bit(), n + slide.count, crc16_update(io.crc, slide.text(), slide.loc)});
        if (!confirmed(bit())) return false;
        if (bit() >= target) {
            out.end = End::target;
            break;
        }
    }
    // The window before the bytes is the history given, or the last marked window, all bytes.
    std::memcpy(out.tail, slide.text() + slide.loc - dicsiz, dicsiz);
    out.tail_len = dicsiz;
    out.byte_count = slide.count;
    slide.finish();
    out.crc = io.crc;
    return true;
}

}  // namespace

// A stretch's work, on a worker or on the calling thread: the search and the first decode, or
// (redo) the decode of its marked entries again, with the window before it.
struct ChunkTask final : WorkPool::Task {
    void work(unsigned) override {
        try {
            if (redo)
                run_redo();
            else
                run();
        } catch (const ReadFailed&) {
            failed();
        } catch (const std::bad_alloc&) {
            failed();
        }
    }
    void failed() {
        StretchOutput& o = redo ? again : out;
        o.start = NONE;
        o.end = StretchOutput::End::failed;
    }
    void run();
    void run_redo() {
        decoder.decode(*plan, out.start, NONE, history.data(), nullptr, redo_count, false, again);
    }

    const StretchPlan* plan = nullptr;
    std::uint64_t index = 0;
    StretchDecoder decoder;
    StretchOutput out;
    std::vector<std::uint8_t> search;
    // The second decode: its window, how many entries, and what it gave.
    bool redo = false;
    std::vector<std::uint8_t> history;
    std::uint64_t redo_count = 0;
    StretchOutput again;
};

void ChunkTask::run() {
    out.start = NONE;
    out.end = StretchOutput::End::failed;
    const StretchPlan& p = *plan;
    std::uint64_t from = p.begin_bit(index);
    const std::uint64_t to = std::min(p.end_bit(index), p.packed * 8);
    search.resize(SEARCH_BYTES + HEADER_BYTES);
    for (int tries = 0; from < to && tries < MAX_TRIES;) {
        const std::uint64_t first_byte = from / 8;
        MemberBytes bytes(p.fd, p.data_at, p.packed, first_byte);
        bytes.read({search.data(), search.size()});
        const std::uint64_t base = first_byte * 8;
        const std::uint64_t limit = std::min(to, base + SEARCH_BYTES * 8);
        const std::uint64_t found = find_block_start(search.data(), search.size(), from - base, limit - base, p.code);
        if (found >= limit - base) {
            from = limit;
            continue;
        }
        ++tries;
        const std::uint64_t at = base + found;
        if (decoder.decode(p, at, p.end_bit(index), nullptr, nullptr, p.output_cap, true, out)) return;
        from = at + 1;
    }
    out.start = NONE;
}

namespace {

// Where the calling thread puts the member's bytes in order: the run's CrcIo (CRC, progress
// line), and the last window.
class Joiner {
public:
    Joiner(CrcIo& io, std::uint32_t dicsiz) : io_(io), dicsiz_(dicsiz), window_(dicsiz, ' ') {}

    // Bytes whose CRC is known (or computed here).
    void put(const std::uint8_t* p, std::size_t n, const std::uint16_t* crc = nullptr) {
        if (n == 0) return;
        const std::uint16_t c = crc ? *crc : crc16_update(0, p, n);
        io_.crc = crc16_combine(io_.crc, c, n);
        keep_window(p, n);
        if (n >= dicsiz_) window_known = true;
        emitted += n;
        io_.fwrite_counted(p, n, nullptr);
    }
    // n bytes not kept (a test), their CRC, and their last bytes (none: not known).
    void put_counted(std::uint64_t n, std::uint16_t crc, const std::uint8_t* tail, std::size_t tail_len) {
        if (n == 0) return;
        io_.crc = crc16_combine(io_.crc, crc, n);
        io_.fwrite_counted(nullptr, static_cast<std::size_t>(n), nullptr);
        emitted += n;
        // tail: the window after these bytes.
        if (tail && tail_len == dicsiz_)
            keep_window(tail, dicsiz_);
        else
            window_known = false;
    }
    const std::uint8_t* window() const { return window_.data(); }

    std::uint64_t emitted = 0;
    bool window_known = true;

private:
    void keep_window(const std::uint8_t* p, std::size_t n) {
        if (n >= dicsiz_) {
            std::memcpy(window_.data(), p + n - dicsiz_, dicsiz_);
        } else {
            std::memmove(window_.data(), window_.data() + n, dicsiz_ - n);
            std::memcpy(window_.data() + dicsiz_ - n, p, n);
        }
    }

    CrcIo& io_;
    const std::uint32_t dicsiz_;
    std::vector<std::uint8_t> window_;
};

// Hands the calling thread's decode straight to the joiner.
class JoinSink final : public ByteSink {
public:
    explicit JoinSink(Joiner& joiner) : ByteSink(nullptr, ""), joiner_(joiner) {}
    bool put(std::span<const std::uint8_t> bytes) override {
        joiner_.put(bytes.data(), bytes.size());
        return true;
    }

private:
    Joiner& joiner_;
};

}  // namespace

ParallelDecoder::ParallelDecoder(unsigned threads) : threads_(threads < 2 ? 2 : threads) {}

ParallelDecoder::~ParallelDecoder() = default;

bool ParallelDecoder::takes(int method, std::int64_t original, std::int64_t packed, std::uint64_t stretch_bytes) {
    const std::int64_t from = stretch_bytes ? static_cast<std::int64_t>(2 * stretch_bytes) : PARALLEL_FROM;
    return (method == KV5 || method == KV6) && packed >= from && original > 0;
}

struct ParallelDecoder::Run {
    // The stretch tasks handed on and not yet waited for are waited for before anything goes.
    ~Run() {
        for (ChunkTask* t : submitted)
            if (!pool.withdraw(*t)) pool.wait(*t);
    }
    WorkPool& pool;
    std::vector<ChunkTask*> submitted;
};

DecodeResult ParallelDecoder::decode(const CodingInterface& job, CrcIo& io, int fd, off_t data_at,
                                     const std::function<DecodeResult()>& sequential) {
    StretchPlan plan;
    plan.fd = fd;
    plan.data_at = data_at;
    plan.packed = static_cast<std::uint64_t>(job.packed);
    plan.original = static_cast<std::uint64_t>(job.original);
    plan.method = job.method;
    plan.dicbit = static_cast<std::uint32_t>(job.dicbit);
    plan.dicsiz = 1u << plan.dicbit;
    plan.code = position_code(plan.dicbit);
    const unsigned workers = threads_ - 1;
    // The calling thread's stretch needs no search and knows its window from the start: it
    // takes FIRST_SHARE / 16 of a stretch, which makes the stretches end about together.
    constexpr std::uint64_t FIRST_SHARE = 26;
    std::uint64_t stretch = plan.packed * 16 / (FIRST_SHARE + 16 * workers) + 1;
    stretch = std::max(stretch, MIN_STRETCH);
    if (stretch_bytes_) stretch = stretch_bytes_;
    plan.stretch = stretch;
    plan.first = stretch_bytes_ ? stretch : std::min(plan.packed, stretch * FIRST_SHARE / 16);
    plan.count = 1 + (plan.packed - plan.first + stretch - 1) / stretch;
    if (plan.count < 2) return sequential();
    // A stretch decodes at most what its share of the member and a wide margin allow.
    const std::uint64_t share = plan.original / plan.count + 1;
    plan.output_cap = std::max<std::uint64_t>(16 * share, 16 << 20);
    plan.output_cap = std::min(plan.output_cap, plan.original + (1u << 16));

    if (!pool_) pool_ = std::make_unique<WorkPool>(workers, WorkPool::Start::on_demand);
    // Task 0 holds the calling thread's decoder; stretch k >= 1 uses task 1 + (k - 1) % slots,
    // free again once the stretch is joined.  `ahead` first decodes are in flight, and up to
    // `lag` stretches taken wait for their second decodes, which so run side by side.
    const std::size_t ahead = workers + 1, lag = workers + 1;
    const std::size_t slots = std::min<std::uint64_t>(ahead + lag + 1, plan.count - 1);
    while (tasks_.size() < slots + 1) tasks_.push_back(std::make_unique<ChunkTask>());
    const auto task_of = [&](std::uint64_t k) -> ChunkTask& { return *tasks_[1 + (k - 1) % slots]; };

    const std::int64_t reading_at_start = io.progress ? io.progress->reading_size : 0;
    Run run{*pool_, {}};
    Joiner joiner(io, plan.dicsiz);
    const auto hand_on = [&](ChunkTask& t) {
        pool_->submit(t);
        run.submitted.push_back(&t);
    };
    const auto submit = [&](std::uint64_t k) {
        if (k == 0 || k >= plan.count) return;
        ChunkTask& t = task_of(k);
        t.plan = &plan;
        t.index = k;
        t.redo = false;
        hand_on(t);
    };
    const auto take_back = [&](ChunkTask& t) {
        const auto at = std::find(run.submitted.begin(), run.submitted.end(), &t);
        if (at == run.submitted.end()) return;
        if (pool_->withdraw(t))
            t.work(0);
        else
            pool_->wait(t);
        run.submitted.erase(at);
    };
    for (std::uint64_t k = 1; k <= ahead && k < plan.count; ++k) submit(k);

    // The whole member again on this thread, from its start.
    const auto start_over = [&]() {
        for (ChunkTask* t : std::vector<ChunkTask*>(run.submitted)) take_back(*t);
        io.crc = 0;
        if (io.progress) io.progress->reading_size = reading_at_start;
        return sequential();
    };

    // A stretch taken, whose bytes are not yet joined: its marked entries (decoded again on a
    // worker) and then its bytes, up to one of its block ends.
    struct Taken {
        ChunkTask* task;
        std::uint64_t marked;  // entries decoded again
        std::uint64_t bytes;   // bytes of the first decode
        std::uint16_t crc;     // their CRC
        bool tail;             // the first decode's tail is the last window of these bytes
    };
    std::deque<Taken> pending;
    std::vector<std::uint8_t> window(joiner.window(), joiner.window() + plan.dicsiz);  // at `bit`
    bool window_known = true;
    // The oldest stretch taken goes to the joiner: its marked entries as decoded again, then its
    // bytes.  False when the second decode failed.
    const auto join_front = [&]() -> bool {
        const Taken taken = pending.front();
        pending.pop_front();
        ChunkTask& t = *taken.task;
        if (taken.marked) {
            take_back(t);
            const StretchOutput& a = t.again;
            if (a.end == StretchOutput::End::failed) return false;
            joiner.put_counted(taken.marked, a.crc, a.tail, a.tail_len);
        }
        if (taken.bytes) {
            const StretchOutput& s = t.out;
            joiner.put_counted(taken.bytes, taken.crc, taken.tail ? s.tail : nullptr, s.tail_len);
        }
        return true;
    };
    // Everything taken joined: the joiner's window, where it knows it, is the one at `bit`.
    const auto join_all = [&]() -> bool {
        while (!pending.empty())
            if (!join_front()) return false;
        if (joiner.window_known) {
            window.assign(joiner.window(), joiner.window() + plan.dicsiz);
            window_known = true;
        }
        return true;
    };

    StretchDecoder& own = tasks_[0]->decoder;
    StretchOutput& own_out = tasks_[0]->out;
    std::uint64_t bit = 0;
    std::uint64_t produced = 0;  // bytes joined or taken
    bool done = false;
    for (std::uint64_t k = 0; !done; ++k) {
        // bit is a block end: the first at or past stretch k's start (the member's start for 0).
        bool through = false;  // stretch k's end reached
        if (k > 0 && k < plan.count) {
            ChunkTask& t = task_of(k);
            take_back(t);
            StretchOutput& s = t.out;
            if (s.start == bit && s.end != StretchOutput::End::failed && window_known) {
                const std::uint64_t room = plan.original - produced;
                std::size_t i = s.bounds.size() - 1;
                while (i > 0 && s.bounds[i].count > room) --i;
                const Boundary& b = s.bounds[i];
                const bool last = i + 1 == s.bounds.size();
                const std::uint64_t marked = std::min(b.count, s.marked_count);
                if (marked) {  // decoded again with the window, beside the rest
                    t.history = window;
                    t.redo = true;
                    t.redo_count = marked;
                    hand_on(t);
                }
                pending.push_back(Taken{&t, marked, b.count - marked, b.plain_crc, last && s.end != StretchOutput::End::limit});
                while (pending.size() > lag)
                    if (!join_front()) return start_over();
                produced += b.count;
                bit = b.bit;
                // The window at the new bit: the first decode's, its marks resolved from the one
                // before, where it stopped at this block end.
                if (last && s.end != StretchOutput::End::limit && !s.tail_marked.empty()) {
                    std::vector<std::uint8_t> after(plan.dicsiz);
                    for (std::size_t j = 0; j < plan.dicsiz; ++j) {
                        const std::uint16_t v = s.tail_marked[j];
                        after[j] = v < 256 ? static_cast<std::uint8_t>(v) : window[v - 256];
                    }
                    window.swap(after);
                } else if (last && s.end != StretchOutput::End::limit && s.tail_len == plan.dicsiz) {
                    window.assign(s.tail, s.tail + plan.dicsiz);
                } else {
                    if (!join_all()) return start_over();
                    window_known = joiner.window_known;
                }
                if (produced >= plan.original) break;
                if (last && s.end == StretchOutput::End::target) through = true;
                if (last && s.end == StretchOutput::End::irregular) {
                    join_all();
                    return start_over();
                }
            }
        }
        if (!through) {
            // From bit, with the window known, to stretch k's end (the member's end for the last).
            if (!join_all() || !window_known) return start_over();
            JoinSink sink(joiner);
            const std::uint64_t target = k + 1 < plan.count ? plan.end_bit(k) : NONE;
            try {
                own.decode(plan, bit, target, window.data(), &sink, plan.original - produced, false, own_out);
            } catch (const ReadFailed&) {
                return start_over();
            }
            produced = joiner.emitted;
            window.assign(joiner.window(), joiner.window() + plan.dicsiz);
            window_known = joiner.window_known;
            if (own_out.end == StretchOutput::End::irregular) return start_over();
            if (own_out.end != StretchOutput::End::target) done = true;  // the original size is reached
            bit = own_out.bounds.back().bit;
        }
        if (produced >= plan.original) done = true;
        // The task of the stretch `slots` before the next one is joined: it takes that one.
        if (!done) submit(k + ahead + 1);
    }
    if (!join_all()) return start_over();
    return DecodeResult{io.crc, job.packed, 0};
}

}  // namespace kiv

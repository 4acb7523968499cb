// Sliding-dictionary encoder: hash-chain match finder with one-step lazy evaluation.
//
// Algorithm.  The file is read into `text` from position dicsiz on; `pos` walks from dicsiz to
// 2 * dicsiz, and when it gets there the upper half and the look-ahead slide down by dicsiz and
// the next dicsiz bytes are read in behind them (`update`).  Every position is put into a hash
// chain keyed by a 15-bit hash of its three bytes: `hash` holds the newest position of each
// value, `prev` (indexed by position modulo dicsiz) the one before (and the few before that, so
// that a walk waits for one load per four candidates).  A search (`match_insert`)
// walks the chain from the newest candidate to the oldest, above pos - dicsiz, keeps the first
// longest match, and stops at the longest possible one.  A chain that shows 256 or more
// candidates in one pass gets its `too_flag` raised until the next slide; later searches with
// that hash look instead along the chain of the three bytes at pos + off (the first off whose
// hash is not flagged) and take the candidates back by off.  If that shifted pass finds nothing
// longer than off + 2, the position's own chain is walked once more, with matches capped at
// off + 2.
//
// Lazy rule: the match found at a position is emitted unless the next position has a strictly
// longer one; then the position goes out as a literal and the longer match is tested against
// the position after it.  Every position is inserted exactly once.
//
// The compressed bytes are a function of the input alone: every member starts from the same
// state (every head 0, no too_flag bit raised, the whole text buffer spaces), so the bytes that
// searches read below the first byte and past the last one are always the same.  The chain
// links are never cleared, not even when the memory is taken: a search follows only links
// written since the member began (the first link of a head that was 0 is 0, and a walk stops at
// the first link at or below its bound, which is at least 0).
//
// Clearing.  That state is not made by clearing the tables whole for each member (about 134 KB,
// more than the work of a small file), but by undoing what the last member did (begin_member),
// which the member notes as it goes (left_):
// - text: only fill_text, update's move and a segment's window copy write it; the first fill
//   writes [dicsiz, dicsiz + k) for the k bytes it returns (a source stores no more than it
//   counts), the others stay inside [0, txtsiz).  The span noted covers every byte written, so
//   filling it with spaces gives back an all-space buffer.
// - heads: only insert() writes one, hash[hval] for the position pos, and hval is hash_at(&text
//   [pos]) (get_next's rolling hash keeps just the three bytes' bits).  Until the first slide the
//   text from dicsiz on does not change after the first fill, so the heads written are exactly
//   hash_at(&text[p]) for the positions p inserted, dicsiz up to the last pos (they are inserted
//   in order, each once), and those are set back to 0 before the text is cleared.  Once a slide
//   has rebased the heads (or a segment built them from its window) all of them are cleared, a
//   cost below that of the slide itself.
// - too_flag: only raise_too_flag sets a bit; the table is cleared when it did.
// The note counts only once the call returns: a member ended by an exception (a failed read
// ends the run), or memory just taken, leaves the next one a full clear.  So each member starts
// from exactly the state a full clear gives, and the bytes cannot differ.

#include "codecs/slide_encode.h"

#include <bit>
#include <cassert>
#include <cstring>
#include <new>

#include "codecs/adaptive_encode.h"
#include "codecs/block_encode.h"

namespace kiv {

// Not cleared here: begin_member clears fresh heads, bits and text whole, and links need none.
// So the tables cost no memory until the encoder runs, and the links only the pages its members
// reach (a small file's, a few of 256 KiB).
template <typename T>
static bool take(std::unique_ptr<T[]>& p, std::size_t n) {
    p.reset(new (std::nothrow) T[n]);
    return p != nullptr;
}

static_assert([] {
    for (const MethodRow& row : methods)
        if (row.encoder.maxmatch > MAX_MAXMATCH || (row.encoder.maxmatch && row.dicbit > 15)) return false;
    return true;
}(), "the working memory is sized for every method's window and longest match");

int SlideEncoder::encode_alloc(int method) {
    if (!try_alloc(method)) throw std::bad_alloc();
    return method;
}

bool SlideEncoder::try_alloc(int method) {
    assert(method >= 0 && method < static_cast<int>(methods.size()));
    const MethodRow& row = methods[static_cast<std::size_t>(method)];
    assert(row.encoder.make != nullptr);  // only methods with an encoder row are asked for
    maxmatch = row.encoder.maxmatch;
    dicbit = static_cast<unsigned>(row.dicbit);
    dicsiz = 1u << dicbit;
    txtsiz = 2 * dicsiz + maxmatch;
    if (coder_make_ != row.encoder.make) {
        try {
            coder_ = row.encoder.make(bitwriter);
        } catch (const std::bad_alloc&) {
            coder_.reset();
        }
        coder_make_ = coder_ ? row.encoder.make : nullptr;
        coder_run_ = row.encoder.run;
    }
    if (!coder_ || !hash) {
        left_ = Leftover{};  // fresh memory is zeros, not a member's starting state
        if (!coder_ || !take(hash, HSHSIZ) || !take(prev, MAX_DICSIZ) ||
            !take(text, 2 * MAX_DICSIZ + MAX_MAXMATCH + TEXT_SLACK) || !take(too_flag, HSHSIZ / 64)) {
            hash.reset();
            return false;
        }
    }
    encode_set = coder_.get();
    return true;
}

// The block coder's row: the symbol loop instantiated for it, so that its output inlines.
void run_block_encoder(SlideEncoder& slide, EncoderSet& coder) {
    slide.encode_symbols(static_cast<BlockEncoder&>(coder));
}

// The adaptive coder's row ("-kv1-"), likewise.
void run_fix_adaptive_encoder(SlideEncoder& slide, EncoderSet& coder) {
    slide.encode_symbols(static_cast<FixAdaptiveEncoder&>(coder));
}

void SlideEncoder::begin_member() {
    constexpr std::size_t text_bytes = 2 * MAX_DICSIZ + MAX_MAXMATCH + TEXT_SLACK;
    if (!left_.known) {
        std::memset(hash.get(), 0, HSHSIZ * sizeof hash[0]);
        std::memset(too_flag.get(), 0, HSHSIZ / 8);
        std::memset(text.get(), ' ', text_bytes);
    } else {
        // Past a thousand positions a whole clear (a fast fill) costs less than finding each head again.
        if (left_.all_heads || left_.hashed_to - left_.hashed_from > HSHSIZ / 32) {
            std::memset(hash.get(), 0, HSHSIZ * sizeof hash[0]);
        } else if (left_.hashed_from < left_.hashed_to) {
            std::uint16_t* const heads = hash.get();
            const std::uint8_t* t = &text[left_.hashed_from];
            const std::uint8_t* const end = &text[left_.hashed_to];
            std::uint32_t h = hash_at(t);
            heads[h] = 0;
            while (++t < end) {
                h = roll(h, t[2]);
                heads[h] = 0;
            }
        }
        if (left_.raised) std::memset(too_flag.get(), 0, HSHSIZ / 8);
        std::memset(&text[left_.text_from], ' ', left_.text_to - left_.text_from);
    }
    left_ = Leftover{};
}

std::uint32_t SlideEncoder::first_fill() {
    const std::uint32_t k = fill_text(&text[dicsiz], dicsiz + maxmatch);
    left_.text_from = left_.hashed_from = dicsiz;
    left_.text_to = dicsiz + k;
    return k;
}

std::uint32_t SlideEncoder::fill_text(std::uint8_t* at, std::uint32_t n) {
    if (src_) {
        const auto left = static_cast<std::size_t>(src_end_ - src_);
        const std::uint32_t k = n < left ? n : static_cast<std::uint32_t>(left);
        if (k < n && !src_eof_) *src_overran_ = true;
        std::memcpy(at, src_, k);
        src_ += k;
        return k;
    }
    return static_cast<std::uint32_t>(io_->fread_crc(at, n, *in_));
}

template <class Set, class Watch>
void SlideEncoder::encode_symbols(Set& set, Watch& watch) {
    while (remainder > 0 && !bitwriter.unpackable && watch.top(pos, matchlen, matchpos)) {
        const int lastmatchlen = matchlen;
        const std::uint32_t lastmatchoffset = pos - matchpos - 1;
        matchlen = lastmatchlen - 1;
        if (get_next() && Watch::active) watch.slide(dicsiz, pos, {LazyState::in_step, lastmatchlen, lastmatchoffset});
        match_insert();
        if (matchlen > static_cast<int>(remainder)) matchlen = static_cast<int>(remainder);
        if (matchlen > lastmatchlen || lastmatchlen < 3) {
            set.output(text[pos - 1], 0);
        } else {
            set.output(static_cast<std::uint16_t>(lastmatchlen + 253),
                               static_cast<std::uint16_t>(lastmatchoffset & (dicsiz - 1)));
            for (int i = lastmatchlen - 2; i > 0; --i) {
                if (get_next() && Watch::active) watch.slide(dicsiz, pos, {LazyState::in_match, i, 0});
                insert();
            }
            if (get_next() && Watch::active) watch.slide(dicsiz, pos, {LazyState::in_match, 0, 0});
            matchlen = 2;
            match_insert();
            if (matchlen > static_cast<int>(remainder)) matchlen = static_cast<int>(remainder);
        }
    }
}

void SlideEncoder::encode(CodingInterface& interface, CrcIo& io) {
    io_ = &io;
    in_ = interface.in;
    src_ = nullptr;  // from the file, even after a segment's parse that ended by an exception
    // Sizes on disk are 32-bit; a larger size (refused by the caller) would only raise the ceiling.
    const std::uint32_t ceiling =
        interface.original < 0 ? 0
        : interface.original > 0xFFFFFFFF ? 0xFFFFFFFFu
                                          : static_cast<std::uint32_t>(interface.original);
    bitwriter.init_putbits(interface.out, ceiling);
    io.crc = 0;
    io.getc_euc_cache = -1;
    io.origsize = &bitwriter.origsize;  // the text converter raises the ceiling per CR

    begin_member();
    encode_set->notes = interface.notes;
    encode_set->encode_start(dicbit);

    remainder = encoded_origsize = first_fill();
    matchlen = 2;
    pos = dicsiz;
    matchpos = pos;
    if (remainder <= 1) matchlen = static_cast<int>(remainder);
    hval = hash_at(&text[pos]);
    insert();

    // The row's coder is called by its own type, so that its output inlines into the loop.
    if (encode_set == coder_.get())
        coder_run_(*this, *coder_);
    else
        encode_symbols(*encode_set);

    encode_set->encode_end();
    bitwriter.flush();
    interface.packed = bitwriter.compsize;
    interface.original = encoded_origsize;
    io.origsize = nullptr;
    end_member();
}

template <class Set>
void SlideEncoder::resume_step(const LazyState& state, Set& set) {
    int lastmatchlen = 0;
    std::uint32_t lastmatchoffset = 0;
    if (state.kind == LazyState::in_step) {
        // The step's search and decision, as in encode_symbols after its get_next.
        lastmatchlen = state.len;
        lastmatchoffset = state.offset;
        matchlen = lastmatchlen - 1;
        match_insert();
        if (matchlen > static_cast<int>(remainder)) matchlen = static_cast<int>(remainder);
        if (matchlen > lastmatchlen || lastmatchlen < 3) {
            set.output(text[pos - 1], 0);
            return;
        }
        set.output(static_cast<std::uint16_t>(lastmatchlen + 253),
                   static_cast<std::uint16_t>(lastmatchoffset & (dicsiz - 1)));
        for (int i = lastmatchlen - 2; i > 0; --i) {
            get_next();
            insert();
        }
        get_next();
    } else if (state.kind == LazyState::in_match && state.len > 0) {
        insert();
        for (int i = state.len - 1; i > 0; --i) {
            get_next();
            insert();
        }
        get_next();
    }
    matchlen = 2;
    match_insert();
    if (matchlen > static_cast<int>(remainder)) matchlen = static_cast<int>(remainder);
}

void SlideEncoder::parse_segment(SegmentParse& job) {
    job.symbols.clear();
    job.slides.clear();
    job.overran = job.crossed_tail = job.met = false;
    job.head.clear();  // the memory kept for a job used again
    job.tail.clear();
    job.tail.start = job.tail_start;
    job.tail.end = job.stop;
    bitwriter.unpackable = false;  // the loop's stop; no coder writes here
    begin_member();
    src_end_ = job.bytes + job.size;
    src_eof_ = job.to_eof;
    src_overran_ = &job.overran;
    SymbolRecorder out{job.symbols};
    if (job.start == 0) {
        // As encode() starts a member.
        src_ = job.bytes;
        SegmentWatch watch(job, -static_cast<std::int64_t>(dicsiz), raised_log_);
        remainder = encoded_origsize = first_fill();
        matchlen = 2;
        pos = dicsiz;
        matchpos = pos;
        if (remainder <= 1) matchlen = static_cast<int>(remainder);
        hval = hash_at(&text[pos]);
        insert();
        encode_symbols(out, watch);
    } else {
        // The state right after the slide at start: the window [start - dicsiz, start) and the
        // look-ahead in place, every position of the window inserted in order.
        const std::int64_t first = job.start - dicsiz;
        if (first < job.offset || first + txtsiz > job.offset + static_cast<std::int64_t>(job.size)) {
            job.overran = true;
            src_ = nullptr;
            left_.known = true;  // nothing written
            return;
        }
        const std::uint8_t* window = job.bytes + (first - job.offset);
        left_.all_heads = true;
        left_.text_to = txtsiz;
        std::memcpy(text.get(), window, txtsiz);
        src_ = window + txtsiz;
        remainder = dicsiz + maxmatch;
        encoded_origsize = static_cast<std::uint32_t>(job.start + remainder);
        for (pos = 1; pos < dicsiz; ++pos) {
            hval = hash_at(&text[pos]);
            insert();
        }
        pos = dicsiz;
        hval = hash_at(&text[pos]);
        SegmentWatch watch(job, first, raised_log_);
        watch.begin_head();
        resume_step(job.state, out);
        encode_symbols(out, watch);
    }
    src_ = nullptr;
    raised_log_ = nullptr;
    end_member();
    job.symbols.count_words();
}

void SlideEncoder::update() {
    left_.all_heads = true;
    left_.text_from = 0;
    if (left_.text_to < txtsiz) left_.text_to = txtsiz;
    std::memmove(&text[0], &text[dicsiz], txtsiz - dicsiz);
    const std::uint32_t n = fill_text(&text[txtsiz - dicsiz], dicsiz);
    remainder += n;
    encoded_origsize += n;
    pos -= dicsiz;
    // Positions at or below dicsiz fall out (0 is "none"); a saturating subtraction.
    const auto rebase = [d = static_cast<std::uint16_t>(dicsiz)](std::uint16_t* a, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::uint16_t>(a[i] > d ? a[i] - d : 0);
    };
    rebase(hash.get(), HSHSIZ);
    std::memset(too_flag.get(), 0, HSHSIZ / 8);
    rebase(&prev[0].p[0], std::size_t{dicsiz} * CHAIN_STRIDE);
}

// The number of equal bytes at a and b, at most limit (a word at a time; the text buffer has
// TEXT_SLACK bytes behind the look-ahead, so the last word read stays inside it).
static inline int match_length(const std::uint8_t* a, const std::uint8_t* b, int limit) {
    int k = 0;
    while (k < limit) {
        std::uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (const std::uint64_t d = x ^ y) {
            k += std::countr_zero(d) >> 3;  // little-endian: the first differing byte
            return k < limit ? k : limit;
        }
        k += 8;
    }
    return limit;
}

static inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // little-endian: p[0] in the low byte
}

namespace {

// One pass along a chain, resumable at every candidate.  The candidates come in groups: a
// position q and the three older positions of its links p[0..2]; p[3] is the next group's q.
// `counted` holds the whole of every group entered and `slot` the next candidate of the current
// one (0 for q itself, CHAIN_STRIDE when the group is done), which keeps the count out of the
// loop: the candidates visited are counted - (CHAIN_STRIDE - slot).
struct ChainWalk {
    const ChainLinks* links;
    std::uint32_t mask;
    std::uint32_t bound;
    // The text's address less off, as a number: candidate c starts at base + c (c > off, so
    // the sum is inside the text, though base itself may lie before it).
    std::uintptr_t base;
    std::uint32_t q;
    unsigned slot = 0;
    unsigned counted = 0;

    unsigned visited() const { return counted - (CHAIN_STRIDE - slot); }

    // The next candidate above the bound whose four bytes at `at` equal want under `keep` (the
    // quick test), 0 when the chain ends first.
    template <std::uint32_t keep>
    std::uint32_t next(std::uint32_t at, std::uint32_t want) {
        const std::uintptr_t probe = base + at;
        const auto quick = [&](std::uint32_t c) {
            return (load32(reinterpret_cast<const std::uint8_t*>(probe + c)) & keep) == want;
        };
        std::uint32_t g = q;
        const ChainLinks* l = &links[g & mask];
        unsigned s = slot;
        if (s != 0) {  // the rest of the group of the last hit
            for (; s < CHAIN_STRIDE; ++s) {
                const std::uint32_t c = l->p[s - 1];
                if (c <= bound) return stop(g, s);
                if (quick(c)) return hit(g, s + 1, c);
            }
            g = l->p[CHAIN_STRIDE - 1];
        }
        while (g > bound) {
            l = &links[g & mask];
            counted += CHAIN_STRIDE;
            // The next group's links while this group is tested.  (Asking for the group's
            // bytes as well cost more instructions than the misses it saved.)
            __builtin_prefetch(&links[l->p[CHAIN_STRIDE - 1] & mask]);
            if (quick(g)) return hit(g, 1, g);
            for (unsigned i = 1; i < CHAIN_STRIDE; ++i) {
                const std::uint32_t c = l->p[i - 1];
                if (c <= bound) return stop(g, i);
                if (quick(c)) return hit(g, i + 1, c);
            }
            g = l->p[CHAIN_STRIDE - 1];
        }
        return stop(g, CHAIN_STRIDE);
    }

private:
    std::uint32_t hit(std::uint32_t g, unsigned s, std::uint32_t c) {
        q = g;
        slot = s;
        return c;
    }
    std::uint32_t stop(std::uint32_t g, unsigned s) { return hit(g, s, 0); }
};

}  // namespace

void SlideEncoder::match_insert() {
    const std::uint8_t* const t = text.get();
    const std::uint8_t* const cur = t + pos;
    int limit = static_cast<int>(maxmatch);
    int best = matchlen < 2 ? 2 : matchlen;
    std::uint32_t bestpos = pos;

    std::uint32_t off = 0;
    std::uint32_t h = hval;
    if (too_flag_at(h)) {
        do {
            ++off;
            h = roll(h, cur[off + 2]);
        } while (too_flag_at(h) && off < maxmatch - 3);
        if (off == maxmatch - 3) {
            off = 0;
            h = hval;
        }
    }

    for (;;) {
        ChainWalk walk{prev.get(), dicsiz - 1, pos > dicsiz ? pos + off - dicsiz : off,
                       reinterpret_cast<std::uintptr_t>(t) - off, hash[h]};
        // A candidate can only beat `best` if its bytes 0..best all equal those at pos; the
        // quick test compares the four of them that end at byte best (bytes 0..2 while best is
        // 2), which rejects as much as the one byte it stands for, and more.
        for (;;) {
            const std::uint32_t c =
                best < 3 ? walk.next<0x00FFFFFFu>(0, load32(cur) & 0x00FFFFFFu)
                         : walk.next<0xFFFFFFFFu>(static_cast<std::uint32_t>(best) - 3, load32(cur + best - 3));
            if (c == 0) break;
            const int k = match_length(t + (c - off), cur, limit);
            if (k <= best) continue;
            bestpos = c - off;
            best = k;
            if (k == limit) break;
        }
        if (walk.visited() >= CHAIN_LIMIT) raise_too_flag(h);
        if (best > static_cast<int>(off) + 2 || off == 0) break;
        limit = static_cast<int>(off) + 2;
        off = 0;
        h = hval;
    }
    matchlen = best;
    matchpos = bestpos;
    insert();
}

}  // namespace kiv

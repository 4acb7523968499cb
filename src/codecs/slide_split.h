// One segment of a large file parsed on its own, and the joining of neighbouring segments.
//
// A segment starts at a slide of the match finder (a multiple of the window size dicsiz) and is
// parsed from the state the encoder holds right after that slide: the window's bytes, and hash
// chains rebuilt by inserting the window's positions in order.  What the slide left of the lazy
// parse (a pending match, or the inserts still owed to a match) is not known to a segment that
// starts there, so it guesses "a symbol starts here"; the parse before it runs on past the
// boundary, and both record their state at every symbol start of a short zone from the
// boundary on.
// Where both stand at one symbol start with the same pending match and the same too_flag bits
// raised since the last slide, they continue alike, and the later segment's symbols are taken
// from there (the argument is in slide_split.cpp).  The earlier parse also records the exact
// lazy state at the boundary, from which the segment can be parsed again when the two never
// agree; that parse stops where it meets the first one after a slide.  Every parse notes its
// slides, so that the reads of the sequential run can be replayed at the same symbols.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/page_vector.h"

namespace kiv {

class SlideEncoder;

// What the step that crossed a slide still had to do when the window moved.
struct LazyState {
    enum Kind : std::uint8_t {
        symbol_start,  // nothing: a symbol starts at the slide (the guess of a later segment)
        in_step,       // the main step's search: `len` and `offset` are the match found one back
        in_match,      // inside a match's inserts: `len` positions still to insert
    };
    Kind kind = symbol_start;
    int len = 0;
    std::uint32_t offset = 0;
};

// The parse at one symbol start of a zone, in eight bytes: a zone holds one for each symbol
// start of a quarter window, and every segment in flight holds two zones.  A zone's points lie
// within 64 KiB of its start (later ones are not recorded), so that a position inside it, like
// a distance inside the window, fits 16 bits; the points of a zone are those of consecutive symbols, so that a point's symbol
// is the zone's first plus its index.
struct ParsePoint {
    static constexpr unsigned LEN_BITS = 9;  // matches are at most 256 long
    static constexpr unsigned MAX_EPOCH = (1u << (16 - LEN_BITS)) - 1;

    std::uint16_t rel;        // position - zone start
    std::uint16_t dist;       // position - match position
    std::uint16_t nraised;    // too_flag bits raised since the last slide
    std::uint16_t len_epoch;  // the match found here, and above it the slides passed since the zone start

    unsigned epoch() const { return len_epoch >> LEN_BITS; }
    // The same parse state: the same match and the same count of raised bits in the same epoch.
    bool same_state(const ParsePoint& o) const {
        return dist == o.dist && nraised == o.nraised && len_epoch == o.len_epoch;
    }
};
static_assert(sizeof(ParsePoint) == 8);

// The symbol starts recorded from a slide on, with the too_flag bits raised meanwhile.
struct ParseZone {
    std::int64_t start = 0;  // a slide position
    std::int64_t end = 0;    // loop tops in [start, end) are recorded
    PageVector<ParsePoint> points;
    std::uint32_t first_symbol = 0;      // symbols emitted before the first point
    std::vector<std::uint16_t> raised;   // hash values whose too_flag went up, in order
    std::vector<std::uint32_t> epochs;   // raised.size() at each slide passed (the first: 0)

    bool covers(std::int64_t pos) const { return pos >= start && pos < end; }
    // Empty, keeping its memory.
    void clear() {
        start = end = 0;
        points.clear();
        first_symbol = 0;
        raised.clear();
        epochs.clear();
    }
};

// Symbols as emitted: the low byte of each, one bit for "match", and each match's position.
// The arrays are sized by reserve() for the most a parse emits and written without a check per
// array (a parse that emits more makes them grow); their pages count once written.
class SymbolList {
public:
    SymbolList() = default;
    SymbolList(SymbolList&& o) noexcept { swap(o); }
    SymbolList& operator=(SymbolList&& o) noexcept {
        swap(o);
        return *this;
    }
    ~SymbolList() { release(); }

    void reserve(std::size_t n) {
        if (n > cap_) grow(n);
    }
    [[gnu::always_inline]] void push(std::uint16_t c, std::uint16_t p) {
        if (n_ == cap_) [[unlikely]]
            grow(cap_ < 4096 ? 4096 : 2 * cap_);
        const std::size_t i = n_++;
        low_[i] = static_cast<std::uint8_t>(c);
        std::uint64_t& word = match_[i / 64];
        if (i % 64 == 0) word = 0;
        if (c >= 256) {
            word |= std::uint64_t{1} << (i % 64);
            pos_[m_++] = p;
        }
    }
    std::size_t size() const { return n_; }
    void clear() {
        n_ = m_ = 0;
        counted_ = false;
    }

    // Counts the matches before each word of match bits, once the list is complete, so that
    // matches_before() takes constant time.
    void count_words() {
        const std::size_t words = (n_ + 63) / 64;
        before_.resize(words + 1);
        std::uint32_t m = 0;
        for (std::size_t w = 0; w < words; ++w) {
            before_[w] = m;
            m += static_cast<std::uint32_t>(std::popcount(match_[w]));
        }
        before_[words] = m;
        counted_ = true;
    }

    // The matches among the first n symbols.
    std::size_t matches_before(std::size_t n) const {
        const std::size_t w = n / 64;
        std::size_t m = 0;
        if (counted_) {
            m = before_[w];
        } else {
            for (std::size_t k = 0; k < w; ++k) m += static_cast<std::size_t>(std::popcount(match_[k]));
        }
        if (n % 64) m += static_cast<std::size_t>(std::popcount(match_[w] & ((std::uint64_t{1} << (n % 64)) - 1)));
        return m;
    }

    // Reads the symbols from index `from` on (`matches`: matches_before(from), when known).
    class Cursor {
    public:
        Cursor(const SymbolList& list, std::size_t from) : Cursor(list, from, list.matches_before(from)) {}
        Cursor(const SymbolList& list, std::size_t from, std::size_t matches) : list_(list), i_(from), m_(matches) {}
        std::size_t index() const { return i_; }
        // The next symbol: c and p as the coder takes them.
        void next(std::uint16_t& c, std::uint16_t& p) {
            const std::uint8_t low = list_.low_[i_];
            if ((list_.match_[i_ / 64] >> (i_ % 64)) & 1) {
                c = static_cast<std::uint16_t>(low + 256);
                p = list_.pos_[m_++];
            } else {
                c = low;
                p = 0;
            }
            ++i_;
        }

    private:
        const SymbolList& list_;
        std::size_t i_;
        std::size_t m_;
    };

private:
    template <class T>
    static T* take(std::size_t n) {
        return PageAllocator<T>().allocate(n);
    }
    template <class T>
    static void give(T* p, std::size_t n) {
        if (p) PageAllocator<T>().deallocate(p, n);
    }
    static std::size_t words_for(std::size_t cap) { return cap / 64 + 1; }
    void swap(SymbolList& o) noexcept {
        std::swap(low_, o.low_);
        std::swap(match_, o.match_);
        std::swap(pos_, o.pos_);
        std::swap(n_, o.n_);
        std::swap(m_, o.m_);
        std::swap(cap_, o.cap_);
        std::swap(counted_, o.counted_);
        before_.swap(o.before_);
    }
    // Room for cap symbols, what is there kept (a failure throws std::bad_alloc, the list as it was).
    void grow(std::size_t cap) {
        std::uint8_t* low = take<std::uint8_t>(cap);
        std::uint64_t* match = nullptr;
        std::uint16_t* pos = nullptr;
        try {
            match = take<std::uint64_t>(words_for(cap));
            pos = take<std::uint16_t>(cap);
        } catch (...) {
            give(low, cap);
            give(match, words_for(cap));
            throw;
        }
        if (n_) {
            std::memcpy(low, low_, n_);
            std::memcpy(match, match_, (n_ + 63) / 64 * sizeof *match);
            std::memcpy(pos, pos_, m_ * sizeof *pos);
        }
        release();
        low_ = low;
        match_ = match;
        pos_ = pos;
        cap_ = cap;
    }
    void release() {
        give(low_, cap_);
        give(match_, words_for(cap_));
        give(pos_, cap_);
        low_ = nullptr;
        match_ = nullptr;
        pos_ = nullptr;
    }

    std::uint8_t* low_ = nullptr;
    std::uint64_t* match_ = nullptr;
    std::uint16_t* pos_ = nullptr;
    std::size_t n_ = 0;    // symbols
    std::size_t m_ = 0;    // matches
    std::size_t cap_ = 0;  // symbols there is room for
    bool counted_ = false;
    PageVector<std::uint32_t> before_;  // count_words()
};

// Where the window moved during a parse, and the parse's state at the first symbol start after
// it.  Two parses of the same bytes that stand there with the same pending match and the same
// too_flag bits raised since the slide continue alike (see slide_split.cpp).
struct SlidePoint {
    static constexpr unsigned MAX_RAISED = 2;  // one search between a slide and the next start

    std::int64_t at = 0;        // the slide position
    std::uint32_t symbols = 0;  // symbols emitted when the window moved
    bool in_match = false;      // inside a match's inserts (its symbol out), else in a step's search
    // The first symbol start after the slide (top < 0: none, the parse ended first).
    std::int64_t top = -1;
    std::uint32_t top_symbol = 0;
    std::uint16_t len = 0;
    std::uint16_t dist = 0;
    std::uint8_t nraised = 0;  // above MAX_RAISED: too many to compare
    std::uint16_t raised[MAX_RAISED] = {};  // sorted

    bool same_state(const SlidePoint& o) const {
        return top >= 0 && top == o.top && len == o.len && dist == o.dist && nraised <= MAX_RAISED &&
               nraised == o.nraised && std::equal(raised, raised + nraised, o.raised);
    }
};

// One segment's parse: what it is given and what it gives back.
struct SegmentParse {
    static constexpr std::int64_t NO_END = std::numeric_limits<std::int64_t>::max();

    // The file's bytes [offset, offset + size); to_eof: the file ends there.
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    bool to_eof = false;
    // 0 (the file's start, parsed as a whole member starts) or a slide position s with
    // offset <= s - dicsiz and s + dicsiz + maxmatch inside the file.
    std::int64_t start = 0;
    LazyState state;  // for start > 0
    // The parse ends at the first symbol start at or past stop.
    std::int64_t stop = NO_END;
    // Zones to record: the head [start, head_end) (none when head_end <= start) and the tail
    // [tail_start, stop), whose slide's lazy state is kept as well (none when NO_END).
    std::int64_t head_end = 0;
    std::int64_t tail_start = NO_END;

    // A parse again from the exact state (head_end 0): the first parse of the same segment,
    // whose slides it compares with its own, stopping at the first where the two stand alike.
    const std::vector<SlidePoint>* meet = nullptr;

    SymbolList symbols;
    ParseZone head, tail;
    std::vector<SlidePoint> slides;  // every slide passed, in order
    LazyState at_tail;
    std::uint32_t symbols_at_tail = 0;  // symbols emitted when the tail's slide came
    bool crossed_tail = false;
    // The parse wanted bytes that the slice does not hold (so its symbols are not to be used).
    bool overran = false;
    // With meet: the slide (index into both lists of slides) where the parses met, if they did:
    // this parse's symbols before the first start after it, the other's from there on.
    bool met = false;
    std::size_t met_slide = 0;
};

// Where two parses of the zone after one boundary agree: the earlier one's symbols up to
// `before` and the later one's from `after` on make the sequential stream.
struct Agreement {
    bool found = false;
    std::uint32_t before = 0;
    std::uint32_t after = 0;
    std::int64_t at = 0;  // the symbol start where they agree
};
Agreement find_agreement(const ParseZone& earlier, const ParseZone& later);

// Watches a segment's parse from inside the match finder's loop (see SlideEncoder).
class SegmentWatch {
public:
    static constexpr bool active = true;

    // log: the encoder's note of raised too_flag bits, pointed at the zone being recorded.
    SegmentWatch(SegmentParse& job, std::int64_t base, std::vector<std::uint16_t>*& log)
        : job_(job), base_(base), log_(log) {}

    // At the top of the loop: the symbol at pos (local) is next.  False: stop here.
    bool top(std::uint32_t pos, int matchlen, std::uint32_t matchpos) {
        const std::int64_t at = base_ + pos;
        if (after_slide_) [[unlikely]] {
            if (first_after_slide(at, pos, matchlen, matchpos)) return false;
        }
        if (at >= job_.stop) return false;
        ParseZone* z = zone_ ? zone_ : nullptr;
        if (z && z->covers(at) && at - z->start <= 0xFFFF && z->epochs.size() - 1 <= ParsePoint::MAX_EPOCH &&
            static_cast<unsigned>(matchlen) < (1u << ParsePoint::LEN_BITS)) {
            if (z->points.empty()) z->first_symbol = static_cast<std::uint32_t>(job_.symbols.size());
            ParsePoint pt;
            pt.rel = static_cast<std::uint16_t>(at - z->start);
            pt.dist = static_cast<std::uint16_t>(pos - matchpos);
            pt.nraised = static_cast<std::uint16_t>(z->raised.size() - z->epochs.back());
            pt.len_epoch = static_cast<std::uint16_t>(((z->epochs.size() - 1) << ParsePoint::LEN_BITS) |
                                                      static_cast<unsigned>(matchlen));
            z->points.push_back(pt);
        } else if (z && (at >= z->start)) {
            // Past the zone, or past what a point holds (a shorter zone is only less likely to
            // meet the other parse): the points so far stay those of consecutive symbols.
            zone_ = nullptr;
            log_ = nullptr;
        }
        return true;
    }
    // The window has just moved (pos is dicsiz again); state: what the step still owes.
    void slide(unsigned dicsiz, std::uint32_t pos, const LazyState& state) {
        base_ += dicsiz;
        const std::int64_t at = base_ + pos;
        SlidePoint& sp = job_.slides.emplace_back();
        sp.at = at;
        sp.symbols = static_cast<std::uint32_t>(job_.symbols.size());
        sp.in_match = state.kind == LazyState::in_match;
        if (at == job_.tail_start) {
            job_.at_tail = state;
            job_.symbols_at_tail = static_cast<std::uint32_t>(job_.symbols.size());
            job_.crossed_tail = true;
        } else if (zone_ && zone_->covers(at)) {
            zone_->epochs.push_back(static_cast<std::uint32_t>(zone_->raised.size()));
        }
        // The tail zone's points are recorded from its boundary's slide on (too_flag is clear
        // there, as in the later parse's start).
        if (at == job_.tail.start && at < job_.tail.end && job_.tail.epochs.empty()) begin(job_.tail);
        // The bits raised from here to the next symbol start: in the zone's note, or in one of
        // the watch's own.
        if (!log_) {
            own_log_.clear();
            log_ = &own_log_;
        }
        raised_from_ = log_->size();
        after_slide_ = true;
    }
    // The head zone: from the segment's start, where the parse takes up the state right after
    // that slide (before the rest of the step it guesses).
    void begin_head() {
        if (job_.head_end > job_.start) {
            job_.head.start = job_.start;
            job_.head.end = job_.head_end;
            begin(job_.head);
        }
    }

private:
    // The first symbol start after a slide: noted, and compared with the other parse's.  True:
    // this parse has met the other and stops.
    bool first_after_slide(std::int64_t at, std::uint32_t pos, int matchlen, std::uint32_t matchpos) {
        after_slide_ = false;
        SlidePoint& sp = job_.slides.back();
        sp.top = at;
        sp.top_symbol = static_cast<std::uint32_t>(job_.symbols.size());
        sp.len = static_cast<std::uint16_t>(matchlen);
        sp.dist = static_cast<std::uint16_t>(pos - matchpos);
        const std::size_t n = log_->size() - raised_from_;
        sp.nraised = static_cast<std::uint8_t>(std::min<std::size_t>(n, SlidePoint::MAX_RAISED + 1));
        if (n <= SlidePoint::MAX_RAISED) {
            std::copy(log_->begin() + static_cast<std::ptrdiff_t>(raised_from_), log_->end(), sp.raised);
            std::sort(sp.raised, sp.raised + n);
        }
        if (log_ == &own_log_) log_ = nullptr;
        // Only before the tail's slide: the lazy state noted there is then the other's too.
        const std::size_t k = job_.slides.size() - 1;
        if (job_.meet && k < job_.meet->size() && sp.at < job_.tail_start && sp.same_state((*job_.meet)[k])) {
            job_.met = true;
            job_.met_slide = k;
            return true;
        }
        return false;
    }

    void begin(ParseZone& z) {
        z.epochs.assign(1, 0);
        z.raised.clear();
        z.points.clear();
        zone_ = &z;
        log_ = &z.raised;
    }

    SegmentParse& job_;
    std::int64_t base_;  // absolute position = base_ + local position
    ParseZone* zone_ = nullptr;
    std::vector<std::uint16_t>*& log_;
    std::vector<std::uint16_t> own_log_;
    std::size_t raised_from_ = 0;
    bool after_slide_ = false;
};

// The watch of the ordinary encoder: nothing, at no cost.
struct NoWatch {
    static constexpr bool active = false;
    bool top(std::uint32_t, int, std::uint32_t) { return true; }
    void slide(unsigned, std::uint32_t, const LazyState&) {}
};

// The sink that keeps a segment's symbols.
struct SymbolRecorder {
    SymbolList& list;
    void output(std::uint16_t c, std::uint16_t p) { list.push(c, p); }
};

}  // namespace kiv

// A file compressed in segments gives the sequential encoder's bytes, progress characters and
// their interleaving, in-process: the state after every slide rebuilt and resumed, the join of
// two parses where they agree, and the whole driver against MemberEncoder on inputs of boundary
// sizes, with and without agreement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "codecs/block_encode.h"
#include "codecs/slide_encode.h"
#include "codecs/slide_split.h"
#include "pipeline/member_encode.h"
#include "pipeline/split_encode.h"
#include "support/encode_support.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Inputs that walk the parse's paths: long matches over every boundary, too_flag raised often,
// no matches at all, and text of mixed content.
// "planted<d>": random bytes with a copy of 40 earlier bytes at every multiple s of d: starting
// at s - 1 (a match pending when the window moves), at s - 10 (the move inside a match) or at
// s - 40 (a match that ends where it moves), in turn.
// "tied<d>": random bytes where, at every multiple s of d, the match pending at s - 1 and the one
// found at s are both 40 long (the bytes from s - 1 copied from 1000 back, those from s copied
// to 2000 back), so that the step resumed after the move meets the lazy rule's tie.
Bytes make_input(const std::string& kind, std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b;
    b.reserve(n);
    if (kind == "zeros") {
        b.assign(n, 0);
    } else if (kind == "pattern") {
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>("abcab"[i % 5]));
    } else if (kind.rfind("planted", 0) == 0) {
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(gen()));
        const std::size_t d = std::stoul(kind.substr(7));
        for (std::size_t s = d, j = 0; s + 40 < n; s += d, ++j) {
            const std::size_t at = s - (j % 3 == 0 ? 1 : j % 3 == 1 ? 10 : 40);
            std::copy(b.begin() + static_cast<std::ptrdiff_t>(at - 1000), b.begin() + static_cast<std::ptrdiff_t>(at - 960),
                      b.begin() + static_cast<std::ptrdiff_t>(at));
        }
    } else if (kind.rfind("tied", 0) == 0) {
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(gen()));
        const std::size_t d = std::stoul(kind.substr(4));
        for (std::size_t s = d; s + 41 < n; s += d) {
            const auto at = [&b](std::size_t i) { return b.begin() + static_cast<std::ptrdiff_t>(i); };
            std::copy_n(at(s - 1001), 40, at(s - 1));
            std::copy_n(at(s), 40, at(s - 2000));
        }
    } else if (kind == "random") {
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(gen()));
    } else if (kind == "trigrams") {
        // Few distinct three-byte strings: chains of hundreds of candidates, too_flag at once.
        while (b.size() < n) {
            const char* w[] = {"the ", "then ", "they ", "them ", "thee "};
            for (const char* c = w[gen() % 5]; *c && b.size() < n; ++c) b.push_back(static_cast<std::uint8_t>(*c));
        }
    } else {  // mixed: words, runs, random stretches and copies from far back
        const char* words[] = {"alpha ", "beta ", "gamma\n", "delta, ", "epsilon; ", "zeta ", "eta\t"};
        while (b.size() < n) {
            const unsigned r = gen() % 10;
            if (r < 6) {
                for (const char* c = words[gen() % 7]; *c; ++c) b.push_back(static_cast<std::uint8_t>(*c));
            } else if (r == 6) {
                b.insert(b.end(), 20 + gen() % 600, static_cast<std::uint8_t>(gen()));
            } else if (r == 7) {
                for (unsigned k = gen() % 300; k > 0; --k) b.push_back(static_cast<std::uint8_t>(gen()));
            } else if (b.size() > 1000) {
                const std::size_t from = b.size() - 1 - gen() % std::min<std::size_t>(b.size() - 1, 40000);
                const std::size_t len = 3 + gen() % 400;
                for (std::size_t k = 0; k < len; ++k) b.push_back(b[from + k]);
            }
        }
        b.resize(n);
    }
    return b;
}

std::vector<std::uint32_t> flatten(const SymbolList& list, std::size_t from = 0) {
    std::vector<std::uint32_t> v;
    SymbolList::Cursor c(list, from);
    for (std::size_t i = from; i < list.size(); ++i) {
        std::uint16_t s, p;
        c.next(s, p);
        v.push_back(static_cast<std::uint32_t>(s) << 16 | p);
    }
    return v;
}

// --- The state after a slide

struct Parser {
    explicit Parser(int method) { enc.encode_alloc(method); }
    SlideEncoder enc;
    unsigned d() const { return enc.dicsiz; }
};

SegmentParse whole(const Bytes& data, std::int64_t tail_start) {
    SegmentParse p;
    p.bytes = data.data();
    p.size = data.size();
    p.to_eof = true;
    p.tail_start = tail_start;
    return p;
}

SegmentParse from_slide(const Bytes& data, std::int64_t s, unsigned d) {
    SegmentParse p;
    p.offset = s - d;
    p.bytes = data.data() + p.offset;
    p.size = data.size() - static_cast<std::size_t>(p.offset);
    p.to_eof = true;
    p.start = s;
    return p;
}

// At every slide of a sequential parse, the rebuilt window and chains with the lazy state the
// parse had there continue exactly as the parse did; each kind of state occurs.
TEST(SplitState, EverySlideResumesExactly) {
    bool pending = false, deep_in_match = false, match_end = false;
    for (int method : {5, 6}) {
        for (std::string kind : {"mixed", "zeros", "pattern", "trigrams", "random", "planted", "tied"}) {
            Parser seq(method), seg(method);
            const unsigned d = seq.d();
            if (kind == "planted" || kind == "tied") kind += std::to_string(d);
            const Bytes data = make_input(kind, 9 * d + 300, 7);
            const std::vector<std::uint32_t> all = [&] {
                SegmentParse p = whole(data, SegmentParse::NO_END);
                seq.enc.parse_segment(p);
                return flatten(p.symbols);
            }();
            for (std::int64_t s = d; s + d + 256 <= static_cast<std::int64_t>(data.size()); s += d) {
                SegmentParse first = whole(data, s);
                seq.enc.parse_segment(first);
                ASSERT_TRUE(first.crossed_tail);
                ASSERT_EQ(flatten(first.symbols), all);  // the watch changes nothing
                const LazyState& at = first.at_tail;
                pending |= at.kind == LazyState::in_step && at.len >= 3;
                deep_in_match |= at.kind == LazyState::in_match && at.len > 0;
                match_end |= at.kind == LazyState::in_match && at.len == 0;

                SegmentParse rest = from_slide(data, s, d);
                rest.state = first.at_tail;
                seg.enc.parse_segment(rest);
                ASSERT_FALSE(rest.overran);
                std::vector<std::uint32_t> joined(all.begin(), all.begin() + first.symbols_at_tail);
                const std::vector<std::uint32_t> tail = flatten(rest.symbols);
                joined.insert(joined.end(), tail.begin(), tail.end());
                ASSERT_EQ(joined, all) << kind << " method " << method << " slide " << s;
            }
        }
    }
    EXPECT_TRUE(pending) << "a slide with a pending match";
    EXPECT_TRUE(deep_in_match) << "a slide inside a match";
    EXPECT_TRUE(match_end) << "a slide where a match ends";
}

// Hand-made zones after one boundary: two parses agree only at one position with the same
// pending match (distance and length) and the same set of too_flag bits raised since the last
// slide, in whatever order they were raised.  (Counts that differ make sets of different sizes:
// the count is the quick rejection, the set the test.)
struct Point {
    std::uint16_t rel, dist, len;
    unsigned epoch;
    std::uint16_t nraised;
};

ParseZone zone_of(std::int64_t start, std::uint32_t first_symbol, std::vector<std::uint16_t> raised,
                  std::vector<std::uint32_t> epochs, const std::vector<Point>& points) {
    ParseZone z;
    z.start = start;
    z.end = start + 0x8000;
    z.first_symbol = first_symbol;
    z.raised = std::move(raised);
    z.epochs = std::move(epochs);
    for (const Point& p : points)
        z.points.push_back({p.rel, p.dist, p.nraised,
                            static_cast<std::uint16_t>(p.epoch << ParsePoint::LEN_BITS | p.len)});
    return z;
}

TEST(SplitJoin, AgreementNeedsTheSameMatchAndRaisedBits) {
    const std::int64_t s = 3 << 15;
    // The earlier parse: symbols 100, 101, 102 at 0, 3 and 9; bits 7 and 3 raised before 9.
    const ParseZone earlier = zone_of(s, 100, {7, 3}, {0}, {{0, 1, 3, 0, 0}, {3, 12, 5, 0, 1}, {9, 40, 4, 0, 2}});
    struct Case {
        const char* what;
        ParseZone later;
        bool found;
        std::uint32_t before, after;
    };
    const Case cases[] = {
        {"the same state at 9", zone_of(s, 50, {3, 7}, {0}, {{2, 1, 3, 0, 0}, {9, 40, 4, 0, 2}}), true, 102, 51},
        {"the same state at 3 first", zone_of(s, 50, {7}, {0}, {{3, 12, 5, 0, 1}, {9, 40, 4, 0, 1}}), true, 101, 50},
        {"another distance", zone_of(s, 50, {3, 7}, {0}, {{9, 41, 4, 0, 2}}), false, 0, 0},
        {"another length", zone_of(s, 50, {3, 7}, {0}, {{9, 40, 5, 0, 2}}), false, 0, 0},
        {"fewer raised bits", zone_of(s, 50, {7}, {0}, {{9, 40, 4, 0, 1}}), false, 0, 0},
        {"another raised bit", zone_of(s, 50, {7, 4}, {0}, {{9, 40, 4, 0, 2}}), false, 0, 0},
        {"another position only", zone_of(s, 50, {3, 7}, {0}, {{8, 40, 4, 0, 2}}), false, 0, 0},
        {"another zone", zone_of(s + 0x8000, 50, {3, 7}, {0}, {{9, 40, 4, 0, 2}}), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Agreement a = find_agreement(earlier, c.later);
        EXPECT_EQ(a.found, c.found);
        if (a.found && c.found) {
            EXPECT_EQ(a.before, c.before);
            EXPECT_EQ(a.after, c.after);
        }
    }
    // Bits raised before a slide inside the zone are cleared by it: only those after it count.
    const ParseZone slid = zone_of(s, 10, {1, 2, 5}, {0, 2}, {{9, 40, 4, 1, 1}});
    EXPECT_TRUE(find_agreement(slid, zone_of(s, 20, {9, 5}, {0, 1}, {{9, 40, 4, 1, 1}})).found);
    EXPECT_FALSE(find_agreement(slid, zone_of(s, 20, {5, 9}, {0, 1}, {{9, 40, 4, 1, 1}})).found);
}

// Where the guessed parse and the true one agree, the guessed one's symbols from there are the
// true ones.  Text agrees at every boundary, also after too_flag bits were raised in the zone;
// a period that fills whole matches keeps the two parses out of step to the zone's end.
TEST(SplitState, AgreementGivesTheSequentialStream) {
    int with_flags = 0;
    for (int method : {5, 6}) {
        for (const char* kind : {"mixed", "trigrams", "pattern", "zeros"}) {
            Parser seq(method), seg(method);
            const unsigned d = seq.d();
            const Bytes data = make_input(kind, 8 * d + 77, 3);
            for (std::int64_t s = d; s + d + 256 <= static_cast<std::int64_t>(data.size()); s += 2 * d) {
                SegmentParse truth = whole(data, s);
                seq.enc.parse_segment(truth);
                SegmentParse guess = from_slide(data, s, d);
                guess.head_end = s + d + d / 2;
                seg.enc.parse_segment(guess);
                const Agreement a = find_agreement(truth.tail, guess.head);
                const bool text = std::string(kind) == "mixed" || std::string(kind) == "trigrams";
                EXPECT_EQ(a.found, text) << kind << " method " << method << " slide " << s;
                if (!a.found) continue;
                if (!guess.head.raised.empty()) ++with_flags;
                const std::vector<std::uint32_t> all = flatten(truth.symbols);
                std::vector<std::uint32_t> joined(all.begin(), all.begin() + a.before);
                const std::vector<std::uint32_t> tail = flatten(guess.symbols, a.after);
                joined.insert(joined.end(), tail.begin(), tail.end());
                ASSERT_EQ(joined, all) << kind << " method " << method << " slide " << s;
            }
        }
    }
    EXPECT_GT(with_flags, 0);
}

// A parse again from the exact state, meeting the guessed parse at the first symbol start after
// a slide where both stand alike, takes the guessed parse's symbols from there: the joined
// stream is the sequential one.  Text meets at once; a period that fills whole matches keeps the
// two out of step, and the parse again then runs to its end.  The slides noted are those of
// the window, with the symbols emitted by then.
TEST(SplitState, AParseAgainMeetsTheGuessedOneAtASlide) {
    int met = 0, apart = 0;
    for (int method : {5, 6}) {
        for (std::string kind : {"mixed", "trigrams", "pattern", "zeros", "planted"}) {
            Parser seq(method), seg(method);
            const unsigned d = seq.d();
            if (kind == "planted") kind += std::to_string(d);
            const Bytes data = make_input(kind, 8 * d + 77, 5);
            const std::vector<std::uint32_t> all = [&] {
                SegmentParse p = whole(data, SegmentParse::NO_END);
                seq.enc.parse_segment(p);
                for (std::size_t k = 0; k < p.slides.size(); ++k) {
                    EXPECT_EQ(p.slides[k].at, static_cast<std::int64_t>((k + 1) * d));
                    if (p.slides[k].top >= 0) {  // else the input ended first
                        EXPECT_GT(p.slides[k].top, p.slides[k].at - 1);
                        EXPECT_LE(p.slides[k].symbols, p.slides[k].top_symbol);
                    }
                }
                EXPECT_EQ(p.slides.size(), (data.size() - 1) / d);
                return flatten(p.symbols);
            }();
            for (std::int64_t s = d; s + d + 256 <= static_cast<std::int64_t>(data.size()); s += 2 * d) {
                SegmentParse truth = whole(data, s);
                seq.enc.parse_segment(truth);
                SegmentParse guess = from_slide(data, s, d);
                seg.enc.parse_segment(guess);
                SegmentParse again = from_slide(data, s, d);
                again.state = truth.at_tail;
                again.meet = &guess.slides;
                seg.enc.parse_segment(again);
                std::vector<std::uint32_t> joined(all.begin(), all.begin() + truth.symbols_at_tail);
                const std::vector<std::uint32_t> own = flatten(again.symbols);
                if (again.met) {
                    ++met;
                    const std::size_t k = again.met_slide;
                    ASSERT_EQ(again.symbols.size(), again.slides[k].top_symbol);
                    const std::vector<std::uint32_t> rest = flatten(guess.symbols, guess.slides[k].top_symbol);
                    joined.insert(joined.end(), own.begin(), own.end());
                    joined.insert(joined.end(), rest.begin(), rest.end());
                } else {
                    ++apart;
                    joined.insert(joined.end(), own.begin(), own.end());
                }
                ASSERT_EQ(joined, all) << kind << " method " << method << " slide " << s;
            }
        }
    }
    EXPECT_GT(met, 0);
    EXPECT_GT(apart, 0);
}

// --- The driver against the member encoder

// Records compressed writes as (progress characters shown before, bytes) on an unbuffered stream.
struct Recorded {
    std::string line;
    std::string bytes;
    std::vector<std::pair<std::size_t, std::size_t>> writes;  // (line length, bytes so far)
};

// Notes each write with the progress line as it stood.
class RecordingSink final : public ByteSink {
public:
    explicit RecordingSink(Recorded& r) : ByteSink(&test_run(), "out"), r_(r) {}
    bool put(std::span<const std::uint8_t> bytes) override {
        r_.bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        r_.writes.emplace_back(r_.line.size(), r_.bytes.size());
        return true;
    }

private:
    Recorded& r_;
};

struct Outcome {
    Recorded rec;
    std::uint16_t crc = 0;
    std::int64_t original = 0, packed = 0;
    std::string tag;
};

std::FILE* file_of(const Bytes& data) {
    std::FILE* f = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    std::rewind(f);
    return f;
}

// size: the size the header gives, the output's ceiling (the file's own unless it grew).
Outcome sequential(const Bytes& data, int method, std::int64_t size = -1) {
    Outcome o;
    Indicator ind(&o.rec.line, false, false, 0);
    MemberEncoder enc(test_run(), ind, TextOptions{}, method);
    std::FILE* in = file_of(data);
    FileSource source(test_run(), in, "file");
    RecordingSink out(o.rec);
    char tag[5];
    o.crc = enc.encode_kvzuf(source, out, size >= 0 ? size : static_cast<std::int64_t>(data.size()), &o.original, &o.packed, "file", tag);
    o.tag.assign(tag, 5);
    std::fclose(in);
    return o;
}

// Runs the tasks on one match finder, in the order handed over, only when one of them is
// waited for: the feeder runs ahead of the blocks it has handed on, as with many threads.
// Counts the parses, and among the parses again those that met the first parse; `bufsiz`
// sets the blocks' buffer (0: the coder's own); `before` runs before each task.
class InlineRunner final : public SegmentRunner {
public:
    explicit InlineRunner(int method) { enc_.encode_alloc(method); }
    unsigned parallelism() const override { return 3; }
    void post(SplitTask& job) override { queue_.push_back(&job); }
    void wait(SplitTask& job) override {
        while (std::find(queue_.begin(), queue_.end(), &job) != queue_.end()) {
            SplitTask* t = queue_.front();
            queue_.pop_front();
            run(*t);
        }
    }
    // A task handed over has run once it is out of the queue: the joining thread links and
    // commits ahead what has.
    bool finished(SplitTask& job) override { return std::find(queue_.begin(), queue_.end(), &job) == queue_.end(); }
    unsigned block_size() override { return bufsiz ? bufsiz : SegmentRunner::block_size(); }
    int parses = 0, met = 0;
    unsigned bufsiz = 0;
    std::function<void(SplitTask&)> before;

private:
    void run(SplitTask& job) {
        if (before) before(job);
        job.run(enc_);
        if (auto* s = dynamic_cast<SegmentJob*>(&job)) {
            ++parses;
            met += s->parse.meet && s->parse.met;
        }
    }
    SlideEncoder enc_;
    std::deque<SplitTask*> queue_;
};

Outcome split(const Bytes& data, int method, const SplitOptions& options, InlineRunner* with = nullptr,
              std::int64_t size = -1) {
    Outcome o;
    Indicator ind(&o.rec.line, false, false, 0);
    InlineRunner own(method);
    InlineRunner& runner = with ? *with : own;
    std::FILE* in = file_of(data);
    RecordingSink out(o.rec);
    SplitResult r;
    EXPECT_TRUE(split_encode(fileno(in), out, size >= 0 ? size : static_cast<std::int64_t>(data.size()), method, "file", ind, runner,
                             options, r));
    std::fclose(in);
    o.crc = r.crc;
    o.original = r.original;
    o.packed = r.packed;
    o.tag.assign(r.method_tag, 5);
    return o;
}

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
    EXPECT_EQ(a.rec.bytes, b.rec.bytes) << what;
    EXPECT_EQ(a.rec.line, b.rec.line) << what;
    EXPECT_EQ(a.rec.writes, b.rec.writes) << what;
    EXPECT_EQ(a.original, b.original) << what;
    EXPECT_EQ(a.packed, b.packed) << what;
    EXPECT_EQ(a.tag, b.tag) << what;
    if (a.packed < a.original) {
        EXPECT_EQ(a.crc, b.crc) << what;  // a stored file's CRC is taken again
    }
}

// Sizes around a window and around segment boundaries, every kind of input, with the parses
// allowed to agree and forbidden to (every segment then parsed again from the exact state).
// Only the block coders split, only bytes read as they are (a converted file's coded length is
// not its size), and only from SPLIT_MIN_SIZE on.
TEST(SplitEncode, WhichFilesSplit) {
    const TextOptions plain{}, text{true, false}, euc{true, true};
    struct Case {
        int method;
        TextOptions text;
        std::int64_t size;
        bool splits;
    } cases[] = {
        {KV5, plain, SPLIT_MIN_SIZE, true},      {KV6, plain, SPLIT_MIN_SIZE, true},
        {KV6, plain, SPLIT_MIN_SIZE - 1, false}, {KV1, plain, SPLIT_MIN_SIZE, false},
        {KV0, plain, SPLIT_MIN_SIZE, false},     {KV6, text, SPLIT_MIN_SIZE, false},
        {KV5, euc, SPLIT_MIN_SIZE, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file_splits(c.method, c.text, c.size), c.splits)
            << c.method << " " << c.text.text_mode << c.text.euc_mode << " " << c.size;
}

TEST(SplitEncode, SameBytesLineAndWritesAsOneThread) {
    struct Mode {
        const char* name;
        bool never_agree, never_meet;
    };
    const Mode modes[] = {{"", false, false}, {" never agreeing", true, false}, {" never meeting", true, true}};
    int met = 0;
    for (int method : {5, 6}) {
        const std::int64_t d = std::int64_t{1} << (method == 5 ? 13 : 15);
        const std::int64_t seg = 3 * d;
        SplitOptions opt;
        opt.segment = static_cast<std::size_t>(seg);
        for (std::string kind : {"mixed", "zeros", "pattern", "trigrams", "random", "planted"}) {
            if (kind == "planted") kind += std::to_string(d);
            for (std::int64_t n : {d - 1, d, d + 1, 2 * seg - 1, 2 * seg, 2 * seg + 1, 7 * seg + d / 2}) {
                const Bytes data = make_input(kind, static_cast<std::size_t>(n), static_cast<unsigned>(n));
                const Outcome want = sequential(data, method);
                for (const Mode& mode : modes) {
                    const std::string what = kind + " method " + std::to_string(method) + " size " +
                                             std::to_string(n) + mode.name;
                    opt.never_agree = mode.never_agree;
                    opt.never_meet = mode.never_meet;
                    InlineRunner runner(method);
                    expect_same(want, split(data, method, opt, &runner), what);
                    met += runner.met;
                    if (mode.never_agree && n > 4 * seg) {
                        EXPECT_GT(runner.parses, static_cast<int>(n / seg)) << what;
                    }
                }
            }
        }
    }
    EXPECT_GT(met, 0);  // the parses again of text meet the first ones
}

// Blocks of a small buffer end near every join and every slide, in the parse again too: the
// bytes are still those of the one-thread coder with that buffer.
TEST(SplitEncode, SmallBlocksEndAtJoinsAndSlidesAlike) {
    constexpr std::uint16_t bufsiz = 600;
    for (int method : {5, 6}) {
        const std::int64_t d = std::int64_t{1} << (method == 5 ? 13 : 15);
        SplitOptions opt;
        opt.segment = static_cast<std::size_t>(2 * d);
        for (std::string kind : {"mixed", "planted", "trigrams"}) {
            if (kind == "planted") kind += std::to_string(d);
            const Bytes data = make_input(kind, static_cast<std::size_t>(9 * d + 321), 8);
            SlideEncoder enc;
            enc.encode_alloc(method);
            BlockEncoder small(enc.bitwriter);
            ASSERT_TRUE(small.alloc_buf(bufsiz));
            EncoderSet* const own = enc.encode_set;
            enc.encode_set = &small;
            const test::Packed want = test::encoder_pack(enc, std::string(data.begin(), data.end()));
            enc.encode_set = own;
            for (bool never_agree : {false, true}) {
                SCOPED_TRACE(kind + " method " + std::to_string(method) + (never_agree ? " never agreeing" : ""));
                opt.never_agree = never_agree;
                InlineRunner runner(method);
                runner.bufsiz = bufsiz;
                const Outcome got = split(data, method, opt, &runner);
                EXPECT_TRUE(got.rec.bytes == want.bytes);
                EXPECT_EQ(got.packed, want.packed);
            }
        }
    }
}

// The file changes between the reads of two slices (the bytes they share differ), or cannot be
// read by positioned reads at all: the split gives up, and says which read failed and why, so
// that the ordinary way meets it where a one-thread run does.
TEST(SplitEncode, SlicesThatDisagreeOrCannotBeReadGiveUp) {
    const Bytes data = make_input("mixed", 600000, 4);
    SplitOptions opt;
    opt.segment = 128 << 10;
    std::FILE* in = file_of(data);
    InlineRunner runner(6);
    int segments = 0;
    runner.before = [&](SplitTask& t) {
        // Before the second slice is read: a byte that the first holds too.
        if (dynamic_cast<SegmentJob*>(&t) && ++segments == 2) {
            const std::uint8_t x = static_cast<std::uint8_t>(~data[(128 << 10) - 100]);
            ASSERT_EQ(::pwrite(fileno(in), &x, 1, (128 << 10) - 100), 1);
        }
    };
    Recorded rec;
    RecordingSink out(rec);
    Indicator ind(&rec.line, false, false, 0);
    SplitResult r;
    EXPECT_FALSE(split_encode(fileno(in), out, static_cast<std::int64_t>(data.size()), 6, "file", ind, runner, opt, r));
    EXPECT_EQ(r.read_failed_at, -1);
    std::fclose(in);

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    InlineRunner plain(6);
    SplitResult p;
    EXPECT_FALSE(split_encode(pipe_ends[0], out, static_cast<std::int64_t>(data.size()), 6, "file", ind, plain, opt, p));
    EXPECT_EQ(p.read_failed_at, 0);
    EXPECT_EQ(p.read_errno, ESPIPE);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// The output stops where the one-thread run's does: random bytes reach the file's size.
TEST(SplitEncode, StopsAtTheFileSizeWhereOneThreadDoes) {
    for (int method : {5, 6}) {
        const Bytes data = make_input("random", 2000000, 5);
        const Outcome want = sequential(data, method);
        ASSERT_EQ(want.packed, static_cast<std::int64_t>(data.size()));
        SplitOptions opt;
        opt.segment = 128 << 10;
        expect_same(want, split(data, method, opt), "method " + std::to_string(method));
        // A file that grew after its size was taken reaches that size many blocks before its
        // end: nothing the feeder handed on beyond that point shows, neither bits nor reads.
        for (const char* kind : {"random", "mixed"}) {
            const Bytes more = make_input(kind, 3000000, 6);
            const std::int64_t size = kind[0] == 'r' ? 1000000 : 300000;
            const Outcome cut = sequential(more, method, size);
            ASSERT_EQ(cut.packed, size) << kind;
            expect_same(cut, split(more, method, opt, nullptr, size), std::string(kind) + " grown, method " +
                                                                          std::to_string(method));
        }
    }
}

// A seeded mix of sizes and contents.
TEST(SplitEncode, SeededInputs) {
    std::mt19937 gen(11);
    const char* kinds[] = {"mixed", "zeros", "pattern", "trigrams", "random"};
    for (int round = 0; round < 24; ++round) {
        const int method = round % 2 ? 5 : 6;
        const std::size_t n = 1 + gen() % 600000;
        const Bytes data = make_input(kinds[gen() % 5], n, gen());
        SplitOptions opt;
        opt.segment = (2 + gen() % 6) << (method == 5 ? 13 : 15);
        opt.never_agree = gen() % 4 == 0;
        expect_same(sequential(data, method), split(data, method, opt), "round " + std::to_string(round));
    }
}

}  // namespace
}  // namespace kiv

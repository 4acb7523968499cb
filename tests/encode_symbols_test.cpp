// The match finder's symbol streams: the fixed examples, and agreement with a plain
// transcription of the algorithm on data that walks every path (long chains and too_flag,
// shifted hashes, slides, the end of the input).
#include <gtest/gtest.h>

#include <random>

#include "codecs/slide_split.h"
#include "support/decode_streams.h"
#include "support/encode_support.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::lit;
using test::match;
using test::Symbol;

// Streams are compared as text in the short cases, so a failure prints both of them in readable
// form.
std::string show(const std::vector<Symbol>& v) {
    std::string s;
    for (const Symbol& x : v) s += test::describe(x) + " ";
    return s;
}

struct StreamCase {
    const char* label;
    std::string data;
    std::vector<Symbol> expect;
};

class EncoderSymbols : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EncoderSymbols, BothMethodsGiveTheStream) {
    for (int method : {5, 6}) {
        auto enc = std::make_unique<SlideEncoder>();
        enc->encode_alloc(method);
        test::CaptureSet capture;
        enc->encode_set = &capture;
        test::MemIn in(GetParam().data);
        CodingInterface job;
        job.in = &in.src;
        job.original = static_cast<std::int64_t>(GetParam().data.size());
        CrcIo io;
        enc->encode(job, io);
        EXPECT_EQ(show(capture.symbols), show(GetParam().expect)) << "method " << method;
        EXPECT_EQ(capture.starts, 1);
        EXPECT_EQ(capture.ends, 1);  // the end runs even for an empty file
        EXPECT_EQ(job.original, static_cast<std::int64_t>(GetParam().data.size()));
    }
}

// A match is written as length and position, where position p means p + 1 bytes back. In ten_a,
// one literal and match(9, 0) make 1 + 9 = 10 bytes. In three_equal only two bytes remain after
// the first, below the shortest match of 3, so they stay literals. In lazy, match(3, 3) copies
// "abc" from four back and match(7, 7) copies "abcdabc" from eight back.
INSTANTIATE_TEST_SUITE_P(
    Examples, EncoderSymbols,
    ::testing::Values(StreamCase{"empty", "", {}}, StreamCase{"one_byte", "x", {lit('x')}},
                      StreamCase{"three_equal", "aaa", {lit('a'), lit('a'), lit('a')}},
                      StreamCase{"ten_a", "aaaaaaaaaa", {lit('a'), match(9, 0)}},
                      StreamCase{"abc_times_four", "abcabcabcabc", {lit('a'), lit('b'), lit('c'), match(9, 2)}},
                      // The match at X+1 (length 7, one step on) is not longer, so it wins.
                      StreamCase{"lazy",
                                 "abcdabcXabcdabcd",
                                 {lit('a'), lit('b'), lit('c'), lit('d'), match(3, 3), lit('X'), match(7, 7),
                                  lit('d')}},
                      // Spaces before the first byte are the window a decoder starts with.
                      StreamCase{"leading_spaces_match_the_fresh_window", "    ", {lit(' '), match(3, 0)}}),
    [](const auto& info) { return std::string(info.param.label); });

// Rebuilds the data from a symbol stream with a window of spaces; checks every bound on the way.
std::string replay(const std::vector<Symbol>& symbols, unsigned dicsiz, unsigned maxmatch, std::size_t size) {
    std::string out;
    for (const Symbol& s : symbols) {
        if (s.c < 256) {
            out.push_back(static_cast<char>(s.c));
            continue;
        }
        // Codes from 256 up carry the match length: 256 stands for 3 and 509 for 256, the longest
        // match the cap test below expects.
        const unsigned len = s.c - 253u;
        EXPECT_GE(len, 3u);
        EXPECT_LE(len, maxmatch);
        // Since the distance is p + 1, this limit lets a match reach at most dicsiz - 1 bytes
        // back.
        EXPECT_LE(s.p, dicsiz - 2) << "distance must stay below the window";
        EXPECT_LE(out.size() + len, size) << "a match runs past the end of the input";
        // Bytes are copied one at a time because a match may overlap its own output: after "a", a
        // match of length 9 at p = 0 reads each byte just written. The distance stays fixed while
        // out grows, and a source before the first byte reads as a space.
        for (unsigned k = 0; k < len; ++k) {
            const std::size_t back = s.p + 1u;
            out.push_back(back <= out.size() ? out[out.size() - back] : ' ');
        }
    }
    return out;
}

// Byte values run from 0 to alphabet - 1, so a small alphabet forces many short repeats. The
// alphabet must not be 0, as it is the divisor.
std::string random_bytes(std::size_t n, unsigned seed, unsigned alphabet = 256) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(g() % alphabet);
    return s;
}

std::string words(std::size_t n, unsigned seed) {
    static const char* const vocab[] = {"the ", "archive ", "member ", "header ", "of ", "and ", "window ",
                                        "\n", "match ", "code ", "block ", "length ", "a ", "position "};
    std::mt19937 g(seed);
    std::string s;
    while (s.size() < n) s += vocab[g() % 14];
    // The loop may overshoot by part of a word; cutting back gives exactly n bytes, so the last
    // word can be incomplete.
    s.resize(n);
    return s;
}

std::string varied(const std::string& label) {
    if (label == "random") return random_bytes(150000, 1);
    if (label == "text") return words(300000, 2);
    if (label == "zeros") return std::string(200000, '\0');
    if (label == "period2") {
        std::string s;
        while (s.size() < 90000) s += "ab";
        return s;
    }
    if (label == "period7_with_noise") {  // long chains, too_flag, shifted searches, slides
        std::string s;
        std::mt19937 g(3);
        while (s.size() < 250000) {
            s += "kiv-kv6";
            // The extra byte comes after about one group in 41 and moves the following groups out
            // of step with the period of 7.
            if (g() % 41 == 0) s += static_cast<char>(g());
        }
        return s;
    }
    if (label == "small_alphabet") return random_bytes(120000, 4, 3);
    if (label == "runs") {
        std::string s;
        std::mt19937 g(5);
        while (s.size() < 200000) s += std::string(1 + g() % 300, static_cast<char>('a' + g() % 4));
        return s;
    }
    if (label == "binary_records") {
        std::string s;
        for (std::uint32_t i = 0; s.size() < 180000; ++i) {
            // Each 16-byte record mixes fields that change at different rates: two change every
            // time, one is constant and i >> 3 changes every eighth record.
            const std::uint32_t v[4] = {i, i * 7, 0xDEADBEEF, i >> 3};
            s.append(reinterpret_cast<const char*>(v), sizeof v);
        }
        return s;
    }
    // An unknown label gives empty data, on which the comparison below would pass without testing
    // anything, so each listed label needs a branch.
    return {};
}

class EncoderAgainstReference : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(EncoderAgainstReference, SameSymbolsAndTheyRebuildTheInput) {
    const auto [label, method] = GetParam();
    const std::string data = varied(label);
    auto enc = std::make_unique<SlideEncoder>();
    enc->encode_alloc(method);
    const std::vector<Symbol> got = test::encoder_symbols(*enc, data);
    // The reference takes its window and longest match from the encoder under test, so both search
    // under the same limits.
    const std::vector<Symbol> want = test::reference_symbols(data, enc->dicbit, enc->maxmatch);
    // The sizes must agree before the loop, which indexes want by the length of got.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << "symbol " << i << ": " << test::describe(got[i]) << " vs "
                                   << test::describe(want[i]);
    // Agreement with the reference would not reveal a mistake common to both, so the symbols must
    // also rebuild the data.
    EXPECT_EQ(replay(got, enc->dicsiz, enc->maxmatch, data.size()), data);
    // A second member through the same encoder starts from scratch.
    EXPECT_EQ(test::encoder_symbols(*enc, data), got);
}

INSTANTIATE_TEST_SUITE_P(Varied, EncoderAgainstReference,
                         ::testing::Combine(::testing::Values("random", "text", "zeros", "period2",
                                                              "period7_with_noise", "small_alphabet", "runs",
                                                              "binary_records"),
                                            ::testing::Values(5, 6)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_kv" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(EncoderWindow, RepeatAtTheWindowSizeIsNotFoundOneByteCloserIs) {
    for (int method : {5, 6}) {
        auto enc = std::make_unique<SlideEncoder>();
        enc->encode_alloc(method);
        const unsigned dicsiz = enc->dicsiz;
        // The first 60 bytes come again gap bytes after their first place. With a gap of dicsiz -
        // 1 the position is dicsiz - 2, the highest that replay accepts; a gap of dicsiz would
        // need one more.
        for (unsigned gap : {dicsiz - 1, dicsiz}) {
            // Random bytes make other long repeats very unlikely, so the planted one is the match
            // to look for. The seed changes with the gap.
            const std::string block = random_bytes(gap, 9 + gap);
            const std::string data = block + block.substr(0, 60);
            const std::vector<Symbol> s = test::encoder_symbols(*enc, data);
            const bool found = std::find(s.begin(), s.end(), match(60, dicsiz - 2)) != s.end();
            EXPECT_EQ(found, gap == dicsiz - 1) << "method " << method << " gap " << gap;
            // Whether or not the repeat is found, the symbols must still give back the input.
            EXPECT_EQ(replay(s, dicsiz, enc->maxmatch, data.size()), data);
        }
    }
}

TEST(EncoderWindow, LongestMatchIsCappedAtMaxmatch) {
    auto enc = std::make_unique<SlideEncoder>();
    enc->encode_alloc(6);
    // The 779 bytes split into one literal, three matches of 256 and the 10 bytes left over, so
    // the cap applies three times and the rest still becomes a match.
    const std::vector<Symbol> s = test::encoder_symbols(*enc, std::string(1 + 256 * 3 + 10, 'z'));
    const std::vector<Symbol> want = {lit('z'), match(256, 0), match(256, 0), match(256, 0), match(10, 0)};
    EXPECT_EQ(show(s), show(want));
}

// One encoder through many members gives each the bytes a fresh encoder gives, whatever the last
// call left behind: a slide, raised too_flag bits, a longer or shorter member, a stop at the
// ceiling, a failed read, a segment's parse (from the start, stopped early, or from a slide),
// another method.  Some members are built so that one piece of stale state alone moves a match:
// left over, it shows as other bytes, not only as other work.  The first member that differs
// ends the test, so that stale heads (whose chains may loop) fail it before they can hang it.
TEST(EncoderReuse, EveryMemberGetsAFreshEncodersBytes) {
    std::string chains;  // few distinct three-byte strings, none repeated long: chains of hundreds
    std::mt19937 g(11);
    while (chains.size() < 6000) chains += std::string("the ") + static_cast<char>('a' + g() % 26);
    // After `chains` the hashes of "the" and "he " are flagged.  Here "the a" has two matches
    // of three: "theZ", the newer, on its own chain, and "the!A", found only by the shifted
    // search, whose "e!A" has the hash of "e a".  A flag left raised takes the older one.
    const std::string after_flags = "the!A0123theZ4567the a89";
    // The searches at the last bytes read past the end, where a fresh buffer holds spaces:
    // "abc" there matches the newer "abc " longest; the bytes a longer last member left
    // behind it ("QRS") would make the older "abcQRS" the longer one.
    const std::string ends_abc = "abcQRS0123456789abc ZYXWabc";
    const std::string leaves_qrs = std::string(ends_abc.size(), '.') + "QRS" + std::string(40, '.');
    // A head left over points ahead of the search, at the next member's later "PQRS": a match
    // into bytes not yet seen.  (Once such a link is inserted, chains can loop: this comes first.)
    // Once with the heads found again, once with a whole clear (more than a thousand positions).
    const auto pqrs_late = [](std::size_t at) { return std::string(at, '-') + "PQRS"; };
    const auto pqrs_twice = [](std::size_t at) { return "=PQRS" + std::string(at - 5, '=') + "PQRS"; };
    // A member that slides once and ends soon after: the heads the slide rebased point below
    // the next member's first byte.  "  Q" ends there, at the window's last position; heads
    // left over find it again in front of "Qb  Qb", whose own "  Q" has nothing to match.
    SlideEncoder probe;
    probe.encode_alloc(KV6);
    const std::size_t window = probe.dicsiz;
    const std::string slides_by_q = std::string(window - 2, 'x') + "  Q" + std::string(200, 'y');
    // The slide also writes below the first byte, where a fresh buffer has spaces: "th" left
    // there turns "e aQQQQ" at the start into the one long match for the last "the aQQQQ",
    // which the shifted search (hashes of "the" and "he " flagged by then) would take.
    const std::string slides_by_th = std::string(window - 2, 'x') + "th" + std::string(200, 'y');
    const std::string below_start = "e aQQQQ" + chains + "#the aQQQQ";
    enum Kind { pack, fail, parse };
    struct Step {
        const char* label;
        Kind kind;
        int method;
        std::string data;
        std::int64_t ceiling = -1;    // pack: the size limit; parse: where it stops (-1: none)
        std::int64_t from_slide = 0;  // parse: the slide it starts at, in windows
    };
    const Step steps[] = {
        {"pqrs_late", pack, KV6, pqrs_late(100)},
        {"pqrs_early_and_late", pack, KV6, pqrs_twice(100)},
        {"pqrs_late_long", pack, KV6, pqrs_late(2000)},
        {"pqrs_early_and_late_long", pack, KV6, pqrs_twice(2000)},
        {"small", pack, KV6, words(3000, 1)},
        {"shorter", pack, KV6, words(700, 2)},
        {"one_byte", pack, KV6, "q"},
        {"empty", pack, KV6, ""},
        {"long_chains", pack, KV6, chains},
        {"small_after_chains", pack, KV6, chains.substr(0, 900)},
        {"chains_again", pack, KV6, chains},
        {"flags_left_by_chains", pack, KV6, after_flags},
        {"leaves_text_behind", pack, KV6, leaves_qrs},
        {"reads_past_its_end", pack, KV6, ends_abc},
        {"large", pack, KV6, words(150000, 3)},
        {"small_after_large", pack, KV6, words(2000, 4)},
        {"slides_by_q", pack, KV6, slides_by_q},
        {"heads_from_before_the_slide", pack, KV6, "Qb  Qb"},
        {"slides_by_th", pack, KV6, slides_by_th},
        {"shifted_search_below_the_start", pack, KV6, below_start},
        {"ceiling_reached", pack, KV6, random_bytes(20000, 5), 600},
        {"after_ceiling", pack, KV6, words(5000, 6)},
        {"failed_read", fail, KV6, words(4000, 7)},
        {"after_failure", pack, KV6, words(1500, 8)},
        {"other_window", pack, KV5, words(40000, 9)},
        {"small_kv5", pack, KV5, words(300, 10)},
        {"adaptive", pack, KV1, words(12000, 11)},
        {"back_to_kv6", pack, KV6, words(2500, 12)},
        {"parse_stopped", parse, KV6, words(9000, 13), 5000},
        {"after_stopped_parse", pack, KV6, words(8000, 14)},
        {"parse_from_slide", parse, KV6, words(200000, 15), -1, 2},
        {"after_slide_parse", pack, KV6, words(3500, 16)},
        {"last_small", pack, KV6, "abcabcabc"},
    };
    SlideEncoder shared;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        shared.encode_alloc(step.method);
        if (step.kind == fail) {
            test::FailingSource source(step.data);
            struct Quiet final : MessageRecorder {
                void record_message(const std::string&, bool) override {}
            } quiet;
            test_run().set_recorder(&quiet);
            test::MemSink out;
            CodingInterface job;
            job.in = &source;
            job.out = &out.sink;
            job.original = static_cast<std::int64_t>(step.data.size()) + 100;
            CrcIo io;
            EXPECT_THROW(shared.encode(job, io), RunEnded);
            test_run().set_recorder(nullptr);
            continue;
        }
        if (step.kind == parse) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(step.data.data());
            const auto parse_with = [&](SlideEncoder& enc) {
                SegmentParse job;
                job.bytes = bytes;
                job.size = step.data.size();
                job.to_eof = true;
                if (step.ceiling >= 0) job.stop = step.ceiling;
                if (step.from_slide) {
                    // The lazy state there, as a parse from the start records it at its tail.
                    SegmentParse first;
                    first.bytes = job.bytes;
                    first.size = job.size;
                    first.to_eof = job.to_eof;
                    first.stop = job.stop;
                    first.tail_start = step.from_slide * enc.dicsiz;
                    enc.parse_segment(first);
                    job.start = first.tail_start;
                    job.state = first.at_tail;
                }
                enc.parse_segment(job);
                EXPECT_FALSE(job.overran);
                std::vector<Symbol> symbols;
                SymbolList::Cursor c(job.symbols, 0);
                for (std::size_t i = 0; i < job.symbols.size(); ++i) {
                    Symbol x;
                    c.next(x.c, x.p);
                    symbols.push_back(x);
                }
                return symbols;
            };
            SlideEncoder fresh;
            fresh.encode_alloc(step.method);
            EXPECT_EQ(parse_with(shared), parse_with(fresh));
            if (HasFailure()) return;
            continue;
        }
        SlideEncoder fresh;
        fresh.encode_alloc(step.method);
        const test::Packed want = test::encoder_pack(fresh, step.data, step.ceiling);
        const test::Packed got = test::encoder_pack(shared, step.data, step.ceiling);
        EXPECT_EQ(got.bytes, want.bytes);
        EXPECT_EQ(got.packed, want.packed);
        EXPECT_EQ(got.original, want.original);
        EXPECT_EQ(got.crc, want.crc);
        EXPECT_EQ(got.unpackable, want.unpackable);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace kiv

// Joining segments parsed apart into the one symbol stream of the sequential encoder.
//
// What the state after a slide depends on.  The match finder moves its window by dicsiz bytes
// whenever the position reaches the end of the upper half, so the slides fall at every multiple
// of dicsiz of the input.  Right after the slide at s the encoder holds: the bytes
// [s - dicsiz, s + dicsiz + maxmatch) (the look-ahead just read; inside the file when the file
// is long enough, which the splitter requires of every segment start); `hash` with the newest
// position of each hash value among (s - dicsiz, s); the chain links of every such position,
// each list exact up to its first 0, which ends every walk; too_flag all clear; and the lazy
// parse's state.  The chains are built by `insert` from the hash head and the head's links
// alone, and every position is inserted exactly once, in order, whatever the parse did; the
// slide drops every position at or below s - dicsiz.  So inserting the positions
// s - dicsiz + 1 .. s - 1 in order into empty tables gives the same heads and the same lists up
// to their first 0 (behind a 0 both hold leftovers that no walk reads).  The one thing the
// input does not fix is the lazy state: whether the step that crossed the slide was in its
// search (a pending match of some length and offset), inside a match's inserts (so many still
// owed), or at a symbol start.
//
// Why agreement implies the same continuation.  At the top of the main loop, at position p,
// the encoder's next moves depend on: the text and the chains (a function of the input and p,
// as above, given that both parses slid at the same positions, which they do, being at the same
// multiples of dicsiz), the remaining count (likewise), matchlen and matchpos (the match found
// at p), and too_flag.  too_flag is cleared at every slide and raised only by searches; two
// parses at p that raised the same set of bits since the last slide hold the same bitset.  So
// when the earlier segment's parse, run on past the boundary, and the later one's stand at the
// same p with the same (matchlen, p - matchpos) and the same set of raised bits, every later
// step is the same in both, and the later parse's symbols from its symbol at p on are those of
// the sequential run (by induction over the segments: the earlier parse is the sequential one).
// Agreement right after a later slide counts as well: too_flag is empty on both sides there.
// matchpos carries nothing older than p: every search sets it (to p itself when it finds
// nothing), so (matchlen, p - matchpos) is the whole of the pending match.
//
// Where the points are recorded.  Both parses stand right after the slide at the boundary s
// with too_flag clear: the earlier one slid there, the later one starts from the state right
// after that slide.  So their raised bits are compared from s on, and a zone [s, e) holds the
// points of every symbol start from s to e (the later parse's first one is s itself, after the
// rest of the step it guesses).  Two parses that agree at a symbol start stay alike from there
// on, so which agreement is taken does not matter: the later parse's symbols from either are
// the sequential ones.  A zone that passes a slide counts the raised bits from that slide on
// (its epochs), as too_flag is cleared there.
//
// Without agreement.  When no symbol start in the zone agrees (the zone ends before the parses
// meet, or a test forbids it), the later segment is parsed again from the exact lazy state
// that the earlier parse saw at the boundary; that parse is the sequential one by construction.
// It need not run to its end: every parse notes, at the first symbol start after each slide,
// its position, pending match and the too_flag bits raised since the slide (a single search
// lies between, so at most two).  Both parses of the later segment read the same slice and
// slide at the same positions, so where the parse again stands at such a start alike with the
// first parse, the argument above holds there, and the first parse's symbols from that start
// on are the sequential ones; the parse again stops there.  Only starts before the tail's slide
// count, so that the first parse's lazy state at its tail is the sequential one too.  So the
// guess only decides how much work is done twice, never the output.
//
// Block boundaries.  The block coder sends a block when its symbol buffer fills, which depends
// on the kinds of the symbols alone: the fill at any symbol follows from the count of symbols
// and of matches since the block's start, which each list gives in constant time from the
// matches before each word of its match bits (count_words), so the driver in
// pipeline/split_encode finds where each block of the joined stream ends without walking it.
// The blocks are those of the sequential run, and each one's codes and bits depend on its
// symbols alone (the driver gathers and codes them apart and joins their bits in order, and
// replays the reads and the output limit at the same symbols, from the slides each parse
// notes).
#include "codecs/slide_split.h"

#include <algorithm>

namespace kiv {

namespace {

// The bits raised since the point's slide, sorted.
void raised_set(const ParseZone& z, const ParsePoint& p, std::vector<std::uint16_t>& out) {
    const std::uint32_t from = z.epochs[p.epoch()];
    out.assign(z.raised.begin() + from, z.raised.begin() + from + p.nraised);
    std::sort(out.begin(), out.end());
}

}  // namespace

Agreement find_agreement(const ParseZone& earlier, const ParseZone& later) {
    Agreement a;
    if (earlier.start != later.start) return a;
    std::vector<std::uint16_t> x, y;
    std::size_t i = 0, j = 0;
    while (i < earlier.points.size() && j < later.points.size()) {
        const ParsePoint& p = earlier.points[i];
        const ParsePoint& q = later.points[j];
        if (p.rel < q.rel) {
            ++i;
            continue;
        }
        if (q.rel < p.rel) {
            ++j;
            continue;
        }
        if (p.same_state(q)) {
            raised_set(earlier, p, x);
            raised_set(later, q, y);
            if (x == y) {
                a.found = true;
                a.before = earlier.first_symbol + static_cast<std::uint32_t>(i);
                a.after = later.first_symbol + static_cast<std::uint32_t>(j);
                a.at = earlier.start + p.rel;
                return a;
            }
        }
        ++i;
        ++j;
    }
    return a;
}

}  // namespace kiv

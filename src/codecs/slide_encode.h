// The sliding-dictionary encoder (match finder) of the compressing methods.
//
// One SlideEncoder serves a whole run: encode_alloc chooses the method's window, longest match
// and entropy coder and takes the working memory once; encode then compresses one member at a
// time.  The entropy coder in use is `encode_set`.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/coding.h"
#include "codecs/encoder_set.h"
#include "codecs/methods.h"
#include "codecs/slide_split.h"
#include "stream/bitio.h"
#include "stream/crcio.h"

namespace kiv {

constexpr unsigned HSHSIZ = 1u << 15;       // hash values
constexpr unsigned MAX_DICSIZ = 1u << 15;   // largest window
constexpr unsigned MAX_MAXMATCH = 256;
constexpr unsigned TEXT_SLACK = 8;          // room for one word read past the look-ahead
constexpr unsigned CHAIN_LIMIT = 256;       // candidates of one pass that raise too_flag
constexpr unsigned CHAIN_STRIDE = 4;        // links kept per position (see ChainLinks)

// The chain links of one window position q: p[0] is the previous position with the same hash
// (the classic `prev`), p[1] the one before that, and so on.  A search reads CHAIN_STRIDE
// candidates per dependent load instead of one.  A link is only meaningful while every link
// before it is above the search's bound, and the search stops at the first one that is not.
struct ChainLinks {
    std::uint16_t p[CHAIN_STRIDE];
};

class SlideEncoder {
public:
    // Takes the window, longest match and entropy coder from the method's row (1, 5 or 6: the
    // methods with an encoder row).  Takes the
    // working memory on the first call, the coder whenever the row's coder changes; throws
    // std::bad_alloc when it cannot (the driver asks try_alloc and reports it).  Returns method.
    int encode_alloc(int method);
    // The same, false when the memory cannot be had (the run goes on; a pool's worker that
    // gets none leaves its work to the others).
    bool try_alloc(int method);

    // Compresses interface.in into interface.out with interface.original as the
    // ceiling, reading through io (CRC, progress, text conversion).  On return packed holds the
    // bytes written, original the bytes read, io.crc their CRC, bitwriter.unpackable whether the
    // output reached the ceiling.
    void encode(CodingInterface& interface, CrcIo& io);

    // Parses one segment of a file held in memory (slide_split.h): its symbols, zones and the
    // lazy state at its tail go to the job.  Uses no coder and reads no file; the working memory
    // of encode_alloc is reused.
    void parse_segment(SegmentParse& job);

    BitWriter bitwriter;
    // The coder in use: the row's own after encode_alloc; a caller may point it at its own
    // EncoderSet to see the symbol stream, and put the old value back afterwards.
    EncoderSet* encode_set = nullptr;

    unsigned dicbit = 13;
    unsigned dicsiz = 1u << 13;
    unsigned maxmatch = 256;
    unsigned txtsiz = 2 * (1u << 13) + 256;

private:
    friend void run_block_encoder(SlideEncoder& slide, EncoderSet& coder);
    friend void run_fix_adaptive_encoder(SlideEncoder& slide, EncoderSet& coder);

    // Brings the working memory back to a member's starting state (heads zero, no bit raised,
    // text all spaces) by undoing what the last call left (left_), or by clearing it all.
    void begin_member();
    // The first fill of a member's text, at dicsiz, noted in left_.
    std::uint32_t first_fill();
    // The call returns: what left_ notes is all it changed.
    void end_member() {
        left_.hashed_to = pos + 1;
        left_.known = true;
    }
    // The rest of a step interrupted by a slide (parse_segment).  It ends long before the next
    // slide, so nothing of it is watched.
    template <class Set>
    void resume_step(const LazyState& state, Set& set);
    // The main loop: literals and matches with the lazy rule, handed to set.output.
    template <class Set, class Watch>
    void encode_symbols(Set& set, Watch& watch);
    template <class Set>
    void encode_symbols(Set& set) {
        NoWatch none;
        encode_symbols(set, none);
    }
    // True when the window moved (pos is dicsiz again).
    bool get_next() {
        --remainder;
        bool slid = false;
        if (++pos >= txtsiz - maxmatch) {
            update();
            slid = true;
        }
        hval = roll(hval, text[pos + 2]);
        prefetch_ahead();
        return slid;
    }
    // The hash of the three bytes from one position on, from that of the position before and
    // the newest of its bytes.
    static std::uint32_t roll(std::uint32_t h, std::uint8_t next) { return ((h << 5) ^ next) & (HSHSIZ - 1); }
    static std::uint32_t hash_at(const std::uint8_t* p) {
        return ((static_cast<std::uint32_t>(p[0]) << 10) ^ (static_cast<std::uint32_t>(p[1]) << 5) ^ p[2]) &
               (HSHSIZ - 1);
    }
    // Asks the caches for what the searches a few positions on will read: the hash heads
    // further ahead, the chain links and bytes of the nearer ones.  Only a hint: the output does
    // not depend on it.
    void prefetch_ahead() const {
        const std::uint8_t* const t = &text[pos];
        __builtin_prefetch(&hash[hash_at(t + 8)]);
        const std::uint32_t q = hash[hash_at(t + 4)];
        __builtin_prefetch(&prev[q & (dicsiz - 1)]);
        __builtin_prefetch(&text[q]);
    }
    [[gnu::noinline]] void update();
    void match_insert();
    void insert() {
        static_assert(sizeof(ChainLinks) <= 8 && std::endian::native == std::endian::little,
                      "the links of a position move as one little-endian word");
        const std::uint16_t head = hash[hval];
        std::uint64_t older = 0;
        std::memcpy(&older, &prev[head & (dicsiz - 1)], sizeof(ChainLinks));
        const std::uint64_t fresh = older << 16 | head;  // p[0] = head, p[i] = older.p[i - 1]
        std::memcpy(&prev[pos & (dicsiz - 1)], &fresh, sizeof(ChainLinks));
        hash[hval] = static_cast<std::uint16_t>(pos);
    }
    std::uint32_t fill_text(std::uint8_t* at, std::uint32_t n);

    std::unique_ptr<std::uint16_t[]> hash;
    std::unique_ptr<ChainLinks[]> prev;
    std::unique_ptr<std::uint8_t[]> text;
    // One bit per hash value (a bitset keeps it in the first-level cache).
    std::unique_ptr<std::uint64_t[]> too_flag;
    bool too_flag_at(std::uint32_t h) const { return (too_flag[h >> 6] >> (h & 63)) & 1; }
    void raise_too_flag(std::uint32_t h) {
        std::uint64_t& word = too_flag[h >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (h & 63);
        if (raised_log_ && !(word & bit)) raised_log_->push_back(static_cast<std::uint16_t>(h));
        word |= bit;
        left_.raised = true;
    }
    // parse_segment: where the bits raised since the last slide are noted (none: not noted).
    std::vector<std::uint16_t>* raised_log_ = nullptr;

    // What the current or last call changed since begin_member.  `known` is raised only when
    // the call returns, so a call left by an exception (or memory just taken) has all cleared.
    struct Leftover {
        bool known = false;
        bool all_heads = false;  // heads rebased by a slide or filled from a window: clear all
        bool raised = false;     // some too_flag bit was raised
        std::uint32_t hashed_from = 0, hashed_to = 0;  // positions inserted, when not all_heads
        std::uint32_t text_from = 0, text_to = 0;      // the span of text written
    };
    Leftover left_;

    std::uint32_t pos = 0;
    std::uint32_t remainder = 0;
    std::uint32_t hval = 0;
    int matchlen = 0;
    std::uint32_t matchpos = 0;
    std::uint32_t encoded_origsize = 0;

    CrcIo* io_ = nullptr;
    ByteSource* in_ = nullptr;
    // parse_segment reads from memory instead: src_ up to src_end_, the file's end there or not.
    const std::uint8_t* src_ = nullptr;
    const std::uint8_t* src_end_ = nullptr;
    bool src_eof_ = false;
    bool* src_overran_ = nullptr;

    // The row's coder and how to run the match finder with it (EncoderRow).
    std::unique_ptr<EncoderSet> coder_;
    decltype(EncoderRow::make) coder_make_ = nullptr;
    decltype(EncoderRow::run) coder_run_ = nullptr;
};

}  // namespace kiv

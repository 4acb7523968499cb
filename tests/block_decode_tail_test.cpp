// The block decoder's hot loop against its careful paths: random symbol streams that exercise
// every kind of match copy (short distances, overruns, the window end, the end of a buffer of
// several windows, "-kv4-" positions beyond the window), and one stream cut at every offset
// near the reader's chunk boundaries.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codecs/coding.h"
#include "codecs/block_decode.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "support/block_streams.h"
#include "support/decode_streams.h"

namespace kiv {
namespace {

using test::Sym;

// Literals, and matches of every length whose distances favour the copy's special cases
// (1, 2..7, 8..15, 16 and more, the whole window); for "-kv4-" positions reach past the window.
// Without long matches (3 to 6 bytes) the stream is about half as long as the output.
std::vector<Sym> random_symbols(std::size_t n, unsigned dicbit, unsigned max_pos, unsigned seed,
                                bool long_matches = true) {
    std::mt19937 rng(seed);
    std::vector<Sym> syms;
    for (std::size_t i = 0; i < n; ++i) {
        if (rng() % 3 == 0) {
            syms.push_back({static_cast<unsigned>(rng() % 256)});
            continue;
        }
        const unsigned length = !long_matches ? 3 + rng() % 4 : rng() % 4 == 0 ? 3 + rng() % 254 : 3 + rng() % 20;
        unsigned pos;
        switch (rng() % 5) {
        case 0: pos = rng() % 16; break;
        case 1: pos = (1u << dicbit) - 1 - rng() % 4; break;
        default: pos = rng() % (max_pos + 1); break;
        }
        syms.push_back({length + 253, pos > max_pos ? max_pos : pos});
    }
    return syms;
}

// Decodes `packed` (the file holding only `file_bytes` of it) through the hot loop or through
// the decode_c/decode_p symbol loop, in a buffer of `windows` windows after the history;
// returns the bytes written.
std::string decode_with(const std::string& packed, std::size_t file_bytes, std::int64_t original, int method,
                        bool symbol_loop, std::size_t windows = 1) {
    test::MemIn in(packed.substr(0, file_bytes));
    test::MemSink out;
    CrcIo io;
    const CodingInterface job = decoding_job(&in.src, &out.sink, original, static_cast<std::int64_t>(packed.size()), method);
    test::HandDecoder hand(job, io, windows);
    SlideDecoder& slide = hand.slide;
    BlockDecoder coder(slide.reader);
    coder.decode_start(slide);
    if (symbol_loop)
        slide.decode_symbols(coder);
    else
        coder.decode_member(slide);
    slide.finish();
    return out.str();
}

TEST(BlockDecodeTail, RandomSymbolsGiveTheReferenceBytesInEveryMethod) {
    struct Case {
        int method;
        unsigned max_pos;
    };
    for (const Case& k : {Case{KV4, 8191}, Case{KV5, 8191}, Case{KV6, 32767}}) {
        const unsigned dicbit = test::dicbit_of(k.method);
        const std::vector<Sym> syms = random_symbols(30000, dicbit, k.max_pos, 7 + k.method);
        const std::string want = test::simulate(syms, dicbit);
        const std::string packed = test::encode_fixed_symbols(syms, dicbit, 4000);
        const auto size = static_cast<std::int64_t>(want.size());
        // Buffers of one window (the history moves at every window), two, and five (the output
        // passes the end of the windows several times, matches running across it).
        for (const std::size_t windows : {1, 2, 5}) {
            EXPECT_TRUE(decode_with(packed, packed.size(), size, k.method, false, windows) == want) << k.method;
            EXPECT_TRUE(decode_with(packed, packed.size(), size, k.method, true, windows) == want) << k.method;
        }
        // Stopping on the byte count inside a match still writes that match whole.
        const std::string cut = decode_with(packed, packed.size(), size / 2, k.method, false);
        EXPECT_GE(cut.size(), static_cast<std::size_t>(size / 2));
        EXPECT_TRUE(want.compare(0, cut.size(), cut) == 0) << k.method;
    }
}

TEST(BlockDecodeTail, StreamsEndingNearChunkBoundariesAgreeWithTheSymbolLoop) {
    // Each compressed size near a multiple of the reader's chunk ends the wide refills at a
    // different place; past it the member yields zero bits, past the file's end 0xFF bytes.
    constexpr std::size_t chunk = BitReader::CHUNK_SIZE;
    const unsigned dicbit = test::dicbit_of(KV5);
    const std::vector<Sym> syms = random_symbols(110000, dicbit, 8191, 3, false);
    const std::string full = test::encode_fixed_symbols(syms, dicbit, 5000);
    ASSERT_GT(full.size(), 2 * chunk + 40);
    const std::int64_t original = static_cast<std::int64_t>(test::simulate(syms, dicbit).size());
    for (std::size_t boundary : {chunk, 2 * chunk}) {
        for (std::size_t size = boundary - 12; size <= boundary + 12; ++size) {
            const std::string packed = full.substr(0, size);
            for (std::size_t file_bytes : {size, size - 5}) {
                const std::string hot = decode_with(packed, file_bytes, original, KV5, false);
                EXPECT_TRUE(hot == decode_with(packed, file_bytes, original, KV5, true))
                    << "size " << size << ", file " << file_bytes;
                EXPECT_GE(hot.size(), static_cast<std::size_t>(original));
            }
        }
    }
}

}  // namespace
}  // namespace kiv

// One member decoded on several threads gives what one thread gives: bytes, CRC, messages,
// progress line, bytes read and the stream's place, for sound and damaged members alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fuzz/parallel_decode_fuzz_entry.h"
#include "codecs/block_search.h"
#include "codecs/methods.h"
#include "support/block_streams.h"
#include "support/fuzz_corpus.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using Outcome = fuzz::ThreadsOutcome;

Outcome decode_in_file(const std::string& packed, std::int64_t original, int method, unsigned threads,
                       std::uint64_t stretch, bool verify, long file_bytes = -1) {
    return fuzz::decode_in_file(test_run(), packed, original, method, threads, stretch, verify, file_bytes);
}

// The member on 2, 3 and 16 threads, tested (decoded on the threads) and extracted (decoded by
// the pool as a whole member), against one thread.
void expect_as_one_thread(const std::string& packed, std::int64_t original, int method, std::uint64_t stretch,
                          long file_bytes = -1) {
    for (bool verify : {true, false}) {
        const Outcome one = decode_in_file(packed, original, method, 1, stretch, verify, file_bytes);
        for (unsigned threads : {2u, 3u, 16u}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, stretch " << stretch << (verify ? ", t" : ", x"));
            EXPECT_EQ(decode_in_file(packed, original, method, threads, stretch, verify, file_bytes), one);
        }
    }
}

std::string noise(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

std::string words(std::size_t n) {
    static const char* const w[] = {"the ", "block ", "starts ", "<div class=\"x\">", "window ", "\n", "of ", "32768 "};
    std::string s;
    std::uint32_t seed = 7;
    while (s.size() < n) {
        seed = seed * 1103515245u + 12345u;
        s += w[(seed >> 16) % 8];
    }
    s.resize(n);
    return s;
}

// A block of 8-bit literals and no matches: its codes are the bytes themselves, so any bits
// can be planted in it.  (Code-length code: the single symbol 10, a length of 8; 256 literal
// lengths; the single position class 0.)
template <class B>
void put_literal_block(B& b, const std::string& bytes, unsigned pbit) {
    b.put(static_cast<std::uint32_t>(bytes.size()), 16);
    test::put_single(b, 5, 10);
    b.put(256, 9);
    test::put_single(b, pbit, 0);
    for (unsigned char c : bytes) b.put(c, 8);
}

TEST(ParallelDecode, SoundMembersAsOneThread) {
    struct Case {
        const char* what;
        std::string data;
        std::size_t block_symbols;
    };
    const std::string period = [] {
        std::string s;
        while (s.size() < 150000) s += "0123456789abcdefghij-";
        return s;
    }();
    const std::vector<Case> cases = {
        {"periodic", period, 700},
        {"a run of zero bytes", std::string(200000, '\0'), 300},
        {"stored-looking (incompressible)", noise(120000, 99), 4000},
        {"text", words(160000), 2000},
        {"a compressed file inside, then text", noise(30000, 5) + words(90000), 1500},
    };
    for (const Case& c : cases) {
        for (int method : {KV5, KV6}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", method " << method);
            const std::string packed = test::encode_fixed(c.data, test::dicbit_of(method), c.block_symbols);
            for (std::uint64_t stretch : {1500u, 7000u, 40000u}) {
                expect_as_one_thread(packed, static_cast<std::int64_t>(c.data.size()), method, stretch);
                const Outcome two = decode_in_file(packed, static_cast<std::int64_t>(c.data.size()), method, 2, stretch, false);
                EXPECT_EQ(two.out, c.data);
            }
        }
    }
}

// A block hidden in another block's literals is found and decoded, and then dropped where the
// stretch before does not end there: a false start only costs time.
TEST(ParallelDecode, PlantedFalseStart) {
    const unsigned pbit = 5;
    test::MsbBits hidden;
    put_literal_block(hidden, words(3000), pbit);
    put_literal_block(hidden, words(2000), pbit);
    const std::string planted = hidden.bytes();

    test::MsbBits b;
    const std::string before = words(9000), after = noise(8000, 3);
    put_literal_block(b, before + planted + after, pbit);
    put_literal_block(b, words(30000), pbit);
    b.put(0, 7);
    const std::string packed = b.bytes();
    const std::int64_t original = static_cast<std::int64_t>(before.size() + planted.size() + after.size() + 30000);

    // The search from inside the first block stops at the planted header (45 header bits, then
    // bytes).
    const std::uint64_t planted_at = 45 + 8 * before.size();
    EXPECT_EQ(find_block_start(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size(), 45 + 8 * 8000,
                               packed.size() * 8, position_code(15)),
              planted_at);
    for (std::uint64_t stretch : {8000u, 4096u}) expect_as_one_thread(packed, original, KV6, stretch);
}

// Damage: tables that are not complete codes (reported, and depending on the blocks before),
// a member that ends before or after its data, and data cut short by the end of the file.
TEST(ParallelDecode, DamagedMembersAsOneThread) {
    const unsigned pbit = 5;
    const std::string text = words(40000);
    const auto member = [&](int bad) {
        test::MsbBits b;
        for (int i = 0; i < 12; ++i) {
            if (i == 8 && bad == 1) {  // literal lengths that leave half of the code space unused
                b.put(3000, 16);
                test::put_single(b, 5, 10);
                b.put(128, 9);
                test::put_single(b, pbit, 0);
                for (int k = 0; k < 3000; ++k) b.put(static_cast<unsigned char>(text[k]) & 0x7F, 8);
            } else if (i == 8 && bad == 2) {  // a code-length list of all zeros: the table before is kept
                b.put(2000, 16);
                test::put_pt_len(b, std::vector<int>(5, 0), 5, 3);
                for (int k = 0; k < 200; ++k) b.put(static_cast<unsigned char>(text[k]), 8);
            } else {
                put_literal_block(b, text.substr(static_cast<std::size_t>(i) * 3000, 3000), pbit);
            }
        }
        b.put(0, 7);
        return b.bytes();
    };
    const std::string sound = member(0);
    const std::int64_t n = 36000;
    for (int bad : {1, 2}) {
        SCOPED_TRACE(bad);
        expect_as_one_thread(member(bad), n, KV6, 2500);
    }
    expect_as_one_thread(sound, n - 4321, KV6, 2500);  // ends inside a block
    expect_as_one_thread(sound, n + 70000, KV6, 2500);  // zero bits after the data
    expect_as_one_thread(sound, n, KV6, 2500, 20000);   // the file ends inside the member
    expect_as_one_thread(noise(20000, 11), 50000, KV6, 2500);
    const Outcome bad = decode_in_file(member(1), n, KV6, 3, 2500, true);
    EXPECT_NE(bad.messages.find("Bad table (5)"), std::string::npos);
}

TEST(BlockSearch, HeadersThatPassAndFail) {
    const PositionCode code = position_code(15);
    const auto check = [&](const std::string& bytes) {
        return check_block_header(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0, code);
    };
    test::MsbBits literal;
    put_literal_block(literal, "abc", 5);
    EXPECT_EQ(check(literal.bytes()), HeaderCheck::passes);

    test::MsbBits both_single;  // a literal/length symbol and a position class, no bits of its own
    both_single.put(100, 16);
    test::put_single(both_single, 5, 0);
    test::put_single(both_single, 9, 300);
    test::put_single(both_single, 5, 0);
    EXPECT_EQ(check(both_single.bytes()), HeaderCheck::empty);

    test::MsbBits too_many;  // 20 code-length lengths
    too_many.put(1, 16);
    too_many.put(20, 5);
    too_many.put(0, 32);
    EXPECT_EQ(check(too_many.bytes()), HeaderCheck::fails);

    test::MsbBits incomplete;  // code-length lengths 1 and 2: a quarter unused
    incomplete.put(1, 16);
    test::put_pt_len(incomplete, {1, 2}, 5, 3);
    incomplete.put(0, 32);
    EXPECT_EQ(check(incomplete.bytes()), HeaderCheck::fails);

    test::MsbBits outside;  // a single position class beyond the 16 of the window
    outside.put(1, 16);
    test::put_single(outside, 5, 10);
    outside.put(256, 9);
    test::put_single(outside, 5, 16);
    EXPECT_EQ(check(outside.bytes()), HeaderCheck::fails);
}

// The fuzz target's seeds and the inputs that once went wrong agree on one thread and on three.
TEST(ParallelDecodeFuzzReplay, SeedsAndRegressions) {
    std::size_t n = 0;
    for (const auto& seeds : {test::fuzz_corpus("parallel_decode_fuzz"), test::fuzz_regressions("parallel_decode_fuzz")}) {
        for (const auto& seed : seeds) {
            EXPECT_EQ(fuzz::fuzz_threads(seed.data(), seed.bytes.size()), 0) << seed.name;
            ++n;
        }
    }
    EXPECT_GE(n, 3u);
}

}  // namespace
}  // namespace kiv

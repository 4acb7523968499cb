// The bit reader's and writer's end-of-member behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/decode_streams.h"
#include "base/diagnostics.h"
#include "stream/bitio.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::MemIn;
using test::MemOut;
using test::MemSink;

TEST(BitReader, CompsizeOneYieldsThatByteThenZeros) {
    MemIn f("\xA5\x5A\x77");
    BitReader r;
    r.init_getbits(&f.src, 1);
    EXPECT_EQ(r.bitbuf(), 0xA500);
    EXPECT_EQ(r.compsize(), 0u);
    EXPECT_EQ(r.getbits(8), 0xA5);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.getbits(16), 0);
    EXPECT_EQ(f.taken(), 1);  // never reads past the member
    EXPECT_EQ(r.bytes_taken(), 1u);
}

TEST(BitReader, ZeroCountsChangeNothingAndSixteenRefillsWhole) {
    MemIn f("\x12\x34\x56\x78\x9A");
    BitReader r;
    r.init_getbits(&f.src, 5);
    r.fillbuf(0);
    EXPECT_EQ(r.getbits(0), 0);
    EXPECT_EQ(r.bitbuf(), 0x1234);
    EXPECT_EQ(r.getbits(16), 0x1234);
    EXPECT_EQ(r.bitbuf(), 0x5678);
    EXPECT_EQ(r.getbits(4), 0x5);
    EXPECT_EQ(r.getbits(16), 0x6789);
    EXPECT_EQ(r.getbits(16), 0xA000);
}

TEST(BitReader, BytesPastEndOfFileReadAsFFThenZerosPastCompsize) {
    MemIn f("\x01");
    BitReader r;
    r.init_getbits(&f.src, 3);  // the header promises 3 bytes, the file has 1
    EXPECT_EQ(r.getbits(16), 0x01FF);
    EXPECT_EQ(r.getbits(16), 0xFF00);
    EXPECT_EQ(r.getbits(16), 0x0000);
}

// A read that fails is no end of the file: the run ends there, naming the archive and the
// reason, where an end of file gives 0xFF bytes and the decoding goes on.
TEST(BitReader, AFailedReadEndsTheRunNamingTheArchive) {
    test::FailingSource source("\x12\x34\x56", "arc.kvz");
    struct Kept final : MessageRecorder {
        std::string text;
        void record_message(const std::string& t, bool) override { text += t; }
    } kept;
    test_run().set_recorder(&kept);
    int status = -1;
    BitReader r;
    try {
        r.init_getbits(&source, 1000);
        r.getbits(16);
    } catch (const RunEnded& ended) {
        status = ended.status;
    }
    test_run().set_recorder(nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(kept.text, "Kiv: Fatal error: arc.kvz: Input/output error\n");
}

TEST(BitReader, LongMemberCrossesChunksInOrder) {
    std::string data;
    for (std::size_t i = 0; i < 5 * BitReader::CHUNK_SIZE / 2; ++i) data.push_back(static_cast<char>(i * 7));
    MemIn f(data + "tail");
    BitReader r;
    r.init_getbits(&f.src, static_cast<std::uint32_t>(data.size()));
    r.getbits(4);  // misalign so that every byte straddles two reads
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        const unsigned want = ((static_cast<unsigned char>(data[i]) & 0x0F) << 4) |
                              (static_cast<unsigned char>(data[i + 1]) >> 4);
        ASSERT_EQ(r.getbits(8), want) << i;
    }
    EXPECT_EQ(r.bytes_taken(), data.size());
    EXPECT_EQ(f.taken(), static_cast<long>(data.size()));
}

TEST(BitReader, WideAndBytewiseRefillsAgreeWithABitByBitReading) {
    constexpr std::size_t chunk = BitReader::CHUNK_SIZE;
    std::string data;
    for (std::size_t i = 0; i < chunk + 116; ++i) data.push_back(static_cast<char>(i * 131 + (i >> 5)));
    auto bit = [&](std::size_t member, std::size_t i) {
        return i / 8 < member ? (static_cast<unsigned char>(data[i / 8]) >> (7 - i % 8)) & 1 : 0u;
    };
    // Member sizes around the refill widths and the chunk; reads of mixed widths.
    for (std::size_t member : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                               std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{33}, chunk - 1,
                               chunk, chunk + 1, chunk + 116}) {
        MemIn f(data);
        BitReader r;
        r.init_getbits(&f.src, static_cast<std::uint32_t>(member));
        std::size_t at = 0;
        for (unsigned step = 0; at < member * 8 + 64; ++step) {
            const unsigned n = step % 17;
            unsigned want = 0;
            for (unsigned k = 0; k < n; ++k) want = (want << 1) | bit(member, at + k);
            ASSERT_EQ(r.getbits(n), want) << "member " << member << " bit " << at;
            at += n;
        }
        EXPECT_EQ(r.bytes_taken(), member);
    }
}

TEST(BitReader, GetbitsAfterAHotLoopThatLeftFewBitsReadsOn) {
    // A block's last symbols may take the cursor down to any count of bits; the block header
    // that follows is read with getbits().
    std::string data;
    for (int i = 0; i < 64; ++i) data.push_back(static_cast<char>(0x5A + i * 17));
    auto bits_at = [&](unsigned at, unsigned n) {
        unsigned v = 0;
        for (unsigned k = at; k < at + n; ++k) v = (v << 1) | ((static_cast<unsigned char>(data[k / 8]) >> (7 - k % 8)) & 1);
        return v;
    };
    for (unsigned left = 0; left < 32; ++left) {
        MemIn f(data);
        BitReader r;
        r.init_getbits(&f.src, static_cast<std::uint32_t>(data.size()));
        BitReader::Cursor c = r.begin_fast();  // 64 bits in the buffer, none of them taken
        const unsigned taken = c.avail - left;
        c.buf = taken < 64 ? c.buf << taken : 0;
        c.avail = left;
        r.end_fast(c);
        ASSERT_EQ(r.getbits(16), bits_at(taken, 16)) << left;
        ASSERT_EQ(r.getbits(16), bits_at(taken + 16, 16)) << left;
    }
}

struct Written {
    std::string bytes;
    std::uint32_t compsize;
    bool unpackable;
};

template <class Body>
Written write_with(std::uint32_t origsize, Body body) {
    MemSink out;
    BitWriter w;
    w.init_putbits(&out.sink, origsize);
    body(w);
    w.flush();
    return Written{out.str(), w.compsize, w.unpackable};
}

TEST(BitWriter, PutbitsIgnoresBitsAboveCount) {
    const Written out = write_with(100, [](BitWriter& w) {
        w.putbits(3, 13);  // 101
        w.putbits(5, 0);
    });
    EXPECT_EQ(out.bytes, "\xA0");
}

TEST(BitWriter, CeilingOfZeroAndOne) {
    const Written zero = write_with(0, [](BitWriter& w) {
        w.putbits(7, 0x7F);
        EXPECT_FALSE(w.unpackable);
        w.putbits(1, 1);  // the first byte completes
        EXPECT_TRUE(w.unpackable);
    });
    EXPECT_EQ(zero.bytes, "");
    EXPECT_EQ(zero.compsize, 0u);

    const Written one = write_with(1, [](BitWriter& w) {
        w.putbits(8, 0x41);
        EXPECT_FALSE(w.unpackable);
        w.putbits(8, 0x42);
        w.putbits(16, 0x4344);
    });
    EXPECT_EQ(one.bytes, "A");
    EXPECT_EQ(one.compsize, 1u);
    EXPECT_TRUE(one.unpackable);
}

TEST(BitWriter, SevenClosingZeroBitsEmitAtMostOnePaddedByte) {
    for (unsigned pending = 0; pending < 8; ++pending) {
        const Written out = write_with(100, [&](BitWriter& w) {
            w.putbits(8, 0xC3);
            w.putbits(pending, 0xFF);
            w.putbits(7, 0);
        });
        std::string want = "\xC3";
        if (pending) want.push_back(static_cast<char>((0xFF00 >> pending) & 0xFF));
        EXPECT_EQ(out.bytes, want) << pending;
    }
}

TEST(BitWriter, PutcodeTakesTopBits) {
    const Written out = write_with(100, [](BitWriter& w) {
        w.putcode(3, 0xA000);  // 101
        w.putcode(16, 0x1234);
        w.putcode(5, 0xF800);  // 11111
    });
    // 101 0001 0010 0011 0100 11111 -> 1010 0010 | 0100 0110 | 1001 1111
    EXPECT_EQ(out.bytes, "\xA2\x46\x9F");
}

// The writer against the byte-at-a-time rule: a byte goes out when it completes if fewer bytes
// than the ceiling have gone out, and the first byte beyond raises unpackable at once.  Random
// code lengths, through putcode/putbits and through runs in locals; ceilings around the point
// where the writer stops storing whole words, across its output buffer's end, and a ceiling
// raised midway as the text converter raises it.
TEST(BitWriter, MatchesTheByteRuleAtEveryCeiling) {
    struct Case {
        std::uint32_t origsize;
        std::uint32_t raise_at, raise_by;  // after that many puts the ceiling grows
        unsigned puts;
    };
    const std::vector<Case> cases = {{0, 0, 0, 40},     {5, 0, 0, 40},      {9, 0, 0, 60},
                                     {10, 0, 0, 60},    {11, 0, 0, 60},     {13, 0, 0, 60},
                                     {64, 0, 0, 400},   {8191, 0, 0, 9000}, {8200, 0, 0, 9000},
                                     {20000, 0, 0, 9000}, {12, 20, 7, 80},  {9, 30, 30, 200}};
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        MemSink out;
        BitWriter w;
        w.init_putbits(&out.sink, c.origsize);
        std::string want;
        std::uint32_t ceiling = c.origsize, sent = 0;
        std::uint64_t acc = 0;
        unsigned pending = 0;
        bool unpackable = false;
        const auto model_put = [&](unsigned n, std::uint32_t bits) {
            acc = (acc << n) | bits;
            for (pending += n; pending >= 8;) {
                pending -= 8;
                if (sent < ceiling) {
                    want.push_back(static_cast<char>(acc >> pending));
                    ++sent;
                } else {
                    unpackable = true;
                }
            }
        };
        const auto random_bits = [&](unsigned n) { return n ? static_cast<std::uint32_t>(rng()) >> (32 - n) : 0u; };
        for (unsigned i = 0; i < c.puts; ++i) {
            if (c.raise_by && i == c.raise_at) {
                w.origsize += c.raise_by;
                ceiling += c.raise_by;
            }
            if (i % 5 == 4) {  // a run of codes with the state in locals, as long as it is vouched for
                BitWriter::Run run;
                const std::uint32_t fit = w.begin_run(run, 32);
                for (std::uint32_t k = 0; k < fit && k < 40; ++k) {
                    const unsigned n = i % 10 == 9 ? 32 : rng() % 33;  // every other run at full width
                    const std::uint32_t bits = random_bits(n);
                    BitWriter::put_run(run, n, bits);
                    model_put(n, bits);
                }
                w.end_run(run);
                ASSERT_EQ(w.unpackable, unpackable) << "ceiling " << c.origsize << " run at " << i;
                continue;
            }
            const unsigned n = rng() % 17;
            const std::uint32_t bits = random_bits(n);
            if (i % 2)
                w.putbits(n, bits | (rng() << n));  // bits above n are ignored
            else
                w.putcode(n, static_cast<std::uint16_t>(bits << (16 - n)));
            model_put(n, bits);
            ASSERT_EQ(w.unpackable, unpackable) << "ceiling " << c.origsize << " put " << i;
        }
        w.flush();
        EXPECT_EQ(w.compsize, sent) << c.origsize;
        EXPECT_EQ(out.str(), want) << c.origsize;
    }
}

// Whole bytes put at once are the bits of putting them one by one, at every alignment, across
// the writer's buffer and up to a ceiling that falls inside them; a writer into memory holds
// the same bytes and hands out the bits that make no byte yet.
TEST(BitWriter, PutBytesIsPuttingEachByte) {
    std::string data(20011, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 7));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (unsigned align = 0; align < 8; ++align) {
        for (std::uint32_t ceiling : {100000u, 20011u, 12345u, 8190u, 3u}) {
            SCOPED_TRACE("align " + std::to_string(align) + ", ceiling " + std::to_string(ceiling));
            const auto lead = [&](BitWriter& w) {
                for (int k = 0; k < 8000; ++k) w.putbits(8, static_cast<unsigned>(k));
                w.putbits(align, 0x55);
            };
            const Written one = write_with(ceiling, [&](BitWriter& w) {
                lead(w);
                for (std::size_t i = 0; i < data.size(); ++i) w.putbits(8, bytes[i]);
                w.putbits(7, 0);
            });
            const Written all = write_with(ceiling, [&](BitWriter& w) {
                lead(w);
                w.put_bytes(bytes, 3);
                w.put_bytes(bytes + 3, data.size() - 3);
                w.putbits(7, 0);
            });
            EXPECT_TRUE(all.bytes == one.bytes);
            EXPECT_EQ(all.compsize, one.compsize);
            EXPECT_EQ(all.unpackable, one.unpackable);
        }
        std::vector<std::uint8_t> held;
        BitWriter m;
        m.init_memory(held);
        m.put_bytes(bytes, data.size());
        m.putbits(align, 0x55);
        m.flush();
        EXPECT_EQ(m.pending_count(), align);
        EXPECT_EQ(m.pending_value(), 0x55u & ((1u << align) - 1));
        EXPECT_TRUE(held == std::vector<std::uint8_t>(bytes, bytes + data.size()));
    }
}

}  // namespace
}  // namespace kiv

// copyfile's four modes, its CRC and its failures.
#include <gtest/gtest.h>

#include <string>

#include "base/diagnostics.h"
#include "support/decode_streams.h"
#include "pipeline/copyfile.h"
#include "support/bytes.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::MemIn;
using test::MemOut;
using test::MemSink;

// The i / 251 term breaks the 256-byte period that i * 37 alone would have, so a block repeated or
// written out of place changes the data. Byte 1 is 37, and byte 251 is (9287 + 1) & 0xFF = 0x48.
std::string pattern(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + i / 251) & 0xFF));
    return s;
}

TEST(Copyfile, PlainAndCrcModesCopyExactlyTheSize) {
    const std::string data = pattern(100000);  // several blocks and a partial one
    for (int mode : {0, 1, 2}) {
        // The four bytes after the data must stay in the stream, which the taken() check below
        // proves.
        MemIn in(data + "rest");
        MemSink out;
        CrcIo io;
        io.crc = 0x1234;  // cleared by every call
        EXPECT_EQ(copyfile(test_run(), in.src, &out.sink, 100000, mode, io), 100000);
        EXPECT_EQ(out.str(), data) << mode;
        // Mode 0 computes no CRC, yet it still clears the register, so the 0x1234 set above must
        // come back as 0.
        EXPECT_EQ(io.crc, mode == 0 ? 0 : test::slow_crc16(data)) << mode;
        EXPECT_EQ(in.taken(), 100000);
    }
}

TEST(Copyfile, NoDestinationOnlyReads) {
    MemIn in("123456789");
    CrcIo io;
    EXPECT_EQ(copyfile(test_run(), in.src, nullptr, 9, 2, io), 9);
    EXPECT_EQ(io.crc, 0xBB3D);
}

TEST(Copyfile, SizeZeroReadsAndWritesNothing) {
    MemIn in("abc");
    MemSink out;
    CrcIo io;
    EXPECT_EQ(copyfile(test_run(), in.src, &out.sink, 0, 2, io), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(io.crc, 0);
    EXPECT_EQ(in.taken(), 0);
}

TEST(Copyfile, ModeTwoConvertsOnWritingCrcOverArchivedBytes) {
    // The literal is split after \x1A because a hex escape takes in every hex digit that follows,
    // and the letter a is one.
    const std::string archived = "x\r\r\n\x1A" "a\r\n";
    MemIn in(archived);
    MemSink out;
    CrcIo io;
    io.text_mode = true;
    // The size and the result both count archived bytes, 8 here, although only 4 bytes reach the
    // sink after conversion.
    EXPECT_EQ(copyfile(test_run(), in.src, &out.sink, static_cast<std::int64_t>(archived.size()), 2, io),
              static_cast<std::int64_t>(archived.size()));
    EXPECT_EQ(out.str(), "x\na\n");
    EXPECT_EQ(io.crc, test::slow_crc16(archived));
}

TEST(Copyfile, ModeThreeConvertsOnReadingAndReturnsConvertedLength) {
    std::string local;
    for (int i = 0; i < 20000; ++i) local += "ab\n";  // blocks end between CR and LF
    std::string archived;
    for (int i = 0; i < 20000; ++i) archived += "ab\r\n";
    MemIn in(local);
    MemSink out;
    CrcIo io;
    io.text_mode = true;
    // The size argument of 1 does not limit mode 3, which reads to the end of the stream. The
    // 60000 local bytes gain 20000 CRs, so the result is 80000.
    EXPECT_EQ(copyfile(test_run(), in.src, &out.sink, 1, 3, io), static_cast<std::int64_t>(archived.size()));
    EXPECT_EQ(out.str(), archived);
    EXPECT_EQ(io.crc, test::slow_crc16(archived));
}

TEST(Copyfile, ModeOneIgnoresTextMode) {
    MemIn in("a\nb\n");
    MemSink out;
    CrcIo io;
    io.text_mode = true;
    // Text mode would have made this 6 bytes by adding a CR before each LF; mode 1 must leave the
    // 4 as they are.
    EXPECT_EQ(copyfile(test_run(), in.src, &out.sink, 4, 1, io), 4);
    EXPECT_EQ(out.str(), "a\nb\n");
}

TEST(Copyfile, ProgressFollowsTheCrcModesOnly) {
    for (int mode : {0, 1}) {
        MemOut line;
        Indicator progress(test_run(), line.fp);
        progress.start_indicator("f", 4096, "Melting ", 2048);
        MemIn in(pattern(4096));
        CrcIo io({}, false, &progress);
        copyfile(test_run(), in.src, nullptr, 4096, mode, io);
        // Progress is counted along with the CRC, so mode 0 leaves the counter at 0 even with an
        // indicator attached.
        EXPECT_EQ(progress.reading_size, mode == 0 ? 0 : 4096);
    }
}

TEST(Copyfile, ShortReadAndFailedWriteAreFatal) {
    {
        MemIn in("short");
        MemSink out;
        CrcIo io;
        // The stream holds 5 bytes and 6 are asked for, so the input ends before the size is met.
        EXPECT_THROW(copyfile(test_run(), in.src, &out.sink, 6, 2, io), RunEnded);
    }
    // Plain and converted output are written in different ways, and a failed write must end the
    // run in both.
    for (bool text : {false, true}) {
        MemIn in("data\n");
        test::FailingSink failing;
        CrcIo io;
        io.text_mode = text;
        EXPECT_THROW(copyfile(test_run(), in.src, &failing, 5, 2, io), RunEnded) << text;
    }
}

}  // namespace
}  // namespace kiv

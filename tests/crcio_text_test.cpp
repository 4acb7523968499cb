// The running CRC with its progress hook, and the text converter in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "support/decode_streams.h"
#include "stream/crcio.h"
#include "support/bytes.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::MemIn;
using test::MemOut;
using test::MemSink;

// The pointer is into the string's own buffer, so a temporary made from a literal is good only
// until the end of the full expression that holds the call.
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

CrcIo text_io(bool euc) {
    CrcIo io;
    io.text_mode = true;
    io.euc_mode = euc;
    return io;
}

// Reads the whole stream through fread_txt in blocks of `block` bytes.
std::string read_converted(const std::string& in, bool euc, std::size_t block = 4096,
                           std::uint32_t* origsize = nullptr) {
    MemIn f(in);
    CrcIo io = text_io(euc);
    // When given, the counter is raised through this pointer during the reads, so the caller sees
    // the new value after the return.
    io.origsize = origsize;
    std::string out;
    std::vector<std::uint8_t> buf(block);
    while (std::size_t n = io.fread_txt(buf.data(), block, f.src)) out.append(buf.begin(), buf.begin() + n);
    return out;
}

std::string write_converted(const std::string& in, bool euc) {
    MemSink f;
    CrcIo io = text_io(euc);
    // The whole input goes through one call and nothing flushes afterwards, so a lead byte still
    // waiting for its partner at the end is not in the result.
    EXPECT_TRUE(io.fwrite_txt(u8(in), in.size(), f.sink));
    return f.str();
}

TEST(CrcIo, CalccrcAdvancesRegisterAndProgress) {
    MemOut line;
    Indicator progress(test_run(), line.fp);
    CrcIo io({}, false, &progress);
    const std::string digits = "123456789";
    EXPECT_EQ(io.calccrc(u8(digits), 0), 0);
    EXPECT_EQ(io.calccrc(u8(digits), 4), test::slow_crc16("1234"));
    // The register carries over from the call before: CRC of "1234" continued over "56789" equals
    // the CRC of all nine digits.
    EXPECT_EQ(io.calccrc(u8(digits) + 4, 5), 0xBB3D);
    EXPECT_EQ(progress.reading_size, 9);

    progress.start_indicator("f", 9, "Testing ", 2);  // threshold 2: five marks
    io.calccrc(u8(digits), 3);
    const std::string shown = line.str();
    // Three bytes at a threshold of 2 finish the first step and begin the second, so two marks are
    // drawn.
    EXPECT_EQ(shown.substr(shown.size() - 2), "oo");
}

// The same pair of fields serves both directions: the input tests read local and expect archived,
// the output tests the reverse. The tables are separate because some cases do not reverse: "a\r\n"
// is archived as "a\r\r\n", but writing that back drops both CRs and gives "a\n".
struct TextCase {
    const char* what;
    std::string local;     // the file on disk
    std::string archived;  // the member's bytes
};

TEST(CrcIo, InputSideConvertsToArchiveForm) {
    const TextCase cases[] = {
        {"line ends", "a\nb\n", "a\r\nb\r\n"},
        {"CR kept as it is", "a\r\n", "a\r\r\n"},
        {"no 0x1A added", "", ""},
        {"EUC pair", "\xA4\xA2", "\x82\xA0"},
        {"EUC pair, odd row", "\xB0\xA1", "\x88\x9F"},
        {"half-width katakana", "\x8E\xB1", "\xB1"},
        {"single shift before ASCII", "\x8E\x41", "\xC1"},
        {"lone lead at end", "x\xA4", "x\xA4"},
        // A byte that does not pair goes out unchanged and the byte after it as it is: an LF
        // there gets no CR, and it leads no pair or single shift of its own.
        {"stray lead before LF", "\xA4\n", "\xA4\n"},
        {"stray shift before LF", "\x8E\n", "\x8E\n"},
        {"stray lead before ASCII", "\xA4" "A", "\xA4" "A"},
        {"stray shift before a shift", "\x8E\x8E\xB1", "\x8E\x8E\xB1"},
        {"stray lead before a shift, then a pair", "\xA4\x8E\xA4\xA2", "\xA4\x8E\x82\xA0"},
        {"stray shift before a lead", "\x8E\xA0\xA4\xA2\n", "\x8E\xA0\x82\xA0\r\n"},
        {"stray lead before a lead", "\xA4\x8E\xB1", "\xA4\x8E\xB1"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(read_converted(c.local, true), c.archived) << c.what;
        // With room for one byte per call, the second byte of a pair and the LF after an added CR
        // must be kept between calls, so this run covers the converter's carried state.
        EXPECT_EQ(read_converted(c.local, true, 1), c.archived) << c.what << " (1-byte blocks)";
    }
    // Without EUC mode the two high bytes pass as they are and only the line end changes.
    EXPECT_EQ(read_converted("\xA4\xA2\n", false), "\xA4\xA2\r\n");
}

TEST(CrcIo, InputSideRaisesOrigsizePerInsertedCr) {
    // The counter starts at the local length, 4, and grows by one for each of the two CRs, which
    // gives the archived length of 6.
    std::uint32_t origsize = 4;
    EXPECT_EQ(read_converted("a\nb\n", false, 3, &origsize), "a\r\nb\r\n");
    EXPECT_EQ(origsize, 6u);
    // The LF held after a byte that does not pair is no line end: no CR, no growth.
    origsize = 2;
    EXPECT_EQ(read_converted("\xA1\n", true, 3, &origsize), "\xA1\n");
    EXPECT_EQ(origsize, 2u);
}

TEST(CrcIo, OutputSideConvertsToLocalForm) {
    const TextCase cases[] = {
        {"line ends", "a\nb\n", "a\r\nb\r\n"},
        {"CR and 0x1A dropped", "x\n", "x\r\r\n\x1A"},
        {"SJIS pair", "\xA4\xA2", "\x82\xA0"},
        {"SJIS pair, odd row", "\xB0\xA1", "\x88\x9F"},
        {"half-width katakana", "\x8E\xB1", "\xB1"},
        {"lone lead at end dropped", "x", "x\x82"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(write_converted(c.archived, true), c.local) << c.what;
    // CR is dropped in either mode, while the SJIS pair is converted only in EUC mode.
    EXPECT_EQ(write_converted("\x82\xA0\r\n", false), "\x82\xA0\n");
}

TEST(CrcIo, EveryEucPairSurvivesTheRoundTrip) {
    std::string euc;
    // Both bytes run over 94 values, which makes 8836 pairs or 17672 bytes.
    for (int a = 0xA1; a <= 0xFE; ++a)
        for (int b = 0xA1; b <= 0xFE; ++b) euc += {static_cast<char>(a), static_cast<char>(b)};
    // The odd block size puts a block's end in the middle of a pair, so pairs split between calls
    // are covered as well.
    const std::string sjis = read_converted(euc, true, 777);
    ASSERT_EQ(sjis.size(), euc.size());
    EXPECT_EQ(write_converted(sjis, true), euc);
    // Every byte doubled, over many of the converter's pieces.
    std::string doubled;
    for (int i = 0; i < 5000; ++i) doubled += "\x8E\xB1";
    EXPECT_EQ(write_converted(std::string(5000, '\xB1'), true), doubled);
}

TEST(CrcIo, WithoutTextModeBytesPassUnchanged) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    MemIn in(all);
    MemSink out;
    CrcIo io;
    io.euc_mode = true;  // has no effect without text_mode
    std::uint8_t buf[300];
    ASSERT_EQ(io.fread_crc(buf, sizeof buf, in.src), 256u);
    EXPECT_EQ(io.crc, test::slow_crc16(all));
    io.fwrite_crc(buf, 256, &out.sink);
    EXPECT_EQ(out.str(), all);
}

TEST(CrcIo, TextModeCrcIsOverTheArchivedForm) {
    MemIn in("a\nb\n");
    CrcIo io = text_io(false);
    std::uint8_t buf[16];
    // Both the count and the CRC are of the converted bytes: four are read from the stream and six
    // are delivered.
    ASSERT_EQ(io.fread_crc(buf, sizeof buf, in.src), 6u);
    EXPECT_EQ(io.crc, test::slow_crc16("a\r\nb\r\n"));

    MemSink out;
    CrcIo back = text_io(false);
    // On output the CRC is taken before the conversion, so it matches the one from reading
    // although only four bytes are written.
    back.fwrite_crc(buf, 6, &out.sink);
    EXPECT_EQ(out.str(), "a\nb\n");
    EXPECT_EQ(back.crc, test::slow_crc16("a\r\nb\r\n"));
}

TEST(CrcIo, VerifyModeComputesButWritesNothing) {
    MemSink out;
    CrcIo io;
    io.verify_mode = true;
    io.fwrite_crc(u8("123456789"), 9, &out.sink);
    // A null sink is accepted here, and the register runs on from the call before, so the CRC
    // covers all ten bytes.
    io.fwrite_crc(u8("x"), 1, nullptr);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(io.crc, test::slow_crc16("123456789x"));
}

TEST(CrcIo, FailedWriteIsFatal) {
    for (bool text : {false, true}) {
        test::FailingSink failing;
        CrcIo io;
        io.text_mode = text;
        try {
            io.fwrite_crc(u8("data\n"), 5, &failing);
            // This is reached only if fwrite_crc returns, as a failed write must leave by throwing
            // RunEnded.
            ADD_FAILURE() << "no fatal error, text " << text;
        } catch (const RunEnded& e) {
            EXPECT_EQ(e.status, 1);
        }
    }
}

}  // namespace
}  // namespace kiv

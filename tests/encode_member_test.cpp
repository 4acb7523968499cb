// The member encoder driver: the kept method, the tag, the sizes, the CRC and the lines it shows.
#include <gtest/gtest.h>

#include <memory>

#include "base/diagnostics.h"
#include "base/settings.h"
#include "stream/indicator.h"
#include "support/encode_support.h"
#include "pipeline/member_encode.h"
#include "support/bytes.h"
#include "support/adaptive_reference.h"
#include "support/test_run.h"

namespace kiv {
namespace {

// Members held in memory go through the encoder, and the tag, sizes, CRC, bytes and progress line
// are checked against values obtained separately, such as a slow CRC, a reference decoder and a
// reference encoder. run() collects them in one Result and captures standard output around the
// call. The encoder is built from settings on first use, so a test must change settings before its
// first member; later members in that test go through the same encoder. One test drives
// SlideEncoder directly to choose the size ceiling itself.
class EncodeMember : public ::testing::Test {
protected:
    // The run's encoder, made with the fixture's settings at the first member.
    MemberEncoder& encoder() {
        if (!encoder_)
            encoder_ = std::make_unique<MemberEncoder>(
                test_run(), indicator_, TextOptions{settings.text_mode, settings.euc_mode}, settings.compress_method);
        return *encoder_;
    }

    struct Result {
        std::uint16_t crc;
        std::int64_t original, packed;
        std::string tag, archive, shown;
    };
    // A negative size stands for the length of data. Another value announces a size the source
    // does not have, as with a file that shrank.
    Result run(const std::string& data, std::int64_t size = -1) {
        test::MemIn in(data);
        test::MemSink out;
        Result r{};
        // Filled with x so that a byte the encoder leaves unwritten shows up in the comparison.
        // There is no terminator, hence the explicit length 5 below.
        char tag[5] = {'x', 'x', 'x', 'x', 'x'};
        testing::internal::CaptureStdout();
        r.crc = encoder().encode_kvzuf(in.src, out.sink, size < 0 ? static_cast<std::int64_t>(data.size()) : size,
                                       &r.original, &r.packed, "NAME.TXT", tag);
        r.shown = testing::internal::GetCapturedStdout();
        r.tag.assign(tag, 5);
        r.archive = out.str();
        return r;
    }
    static bool ends_with(const std::string& s, const std::string& tail) {
        // The length test has to come first: with a shorter s the unsigned subtraction would wrap
        // to a huge position.
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    RunSettings settings;

private:
    // Declared before encoder_, so it is destroyed after the encoder that was given it.
    Indicator indicator_{test_run(), stdout};
    std::unique_ptr<MemberEncoder> encoder_;
};

std::string text_sample() {
    std::string s;
    for (int i = 0; s.size() < 50000; ++i) s += "line " + std::to_string(i % 97) + " of the sample\n";
    return s;
}

TEST_F(EncodeMember, DefaultMethodCompressesAndShowsTheRatio) {
    const std::string data = text_sample();
    const Result r = run(data);
    EXPECT_EQ(r.tag, "-kv6-");
    EXPECT_EQ(r.crc, test::slow_crc16(data));
    EXPECT_EQ(r.original, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(r.packed, static_cast<std::int64_t>(r.archive.size()));
    EXPECT_EQ(test::reference_decode(r.archive, data.size(), 15), data);
    // Integer division drops the fraction: 1999 of 50000 bytes would show as 3%. The carriage
    // return puts this line over the progress display.
    const std::string line = "\rNAME.TXT\t- Frozen(" + std::to_string(r.packed * 100 / r.original) + "%)\n";
    EXPECT_TRUE(ends_with(r.shown, line)) << r.shown;
    EXPECT_NE(r.shown.find("\rNAME.TXT\t- Freezing :  "), std::string::npos);
}

TEST_F(EncodeMember, EveryMemberOfTheRunGetsTheSameMethodAndAFreshEncoder) {
    settings.compress_method = KV5;
    const Result first = run(text_sample());
    const Result second = run(text_sample());
    EXPECT_EQ(first.tag, "-kv5-");
    EXPECT_EQ(second.tag, "-kv5-");
    // Both members hold the same text, so state carried over from the first could show up here as
    // different bytes.
    EXPECT_EQ(second.archive, first.archive);
    EXPECT_EQ(test::reference_decode(second.archive, text_sample().size(), 13), text_sample());
}

TEST_F(EncodeMember, MethodZeroCopiesWithoutConversion) {
    settings.compress_method = KV0;
    settings.text_mode = true;  // the plain copy is the one thrown away; it is not converted
    const std::string data = "a\nb\n";
    const Result r = run(data);
    EXPECT_EQ(r.tag, "-kv0-");
    EXPECT_EQ(r.archive, data);
    EXPECT_EQ(r.original, 4);
    EXPECT_EQ(r.packed, 4);
    EXPECT_EQ(r.crc, test::slow_crc16(data));
    EXPECT_TRUE(ends_with(r.shown, "\rNAME.TXT\t- Frozen(100%)\n")) << r.shown;
}

TEST_F(EncodeMember, IncompressibleFileReportsFullSizeAndHundredPercent) {
    std::string data;
    // The unsigned product wraps at 32 bits and the top byte is kept, as the low bits of such a
    // generator repeat quickly. The first x is 1015568748, which gives byte 60. The data is the
    // same on every run.
    for (std::uint32_t i = 0, x = 1; i < 20000; ++i) data.push_back(static_cast<char>((x = x * 1664525u + 1013904223u) >> 24));
    const Result r = run(data);
    EXPECT_EQ(r.packed, static_cast<std::int64_t>(data.size()));  // the caller stores it
    EXPECT_TRUE(ends_with(r.shown, "\rNAME.TXT\t- Frozen(100%)\n")) << r.shown;
}

TEST_F(EncodeMember, FileThatYieldsNothingShowsHundredPercent) {
    const Result r = run("", 1234);  // emptied after it was examined
    EXPECT_EQ(r.original, 0);
    EXPECT_GE(r.packed, r.original);  // an empty block went out: the caller stores the file
    // An original size of zero cannot be the divisor of a ratio, so the line has to show a fixed
    // 100%.
    EXPECT_TRUE(ends_with(r.shown, "\rNAME.TXT\t- Frozen(100%)\n")) << r.shown;
}

TEST_F(EncodeMember, TextModeCountsTheInsertedCarriageReturns) {
    settings.text_mode = true;
    std::string data;
    for (int i = 0; i < 300; ++i) data += "row\n";
    const Result r = run(data);
    std::string converted;
    for (int i = 0; i < 300; ++i) converted += "row\r\n";
    // 300 rows of 4 bytes are 1200, and the inserted carriage returns make it 1500. The CRC below
    // covers the converted text too.
    EXPECT_EQ(r.original, static_cast<std::int64_t>(data.size()) + 300);
    EXPECT_EQ(r.crc, test::slow_crc16(converted));
    EXPECT_EQ(test::reference_decode(r.archive, converted.size(), 15), converted);
}

TEST_F(EncodeMember, TextModeCeilingRisesWithEachCarriageReturn) {
    // A ceiling of 0 would stop at the first byte; the 200 inserted CRs raise it to 200.
    auto enc = std::make_unique<SlideEncoder>();
    enc->encode_alloc(6);
    test::MemIn in(std::string(200, '\n'));
    test::MemSink out;
    CodingInterface job;
    job.in = &in.src;
    job.out = &out.sink;
    // Going in, this is the ceiling for the packed size; coming out, it is the count of converted
    // bytes, here 200 line feeds plus 200 carriage returns.
    job.original = 0;
    CrcIo io;
    io.text_mode = true;
    enc->encode(job, io);
    EXPECT_FALSE(enc->bitwriter.unpackable);
    EXPECT_EQ(job.original, 400);
    std::string converted;
    for (int i = 0; i < 200; ++i) converted += "\r\n";
    EXPECT_EQ(test::reference_decode(out.str(), 400, 15), converted);
}

TEST_F(EncodeMember, StoredCopyIsQuietConvertedAndCounted) {
    settings.text_mode = true;
    test::MemIn in("a\nb\n");
    test::MemSink out;
    std::int64_t original = 0, packed = 0;
    testing::internal::CaptureStdout();
    const std::uint16_t crc = encoder().encode_stored_crc(in.src, out.sink, 4, &original, &packed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out.str(), "a\r\nb\r\n");
    EXPECT_EQ(original, 6);
    EXPECT_EQ(packed, 6);
    EXPECT_EQ(crc, test::slow_crc16("a\r\nb\r\n"));
}

TEST_F(EncodeMember, OptionOWritesAdaptiveMembers) {
    settings.compress_method = KV1;
    const std::string data = text_sample();
    const Result r = run(data);
    EXPECT_EQ(r.tag, "-kv1-");
    EXPECT_EQ(r.crc, test::slow_crc16(data));
    EXPECT_EQ(r.packed, static_cast<std::int64_t>(r.archive.size()));
    EXPECT_LT(r.packed, r.original);
    // The symbols come from the reference match finder, with a 12-bit window and matches of up to
    // 60 bytes, so the whole stream is compared without decoding it.
    EXPECT_EQ(r.archive, test::ref_encode_kv1(test::reference_symbols(data, 12, 60)));
}

}  // namespace
}  // namespace kiv

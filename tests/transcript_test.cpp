// A member's record is replayed as the one-thread run wrote it: its progress characters, the
// coder's remarks on standard error and its bytes, each at its point, the bytes beyond the memory
// budget read back from the spill file in order, a failure raised where it happened.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipeline/encode_pool.h"
#include "pipeline/transcript.h"
#include "support/test_run.h"

namespace kiv {
namespace {

struct MemStream {
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* fp = open_memstream(&buf, &size);
    std::string text() {
        std::fflush(fp);
        return std::string(buf, size);
    }
    ~MemStream() {
        std::fclose(fp);
        std::free(buf);
    }
};

// Records, in this order: "ab"; "cd", three bytes and a first clamp; a second clamp (the same
// point moved on); "ef" and two bytes.
void record_sample(Transcript& t) {
    *t.line() += "ab";
    t.mark();
    *t.line() += "cd";
    ASSERT_TRUE(t.bytes().append("xyz", 3));
    t.mark();
    t.remark("17", 2);
    t.remark("17", 2);
    *t.line() += "ef";
    ASSERT_TRUE(t.bytes().append("uv", 2));
    t.mark();
}

TEST(Transcript, RemarksAndBytesComeBetweenTheCharactersShownAroundThem) {
    Transcript t;
    record_sample(t);
    MemStream archive, terminal;
    t.replay(test_run(), archive.fp, terminal.fp, terminal.fp, true);
    EXPECT_EQ(terminal.text(), "abcd1717ef");
    EXPECT_EQ(archive.text(), "xyzuv");
    // A first attempt thrown away: only the second one is written.
    t.clear();
    record_sample(t);
    MemStream archive2, terminal2;
    t.replay(test_run(), archive2.fp, terminal2.fp, terminal2.fp, true);
    EXPECT_EQ(terminal2.text(), "abcd1717ef");
    EXPECT_EQ(archive2.text(), "xyzuv");
}

// Bytes past the memory budget wait in the spill file; each piece is written between the same
// characters of the line as it was recorded.
TEST(Transcript, SpilledBytesComeBackInOrderAtTheirPoints) {
    Transcript t;
    std::string all;
    const std::size_t piece = SpillBuffer::MEMORY_BUDGET / 3 + 7;
    for (int i = 0; i < 6; ++i) {
        *t.line() += static_cast<char>('a' + i);
        const std::string bytes(piece, static_cast<char>('0' + i));
        ASSERT_TRUE(t.bytes().append(bytes.data(), bytes.size()));
        t.mark();
        all += bytes;
    }
    ASSERT_GT(t.bytes().size(), static_cast<std::int64_t>(SpillBuffer::MEMORY_BUDGET));
    // The archive and the line share one stream here: the order of the two shows.
    MemStream both;
    t.replay(test_run(), both.fp, both.fp, both.fp, true);
    std::string expected;
    for (int i = 0; i < 6; ++i) expected += static_cast<char>('a' + i) + std::string(piece, static_cast<char>('0' + i));
    EXPECT_EQ(both.text(), expected);
}

// A read that failed ends the run where it happened: what came before it is written, nothing
// after it, and the message names the file being read.
TEST(Transcript, AFailureRecordedIsRaisedAtItsPoint) {
    EncodeJob job;
    *job.record.line() += "ab";
    ASSERT_TRUE(job.record.bytes().append("xyz", 3));
    job.record.mark();
    job.failure = EncodeJob::Failure::read;
    job.failure_errno = EIO;
    *job.record.line() += "cd";  // after the failure: never shown
    MemStream archive, terminal;
    const char* const saved = test_run().reading_name;
    test_run().reading_name = "file";
    EXPECT_THROW(job.replay(test_run(), archive.fp, terminal.fp, terminal.fp), RunEnded);
    test_run().reading_name = saved;
    EXPECT_EQ(terminal.text(), "ab");
    EXPECT_EQ(archive.text(), "xyz");
}

}  // namespace
}  // namespace kiv

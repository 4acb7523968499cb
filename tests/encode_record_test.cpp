// A member compressed ahead is replayed as the one-thread run wrote it: its progress characters,
// the coder's remarks on standard error and its bytes, each at its point.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipeline/encode_pool.h"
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

TEST(EncodeRecord, RemarksComeBetweenTheCharactersShownAroundThem) {
    EncodeJob job;
    job.line = "abcdef";
    job.notes = "1717";
    ASSERT_TRUE(job.output.append("xyzuv", 5));
    // "ab", then "cd" and three bytes with the first clamp, then a second clamp, then the rest.
    job.points = {{2, 0, 0}, {4, 3, 2}, {4, 3, 4}, {6, 5, 4}};
    MemStream archive, terminal;
    job.replay(test_run(), archive.fp, terminal.fp, terminal.fp);
    EXPECT_EQ(terminal.text(), "abcd1717ef");
    EXPECT_EQ(archive.text(), "xyzuv");
}

}  // namespace
}  // namespace kiv

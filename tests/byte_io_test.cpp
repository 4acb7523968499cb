// The byte sources and sinks: a clean end told from a failed read, the name a failure is
// reported under, and positioned reads that leave the descriptor where it stands.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/diagnostics.h"
#include "stream/byte_io.h"
#include "support/decode_streams.h"
#include "support/process.h"
#include "support/test_run.h"

namespace kiv {
namespace {

// What ending the run by `f` printed ("" when it did not end the run).
template <class F>
std::string fatal_text(F f) {
    struct Kept final : MessageRecorder {
        std::string text;
        void record_message(const std::string& t, bool) override { text += t; }
    } kept;
    test_run().set_recorder(&kept);
    try {
        f();
    } catch (const RunEnded& ended) {
        EXPECT_EQ(ended.status, 1);
    }
    test_run().set_recorder(nullptr);
    return kept.text;
}

std::string read_all(ByteSource& in, std::size_t piece) {
    std::string out;
    std::vector<std::uint8_t> buf(piece);
    for (;;) {
        const std::size_t n = in.read(buf);
        out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < piece) return out;
    }
}

TEST(PreadSource, ReadsFromItsOwnPositionAndLeavesTheDescriptorsAlone) {
    test::TempDir dir;
    const std::string path = dir / "data";
    test::write_file(path, "0123456789abcdef");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
    PreadSource in(test_run(), fd, 10, "data");
    EXPECT_EQ(read_all(in, 4), "abcdef");
    EXPECT_TRUE(in.ended());
    EXPECT_FALSE(in.failed());
    std::uint8_t byte;
    EXPECT_EQ(in.read({&byte, 1}), 0u);  // an end stays an end
    in.seek(2);                           // until the source is moved
    EXPECT_EQ(read_all(in, 5), "23456789abcdef");
    EXPECT_EQ(in.offset(), 16);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
    ::close(fd);
}

// A read that fails is no end of the input: read() ends the run under the source's name,
// try_read() and get() hand it back with the reason in errno.
TEST(ByteSources, AFailedReadIsToldFromTheEnd) {
    test::TempDir dir;
    const std::string path = dir / "out";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::FILE* fp = ::fdopen(::dup(fd), "wb");
    ASSERT_NE(fp, nullptr);
    std::uint8_t buf[8];
    {
        PreadSource in(test_run(), fd, 0, "arc.kvz");
        EXPECT_EQ(fatal_text([&] { in.read(buf); }), "Kiv: Fatal error: arc.kvz: Bad file descriptor\n");
        PreadSource again(test_run(), fd, 0, "arc.kvz");
        errno = 0;
        EXPECT_EQ(again.try_read(buf), 0u);
        EXPECT_TRUE(again.failed());
        EXPECT_EQ(errno, EBADF);
    }
    {
        FileSource in(test_run(), fp, "file");
        EXPECT_EQ(in.get(), -1);
        EXPECT_TRUE(in.failed());
        FileSource again(test_run(), fp, "file");
        EXPECT_EQ(fatal_text([&] { again.read(buf); }), "Kiv: Fatal error: file: Bad file descriptor\n");
    }
    std::fclose(fp);
    ::close(fd);
    std::FILE* empty = std::fopen("/dev/null", "rb");
    FileSource in(test_run(), empty, "empty");
    EXPECT_EQ(in.get(), -1);
    EXPECT_EQ(in.read(buf), 0u);
    EXPECT_TRUE(in.ended());
    EXPECT_FALSE(in.failed());
    std::fclose(empty);
}

TEST(ByteSinks, AFailedWriteEndsTheRunUnderTheSinksName) {
    test::FailingSink with_reason("new.kvz", ENOSPC), without("new.kvz", 0);
    const std::uint8_t byte = 'x';
    EXPECT_EQ(fatal_text([&] { with_reason.write({&byte, 1}); }),
              "Kiv: Fatal error: new.kvz: No space left on device\n");
    EXPECT_EQ(fatal_text([&] { without.write({&byte, 1}); }), "Kiv: Fatal error: new.kvz: Input/output error\n");
}

}  // namespace
}  // namespace kiv

// The member walk over byte-built archives, on a file and on standard input fed by a pipe:
// headers one after the other, data skipped whole or after the caller read part of it, an
// archive cut inside a member, a self-extracting prefix, a file that is no archive, and the
// name in use while the walk reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdio_ext.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/diagnostics.h"
#include "services/member_reader.h"
#include "support/bytes.h"
#include "support/rebuild_walk.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::fixture_member;

// More data in the middle member than a skip on a pipe reads at once.
std::string middle_data() {
    std::string data;
    for (unsigned x = 7; data.size() < 10000;) {
        x = x * 1103515245u + 12345u;
        data += static_cast<char>(x >> 24);
    }
    return data;
}

const std::string first = fixture_member("one.txt", "first data");
const std::string second = fixture_member("two.bin", middle_data());
const std::string third = fixture_member("three.txt", "3");
const std::string archive = first + second + third + std::string(1, '\0');

// The bytes as the reader meets them: a temporary file, or standard input reading a pipe.
class Source {
public:
    Source(const std::string& bytes, bool pipe) {
        if (!pipe) {
            fp_ = std::tmpfile();
            std::fwrite(bytes.data(), 1, bytes.size(), fp_);
            std::rewind(fp_);
            return;
        }
        int fds[2];
        if (::pipe(fds) != 0) return;
        // Well within a pipe's capacity: written whole before anything reads.
        const bool written = ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        ::close(fds[1]);
        saved_stdin_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        std::clearerr(stdin);
        if (written) fp_ = stdin;
    }
    ~Source() {
        if (saved_stdin_ >= 0) {
            __fpurge(stdin);  // nothing this pipe left may reach a later reader of standard input
            std::clearerr(stdin);
            ::dup2(saved_stdin_, STDIN_FILENO);
            ::close(saved_stdin_);
        } else if (fp_) {
            std::fclose(fp_);
        }
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    std::FILE* get() const { return fp_; }

private:
    std::FILE* fp_ = nullptr;
    int saved_stdin_ = -1;
};

class MemberWalk : public ::testing::TestWithParam<bool> {
protected:
    bool pipe() const { return GetParam(); }
};

TEST_P(MemberWalk, GivesEveryMemberAndTheEnd) {
    const Source source(archive, pipe());
    ASSERT_NE(source.get(), nullptr);
    MemberReader reader(test_run(), source.get(), "arc.kvz");
    EXPECT_EQ(reader.from_pipe(), pipe());
    EXPECT_FALSE(reader.self_extracting());
    std::vector<std::string> names;
    MemberHeader h;
    while (reader.next(h) == HeaderRead::member) {
        names.push_back(h.member_name);
        EXPECT_TRUE(reader.skip_rest_whole()) << h.member_name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "two.bin", "three.txt"}));
    EXPECT_FALSE(reader.not_an_archive());
    EXPECT_EQ(reader.next(h), HeaderRead::end);
}

// What the caller read of the data counts: the skip lands on the next header all the same,
// also when the caller read beyond the data (a decoder reading ahead; a file only: a pipe
// cannot give the bytes back).
TEST_P(MemberWalk, SkipAfterAPartialReadLandsOnTheNextHeader) {
    const std::int64_t packed = static_cast<std::int64_t>(middle_data().size());
    for (const std::int64_t taken : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4097}, packed, packed + 5}) {
        if (pipe() && taken > packed) continue;
        SCOPED_TRACE("read " + std::to_string(taken));
        const Source source(archive, pipe());
        ASSERT_NE(source.get(), nullptr);
        MemberReader reader(test_run(), source.get(), "arc.kvz");
        MemberHeader h;
        ASSERT_EQ(reader.next(h), HeaderRead::member);
        reader.skip_rest();
        ASSERT_EQ(reader.next(h), HeaderRead::member);
        ASSERT_STREQ(h.member_name, "two.bin");
        std::string read(static_cast<std::size_t>(taken), '\0');
        ASSERT_EQ(std::fread(read.data(), 1, read.size(), source.get()), read.size());
        EXPECT_EQ(read.substr(0, static_cast<std::size_t>(std::min(taken, packed))),
                  middle_data().substr(0, static_cast<std::size_t>(taken)));
        reader.consumed(taken);
        reader.skip_rest();
        ASSERT_EQ(reader.next(h), HeaderRead::member);
        EXPECT_STREQ(h.member_name, "three.txt");
        reader.skip_rest();
        EXPECT_EQ(reader.next(h), HeaderRead::end);
    }
}

TEST_P(MemberWalk, AnArchiveCutInsideTheDataIsTold) {
    const std::string cut = first + second.substr(0, second.size() - 1);
    const Source source(cut, pipe());
    ASSERT_NE(source.get(), nullptr);
    MemberReader reader(test_run(), source.get(), "arc.kvz");
    MemberHeader h;
    ASSERT_EQ(reader.next(h), HeaderRead::member);
    EXPECT_TRUE(reader.skip_rest_whole());
    ASSERT_EQ(reader.next(h), HeaderRead::member);
    EXPECT_FALSE(reader.skip_rest_whole());
    EXPECT_EQ(reader.next(h), HeaderRead::end);
}

INSTANTIATE_TEST_SUITE_P(Sources, MemberWalk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "pipe" : "file"; });

TEST(MemberWalkStart, ProgramPrefixIsPassedOnlyUnderASelfExtractingName) {
    const std::string program = std::string(300, 'M') + archive;
    {
        const Source source(program, false);
        MemberReader reader(test_run(), source.get(), "arc.exe");
        EXPECT_TRUE(reader.self_extracting());
        MemberHeader h;
        ASSERT_EQ(reader.next(h), HeaderRead::member);
        EXPECT_STREQ(h.member_name, "one.txt");
        EXPECT_FALSE(reader.not_an_archive());
    }
    // The same bytes under another name: the program's bytes are the first header.
    test_run().clear_error_reported();
    ::testing::internal::CaptureStderr();
    {
        const Source source(program, false);
        MemberReader reader(test_run(), source.get(), "arc.kvz");
        MemberHeader h;
        EXPECT_EQ(reader.next(h), HeaderRead::unknown);
        ASSERT_TRUE(reader.not_an_archive());
        reader.report_not_an_archive();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Kiv: Warning: Unknown header (Pomek file ?) arc.kvz\nKiv: Error: Not an archive: arc.kvz\n");
    EXPECT_TRUE(test_run().error_reported());
    test_run().clear_error_reported();
}

TEST(MemberWalkStart, AnUnknownHeaderAfterAMemberIsNoVerdictOnTheFile) {
    std::string odd = fixture_member("odd", "x");
    odd[20] = 3;  // a level with no known layout
    const Source source(first + odd, false);
    ::testing::internal::CaptureStderr();
    MemberReader reader(test_run(), source.get(), "arc.kvz");
    MemberHeader h;
    ASSERT_EQ(reader.next(h), HeaderRead::member);
    reader.skip_rest();
    EXPECT_EQ(reader.next(h), HeaderRead::unknown);
    EXPECT_FALSE(reader.not_an_archive());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Kiv: Warning: Unknown header (Pomek file ?) arc.kvz\n");
}

// The archive is the name in use while the walk reads, though the caller names other files in
// between (as the add command does); the name before the walk comes back when it ends, also
// when a damaged header ends the run.
TEST(MemberWalkName, NamesTheArchiveWhileItReadsThenRestoresThePreviousName) {
    const std::string cut_header = first + second.substr(0, 10);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "whole");
        test_run().reading_name = "before";
        const Source source(damaged ? cut_header : archive, false);
        ::testing::internal::CaptureStderr();
        int status = 0;
        try {
            MemberReader reader(test_run(), source.get(), "arc.kvz");
            EXPECT_STREQ(test_run().reading_name, "arc.kvz");
            MemberHeader h;
            ASSERT_EQ(reader.next(h), HeaderRead::member);
            test_run().reading_name = "file being added";
            reader.skip_rest();
            EXPECT_STREQ(test_run().reading_name, "arc.kvz");
            test_run().reading_name = "file being added";
            reader.next(h);
            EXPECT_STREQ(test_run().reading_name, "arc.kvz");
        } catch (const RunEnded& ended) {
            status = ended.status;
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_STREQ(test_run().reading_name, "before");
        EXPECT_EQ(status, damaged ? 1 : 0);
        EXPECT_EQ(err, damaged ? "Kiv: Fatal error: arc.kvz: Invalid header (Pomek file ?)\n" : "");
    }
    test_run().reading_name = "";
}

}  // namespace
}  // namespace kiv

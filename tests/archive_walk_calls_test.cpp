// A walk over an archive of many short members reads through them instead of seeking past
// each one: the system calls of l, t, x and d do not grow with the count of members (a seek
// on a stdio stream drops its buffer and asks the kernel again).  And a walk that shows no time
// never asks for the time zone.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "support/bytes.h"
#include "support/process.h"

namespace kiv::test {
namespace {

int seek_calls(const TempDir& dir, const std::string& args, const std::string& threads) {
    int calls = 0;
    const std::string log = traced_kiv_calls(dir, "lseek", args, "KIV_THREADS=" + threads);
    for (std::size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) ++calls;
    return calls;
}

TEST(ArchiveWalkCalls, NoSeekAMemberInAnyCommand) {
    if (run_shell("command -v strace >/dev/null", "/").status != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    constexpr int MEMBERS = 300;
    std::string archive;
    for (int i = 0; i < MEMBERS; ++i) {
        FixtureMember m;
        m.name = "m" + std::to_string(i);
        m.data = std::string(100 + i * 7, static_cast<char>('a' + i % 26));
        m.crc = slow_crc16(m.data);
        m.level = i % 3;
        m.os_id = m.level == 0 ? -1 : 0;
        archive += build_member(m);
    }
    archive += std::string(1, '\0');
    write_file(dir / "a.kvz", archive);
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
    for (const std::string threads : {"1", "4"}) {
        for (const std::string args : {"lq a.kvz", "vq a.kvz", "tq a.kvz", "xqfw=out a.kvz", "pq a.kvz m7"})
            EXPECT_LT(seek_calls(dir, args, threads), 20) << args << " on " << threads << " threads";
        write_file(dir / "d.kvz", archive);
        EXPECT_LT(seek_calls(dir, "dq d.kvz m150", threads), 20) << "d on " << threads << " threads";
    }
}

// A rebuild walks the whole old archive: one of a megabyte or more is read in large pieces, not
// a page at a time (about 300 reads for this one through a page-sized buffer).
TEST(ArchiveWalkCalls, ARebuildReadsALargeArchiveInLargePieces) {
    if (run_shell("command -v strace >/dev/null", "/").status != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    std::string archive;
    for (int i = 0; archive.size() < (1u << 20) + 100000; ++i) {
        FixtureMember m;
        m.name = "m" + std::to_string(i);
        m.data = std::string(1500 + i % 700, static_cast<char>('a' + i % 26));
        m.crc = slow_crc16(m.data);
        m.level = i % 3;
        m.os_id = m.level == 0 ? -1 : 0;
        archive += build_member(m);
    }
    archive += std::string(1, '\0');
    for (const std::string args : {"dq d.kvz m5", "aq d.kvz new.txt"}) {
        write_file(dir / "d.kvz", archive);
        write_file(dir / "new.txt", "new");
        // The leak check of a sanitizer build cannot run under the tracer.
        const RunResult r = run_shell("KIV_THREADS=1 ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=read -P d.kvz "
                                      "-o trace " KIV_BINARY " " + args + " </dev/null",
                                      dir.path());
        EXPECT_EQ(r.status, 0) << args << r.err;
        const std::string log = read_file(dir / "trace");
        int reads = 0;
        for (std::size_t at = log.find("read("); at != std::string::npos; at = log.find("read(", at + 1)) ++reads;
        EXPECT_GT(reads, 0) << args;
        EXPECT_LT(reads, 40) << args;
    }
}

// t and p neither show nor set a member's time, so the packed local times of generic headers
// stay unconverted and the zone file is never opened; l, which shows them, and x, which sets
// them, open it.
TEST(ArchiveWalkCalls, TestAndPrintNeverReadTheTimeZone) {
    if (run_shell("command -v strace >/dev/null", "/").status != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    std::string archive;
    for (int level = 0; level < 2; ++level) {
        FixtureMember m;
        m.name = "m" + std::to_string(level);
        m.data = "some text";
        m.crc = slow_crc16(m.data);
        m.level = level;
        m.os_id = level == 0 ? -1 : 'M';
        m.stamp = (43u << 25) | (6u << 21) | (15u << 16) | (12u << 11);  // 2023-06-15 12:00
        archive += build_member(m);
    }
    write_file(dir / "a.kvz", archive + std::string(1, '\0'));
    write_file(dir / "zone", "not a zone file: the C library falls back to UTC after opening it");
    ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
    const std::string env = "KIV_THREADS=1 TZ=:" + (dir / "zone");
    for (const std::string args : {"t a.kvz", "tq a.kvz", "p a.kvz", "pq a.kvz m1"})
        EXPECT_EQ(traced_kiv_calls(dir, "open,openat", args, env).find("/zone"), std::string::npos) << args;
    for (const std::string args : {"l a.kvz", "xqw=out a.kvz"})
        EXPECT_NE(traced_kiv_calls(dir, "open,openat", args, env).find("/zone"), std::string::npos) << args;
}

}  // namespace
}  // namespace kiv::test

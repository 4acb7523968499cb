// Rebuilds copy the old members they keep byte for byte, whichever way the bytes travel: by the
// kernel, by reads and writes when the kernel copy is refused, or a mix of both when it fails
// part of the way.  Archives built byte by byte; members larger than a copy piece and of every
// header level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;

// How the old members' bytes are moved: the strace options of the run (none: no strace).
struct Transport {
    const char* label;
    const char* inject;
};
const Transport transports[] = {
    {"kernel copy", ""},
    {"kernel copy refused", "copy_file_range:error=EXDEV"},
    {"every second kernel copy failing", "copy_file_range:error=EIO:when=2+2"},
};

std::string pseudo_bytes(std::size_t n, std::uint32_t seed) {
    std::string s;
    for (std::uint32_t x = seed; s.size() < n;) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(x >> 23);
    }
    return s;
}

class RebuildCopy : public ::testing::Test {
protected:
    void SetUp() override {
        // Of the generic form (which the add commands merge with) and in name order; the large
        // ones span several copy pieces.
        members = {fixture_member("a.txt", "alpha\n", 0, -1),
                   fixture_member("b.bin", pseudo_bytes(600000, 7), 2, 0),
                   fixture_member("c.txt", "charlie\n", 1, 0),
                   fixture_member("d.bin", pseudo_bytes(70000, 11), 1, 0),
                   fixture_member("e.txt", pseudo_bytes(300000, 13), 2, 0)};
        for (const std::string& m : members) old += m;
        old += '\0';
    }
    // Runs kiv in dir through the transport; `words` are shell words.
    RunResult kiv(const Transport& t, const std::string& words) const {
        const std::string strace = *t.inject ? "strace -f -qq -o /dev/null -e inject=" + std::string(t.inject) + " " : "";
        return run_shell(UNDER_PTRACE + strace + "'" KIV_BINARY "' " + words, dir.path());
    }
    std::string kept(const std::string& which) const {
        std::string bytes;
        for (const char m : which) bytes += members.at(static_cast<std::size_t>(m - 'a'));
        return bytes + '\0';
    }
    TempDir dir;
    std::vector<std::string> members;
    std::string old;
};

TEST_F(RebuildCopy, DeleteKeepsTheOtherMembersExactly) {
    struct Case {
        std::vector<std::string> names;
        const char* kept;
    };
    const std::vector<Case> cases = {
        {{"a.txt"}, "bcde"},                            // the first
        {{"c.txt"}, "abde"},                            // the middle: two runs
        {{"e.txt"}, "abcd"},                            // the last
        {{"a.txt", "c.txt", "e.txt"}, "bd"},            // runs of one member
        {{"a.txt", "b.bin", "c.txt", "d.bin"}, "e"},    // all but the last
        {{"b.bin", "c.txt", "d.bin", "e.txt"}, "a"},    // all but the first
    };
    const bool strace = have_strace();
    for (const Transport& t : transports) {
        if (*t.inject && !strace) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(t.label) + ", delete " + c.names[0] + " (" + std::to_string(c.names.size()) + ")");
            write_file(dir / "arc.kvz", old);
            std::string words = "dq arc.kvz";
            for (const std::string& name : c.names) words += " " + name;
            const RunResult r = kiv(t, words);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(read_file(dir / "arc.kvz") == kept(c.kept));
            EXPECT_TRUE(read_file(dir / "arc.bak") == old);
        }
    }
}

// Members whose headers run long keep every byte: a level-2 header past 255 bytes (a long
// comment record) and a level-1 header with a directory record, on both sides of the member
// deleted; the walk finds each next header where the last one said.
TEST_F(RebuildCopy, DeleteKeepsLongHeadersExactly) {
    FixtureMember big;
    big.level = 2;
    big.name = "BIG.TXT";
    big.data = "0123456789";
    big.crc = slow_crc16(big.data);
    big.extended = ext_record(0x3F, std::string(300, 'c'));
    FixtureMember small;
    small.level = 1;
    small.name = "S.TXT";
    small.data = "abc";
    small.crc = slow_crc16(small.data);
    small.extended = ext_record(0x02, "DIR\xFF");
    const std::string first = build_member(big), second = build_member(small);
    ASSERT_GT(first.size(), 300u);
    const std::string victim = fixture_member("victim.txt", "gone\n", 1, 0);
    const bool strace = have_strace();
    for (const Transport& t : transports) {
        if (*t.inject && !strace) continue;
        SCOPED_TRACE(t.label);
        write_file(dir / "arc.kvz", first + victim + second + std::string(1, '\0'));
        const RunResult r = kiv(t, "dq arc.kvz victim.txt");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir / "arc.kvz") == first + second + std::string(1, '\0'));
    }
}

// a and u put the new member where the old one stood, the members around it copied unchanged;
// an archive written to standard output (a file or a pipe) holds what the same add writes to a
// file.
TEST_F(RebuildCopy, AddAndUpdateReplaceOneMemberAndCopyTheRest) {
    write_file(dir / "c.txt", pseudo_bytes(50000, 5));
    ASSERT_EQ(run_kiv({"aq", "fresh.kvz", "c.txt"}, in_dir(dir.path(), true)).status, 0);
    const std::string fresh = read_file(dir / "fresh.kvz");
    const std::string added = fresh.substr(0, fresh.size() - 1);
    const std::string expect = members[0] + members[1] + added + members[3] + members[4] + '\0';
    const bool strace = have_strace();
    for (const Transport& t : transports) {
        if (*t.inject && !strace) continue;
        for (const char* command : {"aq", "uq"}) {
            SCOPED_TRACE(std::string(t.label) + ", " + command);
            write_file(dir / "arc.kvz", old);
            const RunResult r = kiv(t, std::string(command) + " arc.kvz c.txt");
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(dir / "arc.kvz") == expect);
            EXPECT_TRUE(read_file(dir / "arc.bak") == old);
        }
        SCOPED_TRACE(std::string(t.label) + ", standard output");
        for (const char* into : {">out.kvz", "| cat >out.kvz"}) {
            SCOPED_TRACE(into);
            const RunResult r = kiv(t, std::string("aq - c.txt ") + into);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(dir / "out.kvz") == fresh);
        }
    }
}

}  // namespace
}  // namespace kiv

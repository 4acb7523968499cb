// The delete command end to end, on archives built byte by byte.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>

#include "support/rebuild_walk.h"
#include "support/bytes.h"
#include "support/process.h"

namespace kiv {
namespace {

using namespace test;

// The fixture packs three members, at header levels 0, 1 and 2, into arc.kvz in a temporary
// directory of its own. A test runs the command there through kiv() and compares the files left
// behind with strings joined from the same member bytes, since kept members are copied as they are
// and one zero byte closes the archive. A successful deletion leaves the previous archive in
// arc.bak. Runs within one test share the directory, so their order matters.
class DeleteCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The name is stored in capitals, yet the patterns and reports below use a.txt: the
        // command lowers the case of a generic member's name.
        a = fixture_member("A.TXT", "alpha", 0, -1);  // level 0 without OS id: generic
        b = fixture_member("b.txt", "bravo", 1);
        c = fixture_member("src/c.dat", "charlie", 2);
        old = a + b + c + '\0';
        write_file(dir / "arc.kvz", old);
    }
    RunResult kiv(const std::vector<std::string>& args) {
        return run_kiv(args, in_dir(dir.path(), true));
    }
    TempDir dir;
    std::string a, b, c, old;
};

TEST_F(DeleteCommand, PatternsDropMembersAndTheRestIsCopiedUnchanged) {
    struct Case { std::vector<std::string> patterns; std::string out; std::string kept; int status; };
    const std::vector<Case> cases = {
        {{"*.txt"}, "delete a.txt\ndelete b.txt\n", "c", 0},
        {{"src/*"}, "delete src/c.dat\n", "ab", 0},
        {{"b.txt", "src/c.dat"}, "delete b.txt\ndelete src/c.dat\n", "a", 0},
        {{"B.TXT", "sr"}, "", "abc", 2},  // case-sensitive, whole names or directories only: nothing found
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.patterns[0]);
        // The case before may have dropped members, so all three are put back; its arc.bak stays,
        // and the next run meets an existing backup.
        write_file(dir / "arc.kvz", old);
        std::vector<std::string> args{"d", "arc.kvz"};
        args.insert(args.end(), k.patterns.begin(), k.patterns.end());
        const RunResult r = kiv(args);
        ASSERT_EQ(r.status, k.status) << r.err;
        EXPECT_EQ(r.out, k.out);
        std::string expect;
        for (char m : k.kept) expect += m == 'a' ? a : m == 'b' ? b : c;
        EXPECT_EQ(read_file(dir / "arc.kvz"), expect + '\0');
        EXPECT_EQ(read_file(dir / "arc.bak"), old);
    }
}

TEST_F(DeleteCommand, QuietHidesTheReportAndNoexecChangesNothing) {
    // With n the names are listed but nothing is written, so the later runs here still find a.txt
    // in the archive.
    RunResult r = kiv({"dn", "arc.kvz", "a.txt"});
    EXPECT_EQ(r.out, "delete a.txt\n");
    EXPECT_EQ(read_file(dir / "arc.kvz"), old);
    EXPECT_FALSE(path_exists(dir / "arc.bak"));
    r = kiv({"dnq", "arc.kvz", "a.txt"});
    EXPECT_EQ(r.out, "delete a.txt\n");
    r = kiv({"dq", "arc.kvz", "a.txt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "arc.kvz"), b + c + '\0');
}

TEST_F(DeleteCommand, DeletingEveryMemberLeavesOnlyTheBackup) {
    const RunResult r = kiv({"d", "arc.kvz", "*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("New archive file \"arc.kvz\" is not created because it would be empty.\n"),
              std::string::npos) << r.out;
    EXPECT_FALSE(path_exists(dir / "arc.kvz"));
    EXPECT_EQ(read_file(dir / "arc.bak"), old);
}

TEST_F(DeleteCommand, SymbolicLinkMemberIsMatchedByItsNameAndShownWithItsTarget) {
    // The text before the bar is the member's name and the text after it the link target; the
    // pattern has to match the name alone.
    write_file(dir / "arc.kvz", fixture_member("ln|target", "") + a + '\0');
    const RunResult r = kiv({"d", "arc.kvz", "ln"});
    EXPECT_EQ(r.out, "delete ln -> target\n");
    EXPECT_EQ(read_file(dir / "arc.kvz"), a + '\0');
}

TEST_F(DeleteCommand, SelfExtractingArchiveBecomesKvz) {
    const std::string sfx = std::string(200, 'P') + old;
    write_file(dir / "arc.exe", sfx);
    const RunResult r = kiv({"d", "arc.exe", "a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("New archive file is \"arc.kvz\"\n"), std::string::npos) << r.out;
    // SetUp already left an arc.kvz with all three members, so finding only b and c proves it was
    // replaced. The backup comes from arc.exe, with its 200 leading bytes.
    EXPECT_EQ(read_file(dir / "arc.kvz"), b + c + '\0');
    EXPECT_EQ(read_file(dir / "arc.bak"), sfx);
    EXPECT_FALSE(path_exists(dir / "arc.exe"));
}

TEST_F(DeleteCommand, RefusalsLeaveTheArchiveAlone) {
    RunResult r = kiv({"d", "arc.kvz"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Kiv: Warning: No files given in argument, do nothing. \n");
    r = kiv({"d", "none.kvz", "a.txt"});
    EXPECT_EQ(r.status, 1);

    // A header that cannot be read in the middle: deleting would drop everything behind it.
    FixtureMember bad;
    bad.level = 0;
    bad.name = "x";
    bad.os_id = -1;
    bad.with_crc = false;
    std::string h = build_member(bad);
    h.insert(23, 1, 'y');  // S - N = 21: an unknown header
    // The size byte counts the header from index 2. The added byte takes it from 21 to 22, and
    // less the one-letter name that gives 21.
    h[0] = static_cast<char>(h[0] + 1);
    // Summed after the size is raised, because the size is also the length of the summed range.
    // With a matching checksum, the unknown layout is what gets refused.
    h[1] = static_cast<char>(byte_sum(h, 2, static_cast<unsigned char>(h[0])));
    const std::string damaged = a + h + b + '\0';
    write_file(dir / "arc.kvz", damaged);
    r = kiv({"d", "arc.kvz", "b.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unknown header"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "arc.kvz"), damaged);
    EXPECT_FALSE(path_exists(dir / "arc.bak"));
}

}  // namespace
}  // namespace kiv

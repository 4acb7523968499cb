// The add, update, move and create commands end to end.  Archives are inspected with the test's
// own walker (rebuild_walk.h); old archives are built byte by byte.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include "services/member_form.h"
#include "support/rebuild_walk.h"
#include "support/bytes.h"
#include "support/process.h"

namespace kiv {
namespace {

using namespace test;
using Names = std::vector<std::string>;

// Another writer's generic member: capitals, OS id 0.
std::string member(const std::string& name, const std::string& data) { return fixture_member(name, data, 1, 0); }

// Sets access and modification time alike, in whole seconds. The assertion returns from this
// helper only, so a test goes on after a failure here.
void set_mtime(const std::string& path, time_t t) {
    struct utimbuf u{t, t};
    ASSERT_EQ(::utime(path.c_str(), &u), 0);
}

// Takes the low byte of each generator output. The standard fixes what mt19937 yields for a seed,
// so a failing run can be repeated with the same bytes.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Each test gets its own temporary directory, and the program runs inside it, so archive and file
// names in the tests are relative to dir.
class AddCommands : public ::testing::Test {
protected:
    RunResult kiv(const Names& args) {
        return run_kiv(args, in_dir(dir.path(), true));
    }
    // Creates missing parent directories first: "b/sub/k.txt" makes "b/sub". The path goes to the
    // shell in single quotes, so names must not contain one.
    void file(const std::string& name, const std::string& data) {
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos) std::system(("mkdir -p '" + dir / name.substr(0, slash) + "'").c_str());
        write_file(dir / name, data);
    }
    // Reads the file anew at each call, so a test that needs the old content must save it before
    // the next command replaces the archive.
    std::string archive() { return read_file(dir / "arc.kvz"); }
    TempDir dir;
};

TEST_F(AddCommands, AddingTwiceReplacesInPlaceAndKeepsTheOthersByteForByte) {
    file("b.txt", "bee bee bee bee bee bee bee bee");
    file("a.txt", "first");
    file("c.txt", std::string(3000, 'c'));
    // The names are given out of order on purpose; the members must come out sorted by stored
    // name.
    ASSERT_EQ(kiv({"aq", "arc.kvz", "c.txt", "a.txt", "b.txt"}).status, 0);
    const auto before = walk_archive(archive());
    ASSERT_EQ(walked_names(archive()), (Names{"A.TXT", "B.TXT", "C.TXT"}));

    file("b.txt", "second version of b");
    const RunResult r = kiv({"aq", "arc.kvz", "b.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto after = walk_archive(archive());
    ASSERT_EQ(walked_names(archive()), (Names{"A.TXT", "B.TXT", "C.TXT"}));
    // A kept member is compared whole, header and data, so rewriting even one header field of a
    // neighbour would show here.
    EXPECT_EQ(after[0].bytes, before[0].bytes);
    EXPECT_EQ(after[2].bytes, before[2].bytes);
    EXPECT_EQ(after[1].original, 19u);
    EXPECT_EQ(after[1].crc, slow_crc16("second version of b"));
    // The backup is the previous archive: its three members back to back and the single zero byte
    // that ends an archive.
    EXPECT_EQ(read_file(dir / "arc.bak"), std::string(before[0].bytes + before[1].bytes + before[2].bytes) + '\0');
}

// The archive holds base names only: the merge must agree with that whatever the paths are.
TEST_F(AddCommands, TreesWhoseBaseNamesSortUnlikeTheirPathsStayInOrderAndReplaceInPlace) {
    file("a/z.txt", "zzz");
    file("b/a.txt", "aaa");
    file("m.txt", "mmm");
    file("b/sub/k.txt", "kkk");
    // By path the order is a/z, b/a, b/sub/k, m; by base name it is A, K, M, Z. A merge that
    // trusted path order would write Z.TXT first.
    ASSERT_EQ(kiv({"aq", "arc.kvz", "a", "b", "m.txt"}).status, 0);
    EXPECT_EQ(walked_names(archive()), (Names{"A.TXT", "K.TXT", "M.TXT", "Z.TXT"}));

    // Adding an archived file again by another spelling of its path replaces its member.
    file("b/a.txt", "new a");
    ASSERT_EQ(kiv({"aq", "arc.kvz", "./b/a.txt", "a/z.txt"}).status, 0);
    const auto members = walk_archive(archive());
    ASSERT_EQ(walked_names(archive()), (Names{"A.TXT", "K.TXT", "M.TXT", "Z.TXT"}));
    EXPECT_EQ(members[0].crc, slow_crc16("new a"));

    // b/a.txt gives the first REPLACE, directory a gives ADD a, and a/z.txt inside it the second
    // REPLACE, since A.TXT sorts before Z.TXT.
    const RunResult n = kiv({"an", "arc.kvz", "b/a.txt", "new.txt", "a"});
    // new.txt does not exist: not added, and the run says so in its status; the directory's
    // line stands before its file's.
    EXPECT_EQ(n.out, "REPLACE\nADD a\nREPLACE\n") << n.err;
    EXPECT_EQ(n.status, 2);
    file("new.txt", "x");
    // The n run before this wrote nothing, so new.txt is still an addition. The lines follow the
    // stored names, M.TXT before NEW.TXT, not the order of the arguments.
    EXPECT_EQ(kiv({"an", "arc.kvz", "new.txt", "m.txt"}).out, "REPLACE\nADD new.txt\n");
}

// Names are stored in capitals without their directories, so both paths become SAME.TXT. The first
// one given wins, and the archive is written in spite of status 2.
TEST_F(AddCommands, TwoPathsWithOneStoredNameKeepOneAndWarnWithBoth) {
    file("x/same.txt", "one");
    file("y/SAME.TXT", "two");
    const RunResult r = kiv({"aq", "arc.kvz", "x", "y"});
    ASSERT_EQ(r.status, 2);  // the skipped one was asked for
    EXPECT_NE(r.err.find("x/same.txt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("y/SAME.TXT"), std::string::npos) << r.err;
    const auto members = walk_archive(archive());
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].crc, slow_crc16("one"));
}

TEST_F(AddCommands, MergesIntoAForeignArchiveInOrder) {
    // Stored in the generic form by another writer: capitals, one with a high byte.
    const std::string old = member("\xE4.TXT", "high") + member("B.TXT", "old b") + member("D.TXT", "old d") + '\0';
    write_file(dir / "arc.kvz", old);
    file("a.txt", "a");
    file("b.txt", "new b");
    file("c.txt", "c");
    file("e.txt", "e");
    // The arguments run backwards, so the new members must be sorted before they are merged
    // between the old ones.
    ASSERT_EQ(kiv({"aq", "arc.kvz", "e.txt", "c.txt", "b.txt", "a.txt"}).status, 0);
    const auto members = walk_archive(archive());
    // A byte of 0x80 or above sorts before every ASCII byte.
    ASSERT_EQ(walked_names(archive()), (Names{"\xE4.TXT", "A.TXT", "B.TXT", "C.TXT", "D.TXT", "E.TXT"}));
    // Members that are not replaced pass through unchanged, even though another writer made them
    // and one name is not ASCII.
    EXPECT_EQ(members[0].bytes, member("\xE4.TXT", "high"));
    EXPECT_EQ(members[2].crc, slow_crc16("new b"));
    EXPECT_EQ(members[4].bytes, member("D.TXT", "old d"));
}

TEST_F(AddCommands, UpdateComparesTimesAgainstTheRightMember) {
    file("a.txt", "a1");
    file("b.txt", "b1");
    set_mtime(dir / "a.txt", 1000000000);
    set_mtime(dir / "b.txt", 1000000000);
    // Packed times at the lower levels go in steps of two seconds, which would make 1000000000 and
    // 1000000001 equal and hide the difference tested below.
    ASSERT_EQ(kiv({"aq2", "arc.kvz", "a.txt", "b.txt"}).status, 0);  // level 2: stamps in seconds
    const std::string first = archive();

    file("a.txt", "a2");
    file("b.txt", "b2");
    set_mtime(dir / "a.txt", 1000000000);  // equal: keep
    set_mtime(dir / "b.txt", 1000000001);  // one second newer: replace
    // With u the line says ADD even though B.TXT is already in the archive. Being a dry run, it
    // leaves the archive as it was for the real update that follows.
    EXPECT_EQ(kiv({"un", "arc.kvz", "a.txt", "b.txt"}).out, "ADD b.txt\n");
    ASSERT_EQ(kiv({"uq2", "arc.kvz", "a.txt", "b.txt"}).status, 0);
    auto members = walk_archive(archive());
    ASSERT_EQ(members.size(), 2u);
    // The file now holds "a2", but its time equals the member's, so the member with "a1" stays.
    // Times decide, not contents.
    EXPECT_EQ(members[0].bytes, walk_archive(first)[0].bytes);
    EXPECT_EQ(members[1].crc, slow_crc16("b2"));
    EXPECT_EQ(members[1].stamp, 1000000001u);

    // Without names: every archived file that is still on disk is examined.
    ::unlink((dir / "a.txt").c_str());
    file("b.txt", "b3");
    set_mtime(dir / "b.txt", 1000000005);
    // The names to examine come from the archive itself. a.txt is missing on disk, which is no
    // error: the status stays 0 and its member is carried over.
    ASSERT_EQ(kiv({"uq2", "arc.kvz"}).status, 0);
    members = walk_archive(archive());
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].bytes, walk_archive(first)[0].bytes);  // its file is gone: unchanged
    EXPECT_EQ(members[1].crc, slow_crc16("b3"));

    // An update needs an archive to start from; a missing one is fatal.
    EXPECT_EQ(kiv({"uq", "missing.kvz"}).status, 1);
}

TEST_F(AddCommands, MoveRemovesWhatWasArchivedAndNoexecOnlySaysSo) {
    file("d/one.txt", "1");
    file("d/e/two.txt", "2");
    file("top.txt", "3");
    const RunResult n = kiv({"mn", "arc.kvz", "d", "top.txt"});
    // Additions follow the stored names ONE, TOP, TWO, with each directory's line ahead of its
    // first file. Removals go through the tree instead, contents before their directory, because
    // only an empty directory can be removed.
    EXPECT_EQ(n.out,
              "ADD d\nADD d/one.txt\nADD top.txt\nADD d/e\nADD d/e/two.txt\n"
              "REMOVE FILE d/e/two.txt.\nREMOVE DIRECTORY d/e\nREMOVE FILE d/one.txt.\nREMOVE DIRECTORY d\n"
              "REMOVE FILE top.txt.\n");
    EXPECT_TRUE(path_exists(dir / "d/e/two.txt"));
    EXPECT_FALSE(path_exists(dir / "arc.kvz"));

    ASSERT_EQ(kiv({"mq", "arc.kvz", "d", "top.txt"}).status, 0);
    EXPECT_EQ(walked_names(archive()), (Names{"ONE.TXT", "TOP.TXT", "TWO.TXT"}));
    EXPECT_FALSE(path_exists(dir / "d"));
    EXPECT_FALSE(path_exists(dir / "top.txt"));
}

// Both files are stored as ONE.TXT, so only d/one.txt gets in. Deleting d/x/ONE.TXT as well would
// lose the only copy of its data.
TEST_F(AddCommands, MoveNeverRemovesAFileThatWasNotArchived) {
    file("d/one.txt", "1");
    file("d/x/ONE.TXT", "same stored name");
    ASSERT_EQ(kiv({"mq", "arc.kvz", "d"}).status, 2);
    EXPECT_EQ(walk_archive(archive()).size(), 1u);
    EXPECT_TRUE(path_exists(dir / "d/x/ONE.TXT"));
    EXPECT_FALSE(path_exists(dir / "d/one.txt"));
}

// The backup made by this very run lies in the moved directory; it was never archived.
TEST_F(AddCommands, MovingTheDirectoryThatHoldsTheArchiveKeepsTheBackup) {
    file("d/one.txt", "1");
    ASSERT_EQ(kiv({"aq", "d/arc.kvz", "d/one.txt"}).status, 0);
    // Saved before the move, because the run renews d/arc.kvz and this content must then be found
    // in d/arc.bak.
    const std::string old = read_file(dir / "d/arc.kvz");
    file("d/two.txt", "2");
    const RunResult r = kiv({"mq", "d/arc.kvz", "d"});
    // Directory d cannot go, as it still holds the archive and its backup, yet that does not count
    // as a failure.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "d/arc.bak"), old);
    EXPECT_EQ(walked_names(read_file(dir / "d/arc.kvz")), (Names{"ONE.TXT", "TWO.TXT"}));
    EXPECT_FALSE(path_exists(dir / "d/one.txt"));
    EXPECT_FALSE(path_exists(dir / "d/two.txt"));
}

// Update with d: a file whose member is kept (not older) is archived all the same and removed.
TEST_F(AddCommands, UpdateAndRemoveTakesFilesWhoseMemberIsKept) {
    file("a.txt", "a");
    file("b.txt", "b");
    set_mtime(dir / "a.txt", 1000000000);
    set_mtime(dir / "b.txt", 1000000000);
    ASSERT_EQ(kiv({"aq2", "arc.kvz", "a.txt", "b.txt"}).status, 0);
    set_mtime(dir / "b.txt", 1000000001);
    // Only b.txt is newer, so only it is added, but both are removed: a.txt already has an equally
    // new member.
    EXPECT_EQ(kiv({"udn", "arc.kvz", "a.txt", "b.txt"}).out, "ADD b.txt\nREMOVE FILE a.txt.\nREMOVE FILE b.txt.\n");
    ASSERT_EQ(kiv({"udq2", "arc.kvz", "a.txt", "b.txt"}).status, 0);
    EXPECT_FALSE(path_exists(dir / "a.txt"));
    EXPECT_FALSE(path_exists(dir / "b.txt"));
    EXPECT_EQ(walked_names(archive()), (Names{"A.TXT", "B.TXT"}));
}

// Unlike a, the create command carries no old member over; the previous archive survives only as
// the backup.
TEST_F(AddCommands, CreateOnAnExistingArchiveKeepsOnlyTheNamedFiles) {
    const std::string old = member("OLD.TXT", "old") + '\0';
    write_file(dir / "arc.kvz", old);
    file("new.txt", "new");
    ASSERT_EQ(kiv({"cq", "arc.kvz", "new.txt"}).status, 0);
    EXPECT_EQ(walked_names(archive()), (Names{"NEW.TXT"}));
    EXPECT_EQ(read_file(dir / "arc.bak"), old);
}

TEST_F(AddCommands, IncompressibleFilesAreStoredWithoutLeftoverBytes) {
    const std::string noise = random_bytes(50000, 7);
    file("noise.bin", noise);
    file("empty", "");
    file("zeros", std::string(100000, '\0'));
    ASSERT_EQ(kiv({"aq", "arc.kvz", "noise.bin", "empty", "zeros"}).status, 0);
    const std::string a = archive();
    std::size_t end = 0;
    const auto members = walk_archive(a, 0, &end);
    // A compressed attempt on noise can outgrow the input. If the file were not cut back after the
    // stored copy, the walk would end before the file does.
    EXPECT_EQ(end, a.size());  // nothing of the failed attempt behind the stored copy
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].name, "EMPTY");
    EXPECT_EQ(members[0].packed, 0u);
    EXPECT_EQ(members[1].name, "NOISE.BIN");
    EXPECT_EQ(members[1].tag, "-kv0-");
    EXPECT_EQ(members[1].packed, noise.size());
    EXPECT_EQ(members[1].bytes.substr(members[1].header_size), noise);
    EXPECT_EQ(members[1].crc, slow_crc16(noise));
    EXPECT_EQ(members[2].tag, "-kv6-");
    EXPECT_LT(members[2].packed, 1000u);
}

TEST_F(AddCommands, HeaderLevelsAndTheirNameLimits) {
    // The one-byte header size bounds the stored name at levels 0 and 1; level 2 takes 255.
    struct Case { int level; std::size_t longest; };
    // A one-byte size reaches 255 at most, so the limits of 233 and 230 leave 22 and 25 bytes for
    // the other header fields. Each round deletes its files and archive, so the next level starts
    // afresh.
    for (const Case& c : {Case{0, 233}, Case{1, 230}, Case{2, 255}}) {
        SCOPED_TRACE(c.level);
        const std::string fits(c.longest, 'f'), too_long(c.longest + 1, 'g');
        file(fits, "ok");
        Names args{"a" + std::to_string(c.level) + "q", "arc.kvz", fits};
        // No longer name is tried at level 2: it would need 256 characters, and common file
        // systems stop at 255.
        if (c.level < 2) {
            file(too_long, "refused");
            args.push_back(too_long);
        }
        const RunResult r = kiv(args);
        // A refused name costs only that file; the one that fits is still archived, and status 2
        // tells of the other.
        EXPECT_EQ(r.status, c.level < 2 ? 2 : 0);
        if (c.level < 2) {
            EXPECT_NE(r.err.find(too_long), std::string::npos) << r.err;
        }
        const auto members = walk_archive(archive());
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].level, c.level);
        EXPECT_EQ(members[0].name, std::string(c.longest, 'F'));
        ::unlink((dir / fits).c_str());
        ::unlink((dir / too_long).c_str());
        ::unlink((dir / "arc.kvz").c_str());
    }
    // 34 + 222 = 256: a level-2 header that must not start with a zero byte.
    file(std::string(222, 'h'), "x");
    file("next", "y");
    // 256 is 0x0100, so its low byte is zero, the same byte that marks the end of an archive.
    // Finding NEXT behind the long name shows that the walk did not stop there.
    ASSERT_EQ(kiv({"a2q", "arc.kvz", std::string(222, 'h'), "next"}).status, 0);
    EXPECT_EQ(walked_names(archive()), (Names{std::string(222, 'H'), "NEXT"}));
}

TEST_F(AddCommands, FileOfFourGibibytesIsRefusedAndTheRunGoesOn) {
    file("small", "s");
    const int fd = ::open((dir / "huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 1 << 32 is 4294967296, one more than a 32-bit size can hold. The off_t operand keeps the
    // shift from being done in int. ftruncate extends the file without writing data.
    const bool sparse = ::ftruncate(fd, off_t{1} << 32) == 0;
    ::close(fd);
    if (!sparse) GTEST_SKIP() << "no sparse files here";
    const RunResult r = kiv({"aq", "arc.kvz", "huge", "small"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("huge"), std::string::npos) << r.err;
    EXPECT_EQ(walked_names(archive()), (Names{"SMALL"}));
}

TEST_F(AddCommands, TextModeConvertsLineEnds) {
    file("t.txt", "one\ntwo\nthree\n");
    ASSERT_EQ(kiv({"aqtz", "arc.kvz", "t.txt"}).status, 0);
    const auto members = walk_archive(archive());
    ASSERT_EQ(members.size(), 1u);
    // The input has 14 bytes and three line feeds; each gains a carriage return, giving 17. The
    // recorded size and the data are those after conversion.
    EXPECT_EQ(members[0].original, 17u);
    EXPECT_EQ(members[0].bytes.substr(members[0].header_size), "one\r\ntwo\r\nthree\r\n");
}

TEST_F(AddCommands, ArchiveNamedDashGoesToStandardOutput) {
    file("a.txt", "hello hello hello");
    const RunResult r = kiv({"a", "-", "a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output itself is walked as the archive, though no q was given, so messages must not
    // be mixed into it.
    EXPECT_EQ(walked_names(r.out), (Names{"A.TXT"}));
    EXPECT_FALSE(path_exists(dir / "-"));
    EXPECT_FALSE(path_exists(dir / "-.bak"));
}

TEST_F(AddCommands, SelfExtractingArchiveIsRebuiltIntoKvz) {
    // The 300 leading bytes stand for the program part. The backup must hold them too, while the
    // rebuilt archive gets a new name and arc.exe disappears.
    const std::string sfx = std::string(300, 'P') + member("OLD.TXT", "old") + '\0';
    write_file(dir / "arc.exe", sfx);
    file("new.txt", "new");
    const RunResult r = kiv({"a", "arc.exe", "new.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("New archive file is \"arc.kvz\"\n"), std::string::npos) << r.out;
    EXPECT_EQ(walked_names(read_file(dir / "arc.kvz")), (Names{"NEW.TXT", "OLD.TXT"}));
    EXPECT_EQ(read_file(dir / "arc.bak"), sfx);
    EXPECT_FALSE(path_exists(dir / "arc.exe"));
}

TEST_F(AddCommands, NewArchivePermissionBits) {
    file("a.txt", "a");
    ASSERT_EQ(kiv({"aq", "arc.kvz", "a.txt"}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat((dir / "arc.kvz").c_str(), &st), 0);
    // umask can only be read by setting it, so it is restored at once. The program inherits it:
    // with 022 a new archive gets 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // An unusual mode, so that bits carried over from the old archive can be told from the default
    // for a new one.
    ASSERT_EQ(::chmod((dir / "arc.kvz").c_str(), 0604), 0);
    ASSERT_EQ(kiv({"aq", "arc.kvz", "a.txt"}).status, 0);
    ASSERT_EQ(::stat((dir / "arc.kvz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
}

TEST_F(AddCommands, DamagedOldArchiveIsLeftUntouched) {
    FixtureMember bad;
    bad.level = 0;
    bad.name = "BAD";
    bad.os_id = -1;
    bad.with_crc = false;
    std::string b = build_member(bad);  // S - N = 20 so far; one byte more makes it 21
    // With a three-letter name S is 23, and the header ends at 2 + 23 = 25, so the extra byte
    // becomes its last one and the data moves up.
    b.insert(25, 1, 'x');
    b[0] = static_cast<char>(b[0] + 1);
    // The size must be raised first, as the sum runs over that many bytes from offset 2. With size
    // and checksum both right, only the odd length is left to be rejected.
    b[1] = static_cast<char>(byte_sum(b, 2, static_cast<unsigned char>(b[0])));
    const std::string old = member("A.TXT", "a") + b + member("Z.TXT", "z") + '\0';
    write_file(dir / "arc.kvz", old);
    ASSERT_EQ(::mkdir((dir / "w").c_str(), 0700), 0);
    file("b.txt", "b");
    const RunResult r = kiv({"aqw=" + dir / "w", "arc.kvz", "b.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unknown header"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "arc.kvz"), old);
    EXPECT_FALSE(path_exists(dir / "arc.bak"));
    // The temporary directory must be empty after a failure as well.
    EXPECT_EQ(count_entries(dir / "w"), 0);
}

TEST_F(AddCommands, FullTemporaryDirectoryFailsClearlyAndKeepsTheOldArchive) {
    const std::string old = member("A.TXT", "a") + '\0';
    write_file(dir / "arc.kvz", old);
    const std::string w = dir / "w";
    ASSERT_EQ(::mkdir(w.c_str(), 0700), 0);
    if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + w + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Random bytes do not compress, so 300000 of them cannot fit into 64k whatever method is
    // tried.
    file("noise", random_bytes(300000, 5));
    const RunResult r = kiv({"aqw=" + w, "arc.kvz", "noise"});
    // Counted while still mounted: after umount the empty directory beneath would show, and the
    // check would pass regardless.
    EXPECT_EQ(count_entries(w), 0);
    std::system(("umount '" + w + "'").c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::strerror(ENOSPC)), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "arc.kvz"), old);
    EXPECT_FALSE(path_exists(dir / "arc.bak"));
}

TEST_F(AddCommands, TheArchiveIsNeverAddedToItself) {
    const std::string old = member("A.TXT", "a") + '\0';
    write_file(dir / "arc.kvz", old);
    file("b.txt", "b");
    // The archive is named as an input of a move. It must neither become a member nor be deleted
    // as a moved file, and skipping it is no error.
    ASSERT_EQ(kiv({"mq", "arc.kvz", "arc.kvz", "b.txt"}).status, 0);
    EXPECT_EQ(walked_names(archive()), (Names{"A.TXT", "B.TXT"}));
}

TEST_F(AddCommands, NothingLeftAfterCleaningLeavesTheArchiveAlone) {
    const std::string old = member("A.TXT", "a") + '\0';
    write_file(dir / "arc.kvz", old);
    ASSERT_EQ(::mkdir((dir / "w").c_str(), 0700), 0);
    const RunResult r = kiv({"aqw=" + dir / "w", "arc.kvz", "missing"});
    EXPECT_EQ(read_file(dir / "arc.kvz"), old);
    EXPECT_FALSE(path_exists(dir / "arc.bak"));
    EXPECT_EQ(count_entries(dir / "w"), 0);
    // Without any names the command stops with an error, which differs from names that all turn
    // out to be missing.
    EXPECT_EQ(kiv({"a", "arc.kvz"}).err, "Kiv: Error: No files given in argument, do nothing. \n");
}

// A real run interrupted while it compresses: the old archive stays, no temporary file is left.
TEST_F(AddCommands, InterruptDuringCompressionKeepsTheOldArchive) {
    const std::string old = member("A.TXT", "a") + '\0';
    write_file(dir / "arc.kvz", old);
    ASSERT_EQ(::mkdir((dir / "w").c_str(), 0700), 0);
    // Large enough for compression to be still running when the signal arrives.
    file("big", random_bytes(1 << 20, 3) + std::string(30 << 20, 'r'));
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves by _exit, so it neither flushes output buffered by the test program nor
        // runs the destructor that would delete the parent's directory.
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(KIV_BINARY, KIV_BINARY, ("aw=" + dir / "w").c_str(), "arc.kvz", "big", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits up to about two seconds for the temporary file to appear, then 20 ms more, so that the
    // signal meets a run with something to clean up.
    for (int i = 0; i < 2000 && count_entries(dir / "w") == 0; ++i) ::usleep(1000);
    ::usleep(20000);
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) GTEST_SKIP() << "finished before the interrupt";
    // The program must clean up and then die of the signal itself, so that a calling shell sees an
    // interrupt. An ordinary exit code, 126 and 127 from the child included, fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    EXPECT_EQ(read_file(dir / "arc.kvz"), old);
    EXPECT_FALSE(path_exists(dir / "arc.bak"));
    EXPECT_EQ(count_entries(dir / "w"), 0);
}

TEST(StrcmpFilename, OrdersLikeTheStoredNames) {
    struct Case { const char* a; const char* b; int sign; };
    // Bytes from 0x80 up compare as negative. '|' sorts below letters, so "A|B" comes before "AB"
    // although its code is higher than 'B', but it still sorts after the end of a name: "A|B"
    // follows "A".
    for (const Case& c : {Case{"A.TXT", "A.TXT", 0}, Case{"A.TXT", "B.TXT", -1}, Case{"AB", "A", 1},
                          Case{"\x80", "A", -1}, Case{"A|B", "AB", -1}, Case{"AB", "A|B", 1},
                          Case{"A|B", "A", 1}, Case{"A|B", "A|C", -1}, Case{"A|C", "A|B", 1}}) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int r = strcmp_filename(c.a, c.b);
        // Only the sign is compared, since the size of the result carries no promise.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

}  // namespace
}  // namespace kiv

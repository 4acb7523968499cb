// The extract, print and test commands, end to end through the built program.
#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <utime.h>

#include "support/extract_fixture.h"
#include "support/process.h"

namespace kiv::test {
namespace {

// Checks extraction, printing and testing by running the program in a temporary directory and then
// looking at its status, messages and the files left behind. A test builds its archive as a
// string, run() saves it as arc.kvz and starts the program there, and at() turns a member name
// into the path to inspect. The directory lasts for the whole test, so files from one run are
// still there for the next; tests rely on this to set up existing files, or unlink them between
// runs.
class Extract : public ::testing::Test {
protected:
    // The mask is inherited by the program, so a file made without a stored mode gets 0644
    // whatever the caller's own mask is.
    void SetUp() override { ::umask(022); }
    // Writes the archive as arc.kvz in the work directory and runs kiv there.
    RunResult run(const std::vector<std::string>& args, const std::string& arc, RunOptions options = {}) {
        // The archive is rewritten on each call, even when the arguments read "-"; in that case
        // the bytes must also be put in options.input.
        write_file(dir / "arc.kvz", arc);
        options.cwd = dir.path();
        return run_kiv(args, options);
    }
    std::string at(const std::string& name) const { return dir / name; }
    void set_mtime(const std::string& name, std::time_t t) const {
        struct utimbuf times = {t, t};
        ::utime(at(name).c_str(), &times);
    }
    TempDir dir;
};

// A generic level-1 member of another system ('M' lowers names; 'K' keeps mixed case).
std::string foreign_member(int os_id, const std::string& name, const std::string& data, std::uint32_t dos_time) {
    FixtureMember m;
    m.os_id = os_id;
    m.name = name;
    m.data = data;
    m.stamp = dos_time;
    // The CRC is of the data as stored, since these members are not compressed.
    m.crc = slow_crc16(data);
    return build_member(m);
}

TEST_F(Extract, CreatesDirectoriesAndRestoresStampsAndModes) {
    // 2021-03-04 05:06:08 as an MS-DOS packed time.
    const std::uint32_t dos = (41u << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u;
    // The same moment as a UNIX time: years count from 1900 and months from 0, so 121 and 2 mean
    // March 2021. The packed form counts years from 1980 and seconds in twos, hence 41 and 4.
    // Since timegm reads the fields as UTC, the comparison below expects the program to do so too.
    struct tm tm = {};
    tm.tm_year = 121, tm.tm_mon = 2, tm.tm_mday = 4, tm.tm_hour = 5, tm.tm_min = 6, tm.tm_sec = 8;
    const std::time_t dos_unix = timegm(&tm);
    const auto r = run({"xv", "arc.kvz"},
                       archive({build({.name = "dir/sub/f.txt", .data = "hello\n", .mode = 0x81ED}),
                                foreign_member('M', "TOP.TXT", "top", dos),
                                build({.name = "old.txt", .data = "lz4", .tag = "-lz4-"}),
                                build({.name = "d2/", .mode = 0x41C0, .stamp = STAMP - 50, .tag = "-kvd-"}),
                                build({.name = "empty", .data = ""})}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Neither directory has a member of its own, so both are made for the file's sake; the message
    // for the inner one comes first.
    EXPECT_NE(r.out.find("Making directory \"dir/sub\".Making directory \"dir\"."), std::string::npos) << r.out;
    EXPECT_EQ(read_file(at("dir/sub/f.txt")), "hello\n");
    // The low twelve bits of the stored mode 0x81ED are 0755.
    EXPECT_EQ(status(at("dir/sub/f.txt")).st_mode & 07777, 0755u);
    EXPECT_EQ(status(at("dir/sub/f.txt")).st_mtime, STAMP);
    EXPECT_EQ(read_file(at("top.txt")), "top");
    EXPECT_EQ(status(at("top.txt")).st_mode & 07777, 0644u) << "an MS-DOS member keeps the creation mode";
    EXPECT_EQ(status(at("top.txt")).st_mtime, dos_unix);
    EXPECT_EQ(read_file(at("old.txt")), "lz4");
    EXPECT_TRUE(S_ISDIR(status(at("d2")).st_mode));
    EXPECT_EQ(status(at("d2")).st_mode & 07777, 0700u);
    // The directory's stamp differs from the files' by 50 seconds, so a stamp taken from another
    // member would show.
    EXPECT_EQ(status(at("d2")).st_mtime, STAMP - 50);
    EXPECT_EQ(read_file(at("empty")), "");
}

TEST_F(Extract, ExtractDirectoryLeadingSlashAndIgnoreDirectory) {
    const std::string arc = archive({build({.name = "a/b", .data = "ab"}), build({.name = "/etc/x", .data = "x"}),
                                     foreign_member('K', "/h0/CMDS/prog", "p", 0),
                                     build({.name = "dd/", .mode = 0x41ED, .tag = "-kvd-"})});
    // The directory "out" does not exist beforehand; the run has to make it.
    auto r = run({"xw=out", "arc.kvz"}, arc);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("out/a/b")), "ab");
    // The leading slash is dropped, so the file lands below "out" and not in the system's /etc.
    EXPECT_EQ(read_file(at("out/etc/x")), "x");
    // For this 'K' member the first component goes as well: "/h0/CMDS/prog" becomes "CMDS/prog".
    EXPECT_EQ(read_file(at("out/CMDS/prog")), "p");
    EXPECT_TRUE(S_ISDIR(status(at("out/dd")).st_mode));

    ASSERT_EQ(::mkdir(at("flat").c_str(), 0700), 0);
    // With i only the last component of a name is kept, and w takes its directory here without an
    // equals sign.
    r = run({"xiwflat", "arc.kvz"}, arc);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("flat/b")), "ab");
    EXPECT_EQ(read_file(at("flat/x")), "x");
    EXPECT_EQ(read_file(at("flat/prog")), "p");
    EXPECT_FALSE(exists(at("flat/dd")));
    // The target was made with 0700 and the member "dd/" carries 0755, so applying the member's
    // mode to the target would change the result.
    EXPECT_EQ(status(at("flat")).st_mode & 07777, 0700u) << "a directory member must not touch the target";
}

TEST_F(Extract, NamesThatLeaveTheDirectoryAreRefused) {
    // With "out" in place, "../evil" and "a/../../evil2" would both land beside it in the work
    // directory, which is where the checks below look.
    ASSERT_EQ(::mkdir(at("out").c_str(), 0755), 0);
    const auto r = run({"xw=out", "arc.kvz"},
                       archive({build({.name = "../evil", .data = "e"}), build({.name = "a/../../evil2", .data = "e"}),
                                build({.name = "//abs", .data = "e"}), build({.name = "..", .mode = 0x41ED}),
                                build({.name = "ok..txt", .data = "ok"})}));
    EXPECT_EQ(r.status, 2);
    // A second slash remains after one is dropped from "//abs", so that name is refused too. Two
    // dots inside a component, as in "ok..txt", are no step upwards and the file is extracted
    // after the four refusals.
    EXPECT_EQ(r.err,
              "Kiv: Error: Unsafe path, not extracted ../evil\n"
              "Kiv: Error: Unsafe path, not extracted a/../../evil2\n"
              "Kiv: Error: Unsafe path, not extracted //abs\n"
              "Kiv: Error: Unsafe path, not extracted ..\n");
    EXPECT_FALSE(exists(at("evil")));
    EXPECT_FALSE(exists(at("evil2")));
    EXPECT_FALSE(exists("/abs"));
    EXPECT_EQ(read_file(at("out/ok..txt")), "ok");
}

TEST_F(Extract, TooLongOutputPathIsRefused) {
    // Each part is short enough for a file name by itself, but joined they make 240 + 1 + 30 = 271
    // characters.
    const std::string longdir(240, 'd'), name(30, 'n');
    const auto r = run({"xw=" + longdir, "arc.kvz"}, archive({build({.name = name, .data = "n"})}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Kiv: Error: Path too long, not extracted " + name + "\n");
    // The refusal has to come before any directory is made.
    EXPECT_FALSE(exists(at(longdir)));
}

TEST_F(Extract, ExistingFilesWithoutATerminal) {
    write_file(at("f.txt"), "old");
    // A directory stands where the second member's file should go, which is an error, unlike the
    // plain file f.txt.
    ASSERT_EQ(::mkdir(at("g.txt").c_str(), 0755), 0);
    const std::string arc = archive({build({.name = "f.txt", .data = "new"}), build({.name = "g.txt", .data = "g"})});
    auto r = run({"x", "arc.kvz"}, arc);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Kiv: Error: Already exist (not a file) g.txt\n") << "f.txt is kept silently";
    EXPECT_EQ(read_file(at("f.txt")), "old");

    // Only f.txt is selected, so the directory in the way of g.txt does not spoil the status. The
    // f option replaces the file without asking.
    r = run({"xf", "arc.kvz", "f.txt"}, arc);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("f.txt")), "new");
}

TEST_F(Extract, ParentThatIsAFileIsReported) {
    write_file(at("f.txt"), "file");
    const auto r = run({"xq", "arc.kvz"}, archive({build({.name = "f.txt/x", .data = "x"})}));
    EXPECT_EQ(r.status, 2);
    // Two messages come from one failure: the first names the parent that is in the way, the
    // second the member that is lost because of it.
    EXPECT_EQ(r.err, "Kiv: Error: Not a directory f.txt\nKiv: Error: Cannot extract f.txt/x\n");
    EXPECT_EQ(read_file(at("f.txt")), "file");
}

TEST_F(Extract, NoexecReportsAndTouchesNothing) {
    write_file(at("old.txt"), "old");
    const std::string arc = archive({build({.name = "new.txt", .data = "n"}), build({.name = "old.txt", .data = "o"}),
                                     build({.name = "sub/", .mode = 0x41ED, .tag = "-kvd-"})});
    auto r = run({"xn", "arc.kvz"}, arc);
    EXPECT_EQ(r.status, 0) << r.err;
    // An existing file changes the line but not the status, and a directory member is reported
    // with its slash.
    EXPECT_EQ(r.out, "EXTRACT new.txt\nEXTRACT old.txt but file is exist.\nEXTRACT sub/ (directory)\n");
    EXPECT_FALSE(exists(at("new.txt")));
    EXPECT_FALSE(exists(at("sub")));
    EXPECT_EQ(read_file(at("old.txt")), "old");
    // Under n, print reports the same word as extraction, while test says VERIFY.
    r = run({"pn", "arc.kvz", "new.txt"}, arc);
    EXPECT_EQ(r.out, "EXTRACT new.txt\n");
    r = run({"tn", "arc.kvz", "new.txt"}, arc);
    EXPECT_EQ(r.out, "VERIFY new.txt\n");
}

TEST_F(Extract, PrintFramesEachMemberUnlessQuiet) {
    const std::string arc =
        archive({build({.name = "a.txt", .data = "AAA\n"}), build({.name = "d/", .mode = 0x41ED, .tag = "-kvd-"}),
                 build({.name = "b.txt", .data = "BB"})});
    auto r = run({"p", "arc.kvz"}, arc);
    EXPECT_EQ(r.status, 0) << r.err;
    // The frame adds no newline after the data: "AAA" ends its line only because the member does,
    // and the output stops right after "BB". The directory member gets no frame.
    EXPECT_EQ(r.out, "::::::::\na.txt\n::::::::\nAAA\n::::::::\nb.txt\n::::::::\nBB");
    r = run({"pq", "arc.kvz"}, arc);
    EXPECT_EQ(r.out, "AAA\nBB");
    EXPECT_FALSE(exists(at("a.txt")));
    EXPECT_FALSE(exists(at("d")));
}

TEST_F(Extract, TestShowsProgressEvenWhenQuietAndWritesNothing) {
    const std::string arc = archive({build({.name = "a.txt", .data = "0123456789"}),
                                     build({.name = "d/", .mode = 0x41ED, .tag = "-kvd-"})});
    for (const char* cmd : {"t", "tq"}) {
        const auto r = run({cmd, "arc.kvz"}, arc);
        EXPECT_EQ(r.status, 0) << r.err;
        // The line is drawn over itself by carriage returns: first a dot for the ten bytes to
        // come, then an "o" once they are done, then the final word. The directory member leaves
        // no trace in the output.
        EXPECT_EQ(r.out, "\ra.txt\t- Testing  :  .\ra.txt\t- Testing  :  o\ra.txt\t- Tested  \n") << cmd;
        EXPECT_FALSE(exists(at("a.txt")));
        EXPECT_FALSE(exists(at("d")));
    }
}

TEST_F(Extract, CrcErrorKeepsTheFileAndItsStamp) {
    const std::string arc = archive({build({.name = "f.txt", .data = "payload", .bad_crc = true})});
    auto r = run({"xq", "arc.kvz"}, arc);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Kiv: Error: CRC error f.txt\n");
    // The mismatch is known only after the data is written, and the file stays with its stored
    // time, so the user can still look at it.
    EXPECT_EQ(read_file(at("f.txt")), "payload");
    EXPECT_EQ(status(at("f.txt")).st_mtime, STAMP);
    ::unlink(at("f.txt").c_str());
    r = run({"tq", "arc.kvz"}, arc);
    EXPECT_EQ(r.status, 2);
    // The file was unlinked above so that its absence below shows that testing wrote nothing.
    EXPECT_NE(r.err.find("Kiv: Error: CRC error f.txt\n"), std::string::npos);
    EXPECT_FALSE(exists(at("f.txt")));
}

TEST_F(Extract, TextAndEucConversion) {
    const struct {
        const char* option;
        // In the t row both carriage returns before the newline go, and the 0x1A byte is dropped
        // without ending the text. Its literal is split because "\x1a" followed by "a" would be
        // read as one longer escape. The e row turns Shift JIS into EUC: 82 A0 becomes A4 A2, and
        // the half-width B1 gains the prefix 8E. It also shortens the line ending. Without an
        // option the bytes stay as they are.
        std::string archived;
        std::string extracted;
    } cases[] = {
        {"xt", "x\r\r\n\x1a" "a\r\nb\r\n", "x\na\nb\n"},
        {"xe", "\x82\xA0\xB1\r\n\x88\x9F", "\xA4\xA2\x8E\xB1\n\xB0\xA1"},
        {"x", "a\r\n\x1a", "a\r\n\x1a"},
    };
    for (const auto& c : cases) {
        const auto r = run({c.option, "arc.kvz"}, archive({build({.name = "t.txt", .data = c.archived})}));
        EXPECT_EQ(r.status, 0) << c.option << r.err;
        EXPECT_EQ(read_file(at("t.txt")), c.extracted) << c.option;
        ::unlink(at("t.txt").c_str());
    }
}

TEST_F(Extract, UnknownMethodSkippedAndNextMemberFound) {
    // The file can be sought in but the pipe cannot, so the two bytes of the unknown member have
    // to be passed over in both ways.
    for (const char* source : {"arc.kvz", "-"}) {
        std::string members = build({.name = "a.txt", .data = "zz", .tag = "-zz9-"});
        std::string expected = std::string("Kiv: Error: Unknown method skiped ... a.txt\n");
        members += build({.name = "b.txt", .data = "bb"});
        const std::string arc = members + std::string(1, '\0');
        RunOptions options;
        // For the pipe the archive goes in as input; arc.kvz is still written by run() but not
        // named.
        if (std::string(source) == "-") options.input = arc;
        const auto r = run({"xq", source}, arc, options);
        EXPECT_EQ(r.status, 2) << source;
        EXPECT_EQ(r.err, expected) << source;
        EXPECT_EQ(read_file(at("b.txt")), "bb") << source;
        EXPECT_FALSE(exists(at("a.txt")));
        ::unlink(at("b.txt").c_str());
    }
}

TEST_F(Extract, EmptyMemberUnderAnyMethodTagIsAnEmptyFile) {
    // An empty file keeps its provisional tag "-kv1-" when added; no decoder is needed for it.
    const std::string arc = archive({build({.name = "empty", .data = "", .tag = "-kv1-"})});
    const auto t = run({"t", "arc.kvz"}, arc);
    EXPECT_EQ(t.status, 0) << t.err;
    // With no data there is neither a dot nor an "o", yet both progress lines are still drawn.
    EXPECT_EQ(t.out, "\rempty\t- Testing  :  \rempty\t- Testing  :  \rempty\t- Tested  \n");
    const auto x = run({"xq", "arc.kvz"}, arc);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(exists(at("empty")));
    EXPECT_EQ(read_file(at("empty")), "");
}

TEST_F(Extract, ArchiveOnStandardInputReadsPastPassedMembers) {
    write_file(at("a.txt"), "keep");
    const std::string arc = archive({build({.name = "a.txt", .data = std::string(5000, 'a')}),
                                     build({.name = "u.txt", .data = std::string(3000, 'u')}),
                                     build({.name = "b.txt", .data = "second"})});
    // A pipe has no seeking back or forth, so the 5000 and 3000 data bytes of the first two
    // members must be read and dropped to reach b.txt. The archive argument of run() is empty
    // here, which makes arc.kvz useless as a source.
    RunOptions options;
    options.input = arc;
    // a.txt exists (kept, no terminal), u.txt is not selected, b.txt follows both.
    const auto r = run({"x", "-", "a.txt", "b.txt"}, "", options);
    // Keeping an existing file is not an error.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("a.txt")), "keep");
    EXPECT_FALSE(exists(at("u.txt")));
    EXPECT_EQ(read_file(at("b.txt")), "second");
}

// One -kv5- block of 5000 codes of the single literal 'A' (no bits per code), followed by
// padding that the decoder never reads: on a pipe the next member must still be found.
TEST_F(Extract, CompressedMemberFromFileAndPipe) {
    TestBits bits;
    // The fields take 16 + 10 + 18 + 8 = 52 bits, so seven bytes hold the whole block. A zero
    // count followed by a symbol stands for a code with that one symbol, which then costs no bits.
    bits.put(5000, 16);         // block size
    bits.put(0, 5).put(0, 5);   // code-length code: single symbol 0
    bits.put(0, 9).put('A', 9); // literal/length code: single symbol 'A'
    bits.put(0, 4).put(0, 4);   // position code: single class 0
    // The padding counts as part of the member's packed size. A reader that went on from where the
    // decoder stopped would take it for the next header.
    const std::string packed = bits.bytes() + std::string(100, '\x55');
    const std::string expanded(5000, 'A');
    // The original size tells the decoder to stop at 5000 bytes; it cannot be derived from the
    // packed data's length.
    UnixMember m{.name = "a.txt", .data = packed, .tag = "-kv5-", .original = 5000};
    std::string member = build(m);
    const std::uint16_t crc = slow_crc16(expanded);  // over the decoded bytes; level 2 keeps it at 21
    // The field is stored low byte first. It is patched by hand because the header must hold the
    // CRC of the decoded bytes, not of the packed ones given to build().
    member[21] = static_cast<char>(crc & 0xFF);
    member[22] = static_cast<char>(crc >> 8);
    const std::string arc = archive({member, build({.name = "b.txt", .data = "after"})});
    for (const char* source : {"arc.kvz", "-"}) {
        RunOptions options;
        if (std::string(source) == "-") options.input = arc;
        const auto r = run({"xq", source}, arc, options);
        EXPECT_EQ(r.status, 0) << source << r.err;
        EXPECT_EQ(read_file(at("a.txt")), expanded) << source;
        EXPECT_EQ(read_file(at("b.txt")), "after") << source;
        ::unlink(at("a.txt").c_str());
        ::unlink(at("b.txt").c_str());
    }
}

// A link member is made as stored, named by its own name; one without a target, or of the
// generic form (no UNIX mode), is only reported.
TEST_F(Extract, SymbolicLinkMembersAreMadeAsStored) {
    FixtureMember generic;
    generic.os_id = 'M';
    generic.name = "G|T";
    const auto r = run({"xq", "arc.kvz"}, archive({build({.name = "ln|target", .mode = 0xA1FF, .tag = "-kvd-"}),
                                                   build({.name = "bare", .mode = 0xA1FF, .tag = "-kvd-"}),
                                                   build_member(generic), build({.name = "z.txt", .data = "z"})}));
    // A link without a target is a warning, so the status stays 0 and the members after it are
    // still extracted.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Kiv: Warning: Can't make Symbolic Link bare\n");
    char target[16] = {};
    // The result is the length of "target". readlink adds no terminator, so the buffer starts
    // zeroed and its last byte is held back.
    EXPECT_EQ(::readlink(at("ln").c_str(), target, sizeof target - 1), 6);
    EXPECT_STREQ(target, "target");
    // No file called "target" exists, so this time can only be that of the link itself.
    EXPECT_EQ(status(at("ln")).st_mtime, STAMP);
    EXPECT_FALSE(exists(at("ln|target")));
    EXPECT_FALSE(exists(at("bare")));
    // The name is lowered like that of other 'M' members, and the bar stays an ordinary character.
    EXPECT_EQ(read_file(at("g|t")), "") << "a generic member is a file";
    EXPECT_EQ(read_file(at("z.txt")), "z");
}

// The overwrite question on a terminal.
TEST_F(Extract, OverwriteQuestionAnswers) {
    // The same text is handed to the terminal helper and counted in the output afterwards.
    const std::string prompt = "OverWrite ?(Yes/[No]/All/Skip)";
    const struct {
        std::vector<std::string> replies;
        const char* first;   // f1.txt afterwards
        const char* second;  // f2.txt afterwards
        // The count shows whether an answer is asked for again: "Q" is not understood, so f1.txt
        // takes two questions and f2.txt a third. "a" and "s" settle both files with one.
        std::size_t questions;
    } cases[] = {
        {{"y\n", "n\n"}, "new1", "old2", 2},
        {{"yes\n", "\n"}, "new1", "old2", 2},  // an empty reply is No
        {{"Q\n", "Y\n", "N\n"}, "new1", "old2", 3},
        {{"\x04", "\x04"}, "old1", "old2", 2},  // end of input: No, and no endless asking
        {{"a\n"}, "new1", "new2", 1},
        // Skip: f1 is older than its member and replaced; f2 is not older and kept.
        {{"s\n"}, "new1", "old2", 1},
    };
    for (const auto& c : cases) {
        // Both files are written again for each case, since an earlier answer may have replaced
        // them.
        write_file(at("f1.txt"), "old1");
        write_file(at("f2.txt"), "old2");
        // Members carry STAMP, so f1.txt is 100 seconds older than its member while f2.txt is
        // exactly as old. The equal time tests the boundary: under Skip it is not older and is
        // kept.
        set_mtime("f1.txt", STAMP - 100);
        set_mtime("f2.txt", STAMP);
        write_file(at("arc.kvz"), archive({build({.name = "f1.txt", .data = "new1"}),
                                           build({.name = "f2.txt", .data = "new2"})}));
        const auto r = run_kiv_pty({"x", "arc.kvz"}, dir.path(), c.replies, prompt);
        const std::string what = c.replies.front();
        EXPECT_EQ(read_file(at("f1.txt")), c.first) << what << r.out;
        EXPECT_EQ(read_file(at("f2.txt")), c.second) << what << r.out;
        std::size_t shown = 0;
        for (auto p = r.out.find(prompt); p != std::string::npos; p = r.out.find(prompt, p + 1)) ++shown;
        EXPECT_EQ(shown, c.questions) << what << r.out;
        // Whatever the replies, f1.txt is asked about, as it comes first in the archive.
        EXPECT_NE(r.out.find("f1.txt " + prompt + " "), std::string::npos) << what;
        if (what == "s\n") {
            // Only the Skip answer announces a kept file in this way, so the line is looked for in
            // that case alone.
            EXPECT_NE(r.out.find("f2.txt : Skipped..."), std::string::npos) << r.out;
        }
    }
}

}  // namespace
}  // namespace kiv::test

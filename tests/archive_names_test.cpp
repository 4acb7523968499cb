// Archive names: probing, suffix rules, self-extracting prefixes, extension replacement, order.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "base/ascii.h"
#include "base/settings.h"
#include "services/archive.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::Bytes;
using test::TempDir;
using test::write_file;

// Pins down how archive names are compared, sorted, extended and probed, and how an archive is
// found behind a program's code. The name tests are mostly tables of inputs and expected results.
// The scan tests build headers byte by byte, put them in a temporary stream and check the offset
// at which the scan leaves it. The probing tests create files in a temporary directory and check
// which of them an open settles on, together with the mode, group and errno it leaves. The last
// test expects a fatal error to arrive as an exception carrying the exit status.
TEST(ArchiveNames, StrucmpTellsEqualityIgnoringAsciiCaseOnly) {
    struct Case { const char* a; const char* b; int want; };
    const Case cases[] = {
        {".kvz", ".KVZ", 0}, {".Kvz", ".kVZ", 0}, {"", "", 0},
        {".kvz", ".kv", 1}, {".kv", ".kvz", 1}, {".x", ".y", 1},
        {"\xe4", "\xc4", 1},  // only the 26 ASCII letters fold
        {"[", "{", 1},
    };
    // The result is 1 for a difference in either direction, as ".kvz" and ".kv" show both ways
    // round, so it cannot serve as an ordering.
    for (const Case& c : cases) EXPECT_EQ(strucmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(ascii_upper('a'), 'A');
    EXPECT_EQ(ascii_upper('z'), 'Z');
    EXPECT_EQ(ascii_upper('{'), '{');
    EXPECT_EQ(ascii_upper('\xE4'), '\xE4');
    EXPECT_EQ(ascii_upper('\xFF'), '\xFF');
}

TEST(ArchiveNames, SortByAsciiFoldsLettersAndPutsPunctuationAfterThem) {
    // Reduces a comparison result to -1, 0 or 1, since its sign is what matters for ordering.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    struct Case { const char* a; const char* b; int want; };
    // Letters compare as upper case: 'Z' is 0x5A, so '_' (0x5F) and '`' (0x60) come after all
    // letters, while '-' (0x2D) still comes before '/' (0x2F).
    const Case cases[] = {
        {"abc", "ABC", 0},  {"ab", "a_b", -1}, {"aZ", "a_b", -1}, {"a`", "az", 1},
        {"a", "ab", -1},    {"b", "A", 1},     {"dir", "dir/a", -1}, {"dir-x", "dir/a", -1},
        {"\xff", "a", 1},  // unsigned bytes
    };
    for (const Case& c : cases) EXPECT_EQ(sign(sort_by_ascii(c.a, c.b)), c.want) << c.a << " vs " << c.b;
}

TEST(ArchiveNames, SortFilesOrdersTheFileArguments) {
    std::string names[] = {"b_x", "B", "a/c", "A", "bz"};
    std::vector<char*> files;
    // The sort rearranges pointers into these strings, so names must outlive files.
    for (auto& n : names) files.push_back(n.data());
    sort_files(files);
    std::vector<std::string> got(files.begin(), files.end());
    // "A" before "a/c" (shorter first); "bz" before "b_x" ('_' sorts after letters).
    EXPECT_EQ(got, (std::vector<std::string>{"A", "a/c", "B", "bz", "b_x"}));
}

TEST(ArchiveNames, ModifyFilenameExtentionReplacesTheLastDotOfTheBaseName) {
    struct Case { const char* in; const char* out; };
    // A dot in the directory part does not count, and a leading dot does: ".hidden" loses its
    // whole base name and becomes ".kvz".
    const Case cases[] = {
        {"dir.d/arc", "dir.d/arc.kvz"}, {"a.b.exe", "a.b.kvz"}, {".hidden", ".kvz"},
        {"arc", "arc.kvz"},             {"arc.", "arc.kvz"},    {"", ".kvz"},
        {"d.x/", "d.x/.kvz"},
    };
    for (const Case& c : cases) {
        char buffer[NAME_BUFFER];
        std::strcpy(buffer, c.in);
        ASSERT_TRUE(modify_filename_extention(buffer, ".kvz")) << c.in;
        EXPECT_STREQ(buffer, c.out) << c.in;
        // Writes the buffer afresh from the input, so the earlier result does not matter and both
        // functions must agree.
        ASSERT_TRUE(build_standard_archive_name(buffer, c.in));
        EXPECT_STREQ(buffer, c.out) << c.in;
    }
}

TEST(ArchiveNames, TooLongNamesAreRefusedNotCut) {
    char buffer[NAME_BUFFER];
    std::string fits(NAME_BUFFER - 5, 'a');  // room for ".kvz" and the terminator
    std::strcpy(buffer, fits.c_str());
    ASSERT_TRUE(modify_filename_extention(buffer, ".kvz"));
    EXPECT_EQ(std::strlen(buffer), NAME_BUFFER - 1);

    // One character more than fits: with ".kvz" added the text alone would fill NAME_BUFFER,
    // leaving no room for the terminator.
    std::string too_long(NAME_BUFFER - 4, 'a');
    std::strcpy(buffer, too_long.c_str());
    EXPECT_FALSE(modify_filename_extention(buffer, ".kvz"));
    EXPECT_EQ(std::string(buffer), too_long);  // unchanged
    // A long name whose extension is replaced by a shorter one still fits.
    std::string long_ext = std::string(NAME_BUFFER - 10, 'a') + ".exezz";
    // The input has NAME_BUFFER - 4 characters like the refused name, but swapping six for four
    // gives NAME_BUFFER - 6.
    EXPECT_TRUE(build_standard_archive_name(buffer, long_ext.c_str()));
    EXPECT_FALSE(build_standard_archive_name(buffer, std::string(NAME_BUFFER, 'a').c_str()));
    // On refusal this function leaves an empty string, whereas modify_filename_extention keeps the
    // old name.
    EXPECT_STREQ(buffer, "");
}

TEST(ArchiveNames, SelfExtractingNames) {
    struct Case { const char* name; bool sfx; };
    // The dot is required, so "COM" and "acom" fail, but nothing need stand before it, so ".x"
    // passes.
    const Case cases[] = {
        {"arc.x", true}, {"ARC.X", true}, {"a.COM", true}, {"a.exe", true}, {"d/A.Exe", true},
        {"arc.xx", false}, {"x", false}, {"COM", false}, {"arc.kvz", false}, {".x", true},
        {"", false}, {"acom", false},
    };
    for (const Case& c : cases) EXPECT_EQ(archive_is_msdos_sfx1(c.name), c.sfx) << c.name;
}

// --- The self-extracting scan, over byte-built files.

std::FILE* file_with(const std::string& bytes) {
    std::FILE* fp = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    // Moves back to the start, which is also needed between writing to a stream and reading from
    // it.
    std::rewind(fp);
    return fp;
}

std::string level1_member() {
    test::FixtureMember m;
    m.name = "HELLO.TXT";
    m.data = "hi";
    return test::build_member(m);
}

// Where the scan leaves the stream, or -1 when it found nothing (and then the stream must be
// back at the start).
long scan(const std::string& bytes, long start = 0) {
    std::FILE* fp = file_with(bytes);
    std::fseek(fp, start, SEEK_SET);
    const bool found = skip_msdos_sfx1_code(test_run(), fp, "a.exe");
    const long at = std::ftell(fp);
    std::fclose(fp);
    if (!found) {
        // A failed scan must restore the position it was given, which need not be 0.
        EXPECT_EQ(at, start);
        return -1;
    }
    return at;
}

TEST(ArchiveSfx, FindsTheFirstHeaderAfterTheProgram) {
    const std::string member = level1_member();
    EXPECT_EQ(scan(member), 0);  // candidate i = 0
    EXPECT_EQ(scan(std::string(1000, 'M') + member), 1000);
    // Header-shaped bytes with a wrong checksum are passed over.
    std::string fake = member;
    // Byte 1 holds the header checksum, so raising it by one spoils the match and leaves the rest
    // intact.
    fake[1] = static_cast<char>(fake[1] + 1);
    EXPECT_EQ(scan("ZZ" + fake + member), static_cast<long>(2 + fake.size()));
    // The scan starts where the stream stands.
    EXPECT_EQ(scan(member + "xx" + member, 3), static_cast<long>(member.size() + 2));
}

TEST(ArchiveSfx, RejectsCandidatesThatDoNotQualify) {
    const std::string member = level1_member();
    std::string small = member;  // header size 20: too small even with a matching checksum
    small[0] = 20;
    // The checksum is made to fit the new size, so the refusal comes from the size and not from a
    // mismatch.
    small[1] = static_cast<char>(test::byte_sum(small, 2, 20));
    EXPECT_EQ(scan(small), -1);
    std::string other_family = member;  // "-xv0-" is no method tag
    other_family[3] = 'x';
    EXPECT_EQ(scan(other_family), -1);
    EXPECT_EQ(scan(std::string(40000, 'A')), -1);  // read from the beginning
    EXPECT_EQ(scan(""), -1);
    EXPECT_EQ(scan(member.substr(0, 21)), -1);  // fewer than 22 bytes: no candidate
}

TEST(ArchiveSfx, LevelTwoNeedsOnlyItsLengthByte) {
    Bytes h;
    // Exactly 22 bytes, the least a candidate may have, with the level at offset 20. The checksum
    // position holds 0 and is not matched at this level; length 26 is accepted and 25 below is
    // not.
    h.u8(26).u8(0).str("-lz5-").str(std::string(13, '\0')).u8(2).u8(0);
    EXPECT_EQ(scan("prog" + h.data()), 4);
    h.set(0, 25);
    EXPECT_EQ(scan("prog" + h.data()), -1);
}

TEST(ArchiveSfx, OnlyTheFirst40000BytesAreSearched) {
    test::FixtureMember m;
    m.level = 2;
    m.name = "A";
    const std::string member = test::build_member(m);
    // The member starts at 39978, so its first 22 bytes end exactly at the limit. One byte later
    // only 21 are left in the window, too few for a candidate.
    EXPECT_EQ(scan(std::string(40000 - 22, 'M') + member), 40000 - 22);
    EXPECT_EQ(scan(std::string(40000 - 21, 'M') + member), -1);
}

TEST(ArchiveSfx, AChecksumRangeBeyondTheBytesReadIsRejected) {
    // Header shape near the end of the window, claiming 200 header bytes of which few were read.
    Bytes h;
    h.u8(200).u8(0).str("-kv0-").str(std::string(13, '\0')).u8(1).str(std::string(5, '\0'));
    // The header is 26 bytes long, so it starts at 39974 and ends with the window.
    std::string window = std::string(40000 - h.size(), 'M') + h.data();
    EXPECT_EQ(scan(window), -1);
    EXPECT_EQ(scan(window + std::string(500, '\0')), -1);  // the rest lies beyond the window
    // The same header whole inside the window is found.
    std::string inside = h.data() + std::string(200 - 24, '\0');
    inside[1] = static_cast<char>(test::byte_sum(inside, 2, 200));
    EXPECT_EQ(scan(std::string(40000 - 202, 'M') + inside), 40000 - 202);
}

// --- Opening and probing.

struct ArchiveProbe : ::testing::Test {
    TempDir dir;
    OldArchive archive;
    // Starts from a fresh OldArchive, opens it for listing and returns the name the open settled
    // on, or an empty string on failure. The member stays behind for checks on name, mode and
    // group.
    std::string open_as(const std::string& name) {
        archive = OldArchive{name};
        const File fp = open_old_archive(archive, CMD_LIST);
        if (!fp) return "";
        return archive.name;
    }
};

TEST_F(ArchiveProbe, ProbesTheNameThenWithKvzThenWithLzs) {
    // Files are created from the last choice to the first, so each new one must win over those
    // already there.
    write_file(dir / "b.lzs", "x");
    EXPECT_EQ(open_as(dir / "b"), dir / "b.lzs");
    write_file(dir / "b.kvz", "x");
    EXPECT_EQ(open_as(dir / "b"), dir / "b.kvz");
    write_file(dir / "b", "x");
    EXPECT_EQ(open_as(dir / "b"), dir / "b");
    // Other suffixes are probed like no suffix: ".c" is not ".X".
    write_file(dir / "arc.c.kvz", "x");
    EXPECT_EQ(open_as(dir / "arc.c"), dir / "arc.c.kvz");
    write_file(dir / "arc.txt.lzs", "x");
    EXPECT_EQ(open_as(dir / "arc.txt"), dir / "arc.txt.lzs");
    // A dot in the directory part gives no known suffix either.
    ::mkdir((dir / "d.kvz").c_str(), 0700);
    write_file(dir / "d.kvz/arc.kvz", "x");
    EXPECT_EQ(open_as(dir / "d.kvz/arc"), dir / "d.kvz/arc.kvz");
}

TEST_F(ArchiveProbe, AKnownSuffixIsOpenedAsGivenOnly) {
    // This file is a bait: if probing went on after a known suffix, it would be opened instead of
    // the expected failure.
    write_file(dir / "ARC.Kvz.kvz", "x");
    EXPECT_EQ(open_as(dir / "ARC.Kvz"), "");
    EXPECT_EQ(archive.name, dir / "ARC.Kvz");
    EXPECT_EQ(archive.file_gid, -1);
    write_file(dir / "ARC.Kvz", "x");
    EXPECT_EQ(open_as(dir / "ARC.Kvz"), dir / "ARC.Kvz");
    for (const char* suffix : {".LZS", ".com", ".EXE", ".x", ".bak"}) {
        write_file(dir / (std::string("s") + suffix + ".kvz"), "x");
        EXPECT_EQ(open_as(dir / (std::string("s") + suffix)), "") << suffix;
    }
}

TEST_F(ArchiveProbe, ADirectoryIsNoArchive) {
    ::mkdir((dir / "arc").c_str(), 0700);
    EXPECT_EQ(open_as(dir / "arc"), "");
    EXPECT_EQ(errno, EISDIR);  // the name as given is what the caller reports
    // With a file under the extended name, the directory is passed over instead of ending the
    // search.
    write_file(dir / "arc.kvz", "x");
    EXPECT_EQ(open_as(dir / "arc"), dir / "arc.kvz");
}

TEST_F(ArchiveProbe, ModeAndGroupOfTheOpenedArchive) {
    write_file(dir / "m.kvz", "x");
    ::chmod((dir / "m.kvz").c_str(), 0640);
    ASSERT_EQ(open_as(dir / "m.kvz"), dir / "m.kvz");
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(archive.file_mode & 07777, 0640u);
    struct stat st;
    ::stat((dir / "m.kvz").c_str(), &st);
    // Compared with what stat reports, since a new file's group can depend on the directory it is
    // made in.
    EXPECT_EQ(archive.file_gid, static_cast<long>(st.st_gid));
    EXPECT_EQ(open_as(dir / "missing"), "");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(archive.file_gid, -1);
}

TEST_F(ArchiveProbe, ANameTooLongForItsExtensionIsNotProbedLonger) {
    // The name itself fits with its terminator, but four more characters would not.
    const std::string name = std::string(NAME_BUFFER - 2, 'n');
    archive = OldArchive{name};
    EXPECT_EQ(open_old_archive(archive, CMD_LIST), nullptr);
    EXPECT_EQ(archive.name, name);
}

TEST_F(ArchiveProbe, DashIsStandardInputForReadingCommandsOnly) {
    archive = OldArchive{"-"};
    for (int cmd : {CMD_LIST, CMD_EXTRACT}) EXPECT_EQ(open_old_archive(archive, cmd).get(), stdin);
    for (int cmd : {CMD_ADD, CMD_DELETE}) EXPECT_EQ(open_old_archive(archive, cmd), nullptr);
}

TEST(ArchiveXfopen, FailureIsFatalWithTheName) {
    // Cleared first, so the reason in the message must come from the failed open.
    errno = 0;
    testing::internal::CaptureStderr();
    try {
        xfopen(test_run(), "/nonexistent-dir/x", "wb");
        ADD_FAILURE() << "xfopen returned";
    } catch (const RunEnded& e) {
        // The fatal error ends the run by throwing, which lets the test check the exit status and
        // go on.
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Kiv: Fatal error: /nonexistent-dir/x: No such file or directory\n");
}

}  // namespace
}  // namespace kiv

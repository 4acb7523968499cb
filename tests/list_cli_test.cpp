// The list commands end to end: the built program on archives built byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <utime.h>

#include "support/bytes.h"
#include "support/process.h"

namespace kiv {
namespace {

using test::build_member;
using test::Bytes;
using test::ext_record;
using test::FixtureMember;
using test::run_kiv;
using test::RunOptions;

// Three members, one of each level, all dated long ago so that every stamp shows its year
// whatever the current date.
std::string fixture_archive() {
    // The data is filler that need not unpack to the stated size, since listing shows header
    // fields. The ratio is packed over original: 10 of 20 bytes gives 50.0%.
    FixtureMember dos;
    dos.level = 0;
    dos.os_id = 'M';
    dos.unix_ext = "z";  // S - N = 24: CRC and OS id
    dos.name = "DOC\\README.TXT";
    dos.data = std::string(10, 'r');
    dos.original = 20;
    dos.tag = "-kv5-";
    dos.crc = 0x1111;
    // Bit fields: years since 1980 from bit 25, month from 21, day from 16, hour from 11, minute
    // from 5, then seconds halved, so 21 means 2001 and the last 3 means 6 seconds.
    dos.stamp = (21u << 25) | (2u << 21) | (3u << 16) | (4u << 11) | (5u << 5) | 3u;  // 2001-02-03 04:05:06

    FixtureMember unix_file;
    unix_file.name = "x.c";
    unix_file.data = std::string(30, 'x');
    unix_file.original = 25;
    unix_file.tag = "-kv6-";
    unix_file.crc = 0x2222;
    // The directory has its own record, with 0xFF as separator, and joins the name to give
    // src/x.c. Record 0x51 holds the group before the user, so 100 then 1000 is listed as
    // 1000/100.
    unix_file.extended = ext_record(0x02, "src\xFF") + ext_record(0x50, Bytes().u16(0x81ED).data()) +
                         ext_record(0x51, Bytes().u16(100).u16(1000).data()) +
                         ext_record(0x54, Bytes().u32(1015218367).data());  // 2002-03-04 05:06:07

    // Without a 0x51 record the owner shows as 0/0, and without data the ratio has no divisor and
    // shows asterisks. The bar splits the link's name from its target.
    FixtureMember link;
    link.level = 2;
    link.name = "ln|target";
    link.tag = "-kv0-";
    link.stamp = 1041379200;  // 2003-01-01 00:00:00
    link.extended = ext_record(0x50, Bytes().u16(0xA1FF).data());

    // The single zero byte is the end marker of the archive.
    return build_member(dos) + build_member(unix_file) + build_member(link) + std::string(1, '\0');
}

class ListCli : public testing::Test {
protected:
    void SetUp() override {
        test::write_file(dir / "arc.kvz", fixture_archive());
        // Set after the write, which would change it. The totals line takes its stamp from the
        // archive file, not from a member.
        struct utimbuf times {1083827280, 1083827280};  // 2004-05-06 07:08:00
        ASSERT_EQ(utime((dir / "arc.kvz").c_str(), &times), 0);
    }
    test::RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions options;
        options.cwd = dir.path();
        options.input = input;
        // Empty input means no input at all, so this helper cannot feed the program an empty pipe.
        options.stdin_from_null = input.empty();
        return run_kiv(args, options);
    }
    test::TempDir dir;
};

const std::string L_BAR = "---------- ----------- ------- ------ ------------ --------------------\n";
// Strings in one file are initialised from top to bottom, so L_BAR has to be defined before this
// line.
const std::string L_HEADING = " PERMSSN    UID  GID      SIZE  RATIO     STAMP           NAME\n" + L_BAR;
const std::string L_LINES =
    "[MS-DOS]                    20  50.0% Feb  3  2001 doc/readme.txt\n"
    "-rwxr-xr-x  1000/100        25 120.0% Mar  4  2002 src/x.c\n"
    "lrwxrwxrwx     0/0           0 ****** Jan  1  2003 ln -> target\n";
// 20 + 25 + 0 = 45 original bytes and 10 + 30 + 0 = 40 packed: 40 / 45 is 88.9%, not the mean of
// the rows' ratios.
const std::string L_TOTAL = " Total         3 files      45  88.9% May  6  2004\n";

TEST_F(ListCli, PlainListing) {
    // The suffix may be left out, and an archive name without a command is listed too.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"l", "arc.kvz"}, {"l", "arc"}, {"arc.kvz"}}) {
        test::RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << args.size();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, L_HEADING + L_LINES + L_BAR + L_TOTAL) << args.size();
    }
}

TEST_F(ListCli, VerboseListing) {
    const std::string bar = "---------- ----------- ------- ------- ------ ---------- ------------ -------------\n";
    test::RunResult r = run({"v", "arc.kvz"});
    EXPECT_EQ(r.status, 0);
    // The link was given no CRC and shows 0000. In the totals, twelve blanks stand for the
    // ten-wide CRC column and the blank on either side.
    EXPECT_EQ(r.out,
              " PERMSSN    UID  GID    PACKED    SIZE  RATIO     CRC       STAMP          NAME\n" + bar +
                  "[MS-DOS]                    10      20  50.0% -kv5- 1111 Feb  3  2001 doc/readme.txt\n"
                  "-rwxr-xr-x  1000/100        30      25 120.0% -kv6- 2222 Mar  4  2002 src/x.c\n"
                  "lrwxrwxrwx     0/0           0       0 ****** -kv0- 0000 Jan  1  2003 ln -> target\n" +
                  bar + " Total         3 files      40      45  88.9%" + std::string(12, ' ') + "May  6  2004\n");
}

TEST_F(ListCli, QuietAndNameOnItsOwnLine) {
    test::RunResult q = run({"lq", "arc.kvz"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, L_LINES);

    const std::string bar = "---------- ----------- ------- ------ ------------\n";
    test::RunResult v = run({"lv", "arc.kvz"});
    EXPECT_EQ(v.status, 0);
    // On a line of its own the link keeps its stored form ln|target instead of the arrow.
    EXPECT_EQ(v.out, " PERMSSN    UID  GID      SIZE  RATIO     STAMP\n" + bar +
                         "doc/readme.txt\n[MS-DOS]                    20  50.0% Feb  3  2001\n"
                         "src/x.c\n-rwxr-xr-x  1000/100        25 120.0% Mar  4  2002\n"
                         "ln|target\nlrwxrwxrwx     0/0           0 ****** Jan  1  2003\n" +
                         bar + " Total         3 files      45  88.9% May  6  2004\n");
}

TEST_F(ListCli, ArchiveFromStandardInputAndSelectedNames) {
    test::RunResult r = run({"l", "-"}, fixture_archive());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Standard input has no file stamp: the totals show twelve blanks there.
    EXPECT_EQ(r.out, L_HEADING + L_LINES + L_BAR + " Total         3 files      45  88.9%             \n");

    test::RunResult s = run({"l", "arc.kvz", "src/*"});
    EXPECT_EQ(s.status, 0);
    // The pattern is matched against the joined path, and the totals cover the selected member
    // alone: 30 / 25 is 120.0%.
    EXPECT_EQ(s.out, L_HEADING + "-rwxr-xr-x  1000/100        25 120.0% Mar  4  2002 src/x.c\n" + L_BAR +
                         " Total         1 file       25 120.0% May  6  2004\n");
}

TEST_F(ListCli, MissingArchive) {
    test::RunResult r = run({"l", "none.kvz"});
    EXPECT_EQ(r.status, 1);
    // A failed open must leave standard output empty, without even the heading.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Kiv: Fatal error: none.kvz: No such file or directory\n");
}

}  // namespace
}  // namespace kiv

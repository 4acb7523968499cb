// The listing's columns and the list command run in-process on archives built byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <utime.h>

#include "base/diagnostics.h"
#include "base/settings.h"
#include "commands/list_command.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::build_member;
using test::Bytes;
using test::ext_record;
using test::FixtureMember;

// Both instants are noon or midnight UTC, so a test that shifts the zone or takes off a minute has
// a result that can be worked out by hand.
constexpr std::time_t MARCH_15_2024 = 1710504000;  // 2024-03-15 12:00:00 UTC
constexpr std::int64_t OCT_1_2023 = 1696118400;    // 2023-10-01 00:00:00 UTC

// Returns what print writes to the stream. The length comes from the stream's position afterwards,
// so print must leave it at the end of its output and must not close the stream.
std::string capture(const std::function<void(std::FILE*)>& print) {
    std::FILE* fp = std::tmpfile();
    print(fp);
    std::string out(static_cast<std::size_t>(std::ftell(fp)), '\0');
    // Rewinding is what allows reading after writing on the same stream; it flushes the output as
    // well as going back to the start.
    std::rewind(fp);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), fp), out.size());
    std::fclose(fp);
    return out;
}

// A header as the listing receives it, with ids 1000/100 and a stamp that shows the time of day
// under the test clock. A "|" in the name separates a link from its target when the mode is that
// of a symlink.
MemberHeader unix_member(const char* name, unsigned mode, std::int64_t packed, std::int64_t original) {
    MemberHeader h;
    // Copies exactly the five characters of the tag, without a terminating zero.
    std::memcpy(h.method_tag, "-kv5-", 5);
    std::strcpy(h.member_name, name);
    h.os_id = 'U';
    h.unix_mode = static_cast<std::uint16_t>(mode);
    h.unix_uid = 1000;
    h.unix_gid = 100;
    h.packed_size = packed;
    h.original_size = original;
    h.unix_stamp = OCT_1_2023;
    h.data_crc = 0xBEEF;
    h.has_crc = true;
    return h;
}

// Holds the settings and the clock that each run is built from. Tests change either one first and
// then call capture, which builds a new ListRun, so a change takes effect from the next capture
// on.
class Listing : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        settings.cmd = CMD_LIST;
    }
    // The zone belongs to the process, not to the fixture, so a test that moved it has to put UTC
    // back for whatever runs next.
    void TearDown() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // What one listing run of `settings` with the test's clock writes.
    std::string capture(const std::function<void(ListRun&)>& print) {
        // The qualification is needed: inside the class the plain name finds this member, which
        // hides the free function.
        return kiv::capture([&](std::FILE* out) {
            ListRun run(test_run(), settings, out, clock);
            print(run);
        });
    }
    RunSettings settings;
    ListRun::Clock clock = [] { return MARCH_15_2024; };
};

// The verbose listing adds the PACKED and CRC columns. The verbose setting drops NAME and its bar,
// because the name then stands on a line of its own above the member's columns.
TEST_F(Listing, HeadingsAndBars) {
    struct Case {
        bool verbose_listing;
        bool verbose;
        const char* heading;
        const char* bar;
    } cases[] = {
        {false, false, " PERMSSN    UID  GID      SIZE  RATIO     STAMP           NAME",
         "---------- ----------- ------- ------ ------------ --------------------"},
        {false, true, " PERMSSN    UID  GID      SIZE  RATIO     STAMP",
         "---------- ----------- ------- ------ ------------"},
        {true, false, " PERMSSN    UID  GID    PACKED    SIZE  RATIO     CRC       STAMP          NAME",
         "---------- ----------- ------- ------- ------ ---------- ------------ -------------"},
        {true, true, " PERMSSN    UID  GID    PACKED    SIZE  RATIO     CRC       STAMP",
         "---------- ----------- ------- ------- ------ ---------- ------------"},
    };
    for (const Case& c : cases) {
        settings.verbose_listing = c.verbose_listing;
        settings.verbose = c.verbose;
        EXPECT_EQ(capture([](ListRun& r) { r.list_header(); }), std::string(c.heading) + "\n" + c.bar + "\n");
    }
}

// The ratio is packed size over original, so 500 of 1000 gives 50.0% and growth goes past 100%. An
// original size of 0 gives stars in place of a division. A size wider than its seven columns
// pushes the rest to the right and is not cut.
TEST_F(Listing, SizeAndRatioColumns) {
    struct Case {
        std::int64_t packed, original;
        const char* plain;
    } cases[] = {
        {0, 0, "      0 ******"},
        {500, 1000, "   1000  50.0%"},
        {1100, 1000, "   1000 110.0%"},
        {1, 3, "      3  33.3%"},
        {4294967295LL, 4294967295LL, "4294967295 100.0%"},  // sizes of 2 GiB and more stay positive
    };
    for (const Case& c : cases) {
        settings.verbose_listing = false;
        EXPECT_EQ(capture([&](ListRun& r) { r.print_size(c.packed, c.original); }), c.plain);
        settings.verbose_listing = true;
        char packed[32];
        // The verbose listing only puts the packed size in front; what follows must equal the
        // plain column exactly.
        std::snprintf(packed, sizeof packed, "%7lld ", static_cast<long long>(c.packed));
        EXPECT_EQ(capture([&](ListRun& r) { r.print_size(c.packed, c.original); }), std::string(packed) + c.plain);
    }
}

// The current month is March 2024: stamps from October 2023 on show the time of day.
TEST_F(Listing, StampColumnAndTheSixMonthRule) {
    // The limit goes by calendar month and not by days elapsed. October is five months before
    // March and shows the time; one minute earlier is September, six months before, and shows the
    // year. A stamp of 0 means no date and gives twelve blanks.
    struct Case {
        const char* tz;
        std::int64_t t;
        const char* shown;
    } cases[] = {
        {"UTC", 0, "            "},
        {"UTC", OCT_1_2023, "Oct  1 00:00"},
        {"UTC", OCT_1_2023 - 60, "Sep 30  2023"},
        {"UTC", MARCH_15_2024 + 86400 * 400, "Apr 19 12:00"},  // later stamps show the time too
        {"UTC", 315532800, "Jan  1  1980"},
        {"JST-9", OCT_1_2023 - 60, "Oct  1 08:59"},  // local time decides both the month and the form
        {"EST5", OCT_1_2023, "Sep 30  2023"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        // The C library has to be told to read TZ again. In POSIX notation JST-9 lies nine hours
        // east, so 23:59 UTC on September 30 becomes 08:59 on October 1.
        tzset();
        EXPECT_EQ(capture([&](ListRun& r) { r.print_stamp(c.t); }), c.shown) << c.tz << " " << c.t;
    }
}

TEST_F(Listing, TheClockIsReadOnceAtTheFirstStamp) {
    // Static, so the lambda below can count without capturing anything. It is set to 0 by hand
    // because a static keeps its value if the test is repeated in one process.
    static int reads;
    reads = 0;
    clock = [] {
        ++reads;
        return MARCH_15_2024;
    };
    capture([](ListRun& r) {
        r.print_stamp(0);
        r.print_stamp(OCT_1_2023);
        r.print_stamp(OCT_1_2023);
    });
    EXPECT_EQ(reads, 1);
}

// Set-id and sticky bits take the place of the execute letter, in lower case whether or not
// execute is set: 0x89ED has the owner's x and 0x8800 has not, yet both show "s".
TEST_F(Listing, UnixModeStrings) {
    struct Case {
        unsigned mode;
        const char* shown;
    } cases[] = {
        {0x81A4, "-rw-r--r--"}, {0x41ED, "drwxr-xr-x"}, {0x89ED, "-rwsr-xr-x"}, {0xA1FF, "lrwxrwxrwx"},
        {0x8800, "---s------"}, {0x8400, "------s---"}, {0x8200, "---------t"}, {0x43FF, "drwxrwxrwt"},
        {0x8000, "----------"},
    };
    for (const Case& c : cases) {
        // The name has a "|" so that the symlink row has a target to split off; only the ten mode
        // characters are compared.
        MemberHeader h = unix_member("f|t", c.mode, 1, 1);
        EXPECT_EQ(capture([&](ListRun& r) { r.list_one(h); }).substr(0, 10), c.shown) << std::hex << c.mode;
    }
}

// Only a symlink's name is split at the "|". A plain file called "a|b" keeps it, and a link
// without one still gets the arrow, with nothing after it.
TEST_F(Listing, MemberLines) {
    const std::string rest = "   1000  50.0% Oct  1 00:00";
    struct Case {
        bool verbose_listing;
        bool verbose;
        MemberHeader h;
        std::string line;
    } cases[] = {
        {false, false, unix_member("dir/name", 0x81A4, 500, 1000), "-rw-r--r--  1000/100   " + rest + " dir/name\n"},
        {false, false, unix_member("link|../target", 0xA1FF, 500, 1000),
         "lrwxrwxrwx  1000/100   " + rest + " link -> ../target\n"},
        {false, false, unix_member("link", 0xA1FF, 500, 1000), "lrwxrwxrwx  1000/100   " + rest + " link -> \n"},
        {false, true, unix_member("dir/name", 0x81A4, 500, 1000), "dir/name\n-rw-r--r--  1000/100   " + rest + "\n"},
        {true, false, unix_member("a|b", 0x81A4, 500, 1000),
         "-rw-r--r--  1000/100       500    1000  50.0% -kv5- beef Oct  1 00:00 a|b\n"},
        {true, true, unix_member("a", 0x81A4, 500, 1000),
         "a\n-rw-r--r--  1000/100       500    1000  50.0% -kv5- beef Oct  1 00:00\n"},
    };
    for (const Case& c : cases) {
        settings.verbose_listing = c.verbose_listing;
        settings.verbose = c.verbose;
        EXPECT_EQ(capture([&](ListRun& r) { r.list_one(c.h); }), c.line);
    }
    settings.verbose_listing = true;
    settings.verbose = false;
    // With no CRC, stars fill its four digits, and a missing stamp leaves twelve blanks, so the
    // name stays in its column.
    MemberHeader no_crc = unix_member("x", 0x81A4, 0, 0);
    no_crc.has_crc = false;
    no_crc.unix_stamp = 0;
    EXPECT_EQ(capture([&](ListRun& r) { r.list_one(no_crc); }),
              "-rw-r--r--  1000/100         0       0 ****** -kv5- ****              x\n");
}

TEST_F(Listing, FirstColumnByOsId) {
    struct Case {
        int os_id;
        const char* column;
    } cases[] = {
        {0, "[generic]              "}, {'2', "[OS/2]                 "}, {'3', "[OS-386]               "},
        {'9', "[OS-9]                 "}, {'C', "[CP/M]                 "}, {'F', "[FLEX]                 "},
        {'H', "[Human68K]             "}, {'M', "[MS-DOS]               "}, {'R', "[Runser]               "},
        {'T', "[TownsOS]              "}, {'m', "[Mac OS]               "}, {'Z', "[unknown]              "},
        {0xFF, "[unknown]              "},
        // OS-9 style attributes from the low byte of the mode; no blank after the ids.
        {'K', "-s-w-e-r  1000/100  "},  {'X', "-s-w-e-r  1000/100  "},
    };
    for (const Case& c : cases) {
        // The low byte 0x55 has every second bit set. Read from the high bit down against the
        // letters "dsewrewr", it gives "-s-w-e-r".
        MemberHeader h = unix_member("n", 0x8055, 0, 0);
        h.os_id = static_cast<std::uint8_t>(c.os_id);
        const std::string line = capture([&](ListRun& r) { r.list_one(h); });
        EXPECT_EQ(line.substr(0, std::strlen(c.column)), c.column) << c.os_id;
        // The size must follow the first column directly. The attribute form is 20 characters wide
        // against 23 for the bracketed names, so its later columns start three places further
        // left.
        EXPECT_EQ(line.substr(std::strlen(c.column)), "      0 ****** Oct  1 00:00 n\n") << c.os_id;
    }
    MemberHeader all = unix_member("n", 0xFF, 0, 0);
    all.os_id = 'K';
    EXPECT_EQ(capture([&](ListRun& r) { r.list_one(all); }).substr(0, 8), "dsewrewr");
}

// --- The whole command on archive files.

class ListCommand : public Listing {
protected:
    // The base version must still run, as it sets the zone and the command.
    void SetUp() override {
        Listing::SetUp();
        archive = dir / "arc.kvz";
        settings.archive_name = archive;
    }
    // Writes the archive and dates it 2024-03-01 10:20 UTC.
    void write_archive(const std::string& bytes) {
        test::write_file(archive, bytes);
        // The date is set after the write, which would otherwise replace it with the current time.
        // The totals line shows this date.
        struct utimbuf times {1709288400, 1709288400};
        ASSERT_EQ(utime(archive.c_str(), &times), 0);
    }
    std::string list() {
        return capture([](ListRun& r) { r.list_archive(); });
    }
    test::TempDir dir;
    std::string archive;
};

// The original size and the CRC are free values that need not fit the data, since the listing
// prints what the header states. Level 0 carries the UNIX fields in its own extension, the other
// levels in records 0x50, 0x51 and 0x54.
std::string member(const std::string& name, const std::string& data, std::uint32_t original, int level = 1) {
    FixtureMember m;
    m.name = name;
    m.data = data;
    m.original = original;
    m.level = level;
    m.os_id = 'U';
    m.extended = level == 0 ? "" : ext_record(0x50, Bytes().u16(0x81A4).data()) +
                                        ext_record(0x51, Bytes().u16(100).u16(1000).data()) +
                                        ext_record(0x54, Bytes().u32(static_cast<std::uint32_t>(OCT_1_2023)).data());
    // The ids stand in the opposite order here: user then group, while record 0x51 has group then
    // user.
    if (level == 0)
        m.unix_ext = Bytes().u8(0).u32(static_cast<std::uint32_t>(OCT_1_2023)).u16(0x81A4).u16(1000).u16(100).data();
    m.crc = 0x1234;
    return build_member(m);
}

const char* const L_HEAD =
    " PERMSSN    UID  GID      SIZE  RATIO     STAMP           NAME\n"
    "---------- ----------- ------- ------ ------------ --------------------\n";
const char* const L_BAR = "---------- ----------- ------- ------ ------------ --------------------\n";
// How the date set by write_archive looks: March 2024 is the test clock's own month, so the time
// is shown and not the year.
const char* const ARCHIVE_STAMP = "Mar  1 10:20";

TEST_F(ListCommand, EmptyArchive) {
    write_archive(std::string(1, '\0'));
    EXPECT_EQ(list(), std::string(L_HEAD) + L_BAR + " Total         0 files       0 ****** " + ARCHIVE_STAMP + "\n");
    // The verbose totals leave blanks under the method and CRC columns, which have no sum.
    settings.verbose_listing = true;
    const std::string v = list();
    EXPECT_NE(v.find(" Total         0 files       0       0 ******            " + std::string(ARCHIVE_STAMP) + "\n"),
              std::string::npos)
        << v;
}

TEST_F(ListCommand, MembersAndTotals) {
    // 0xF0000000 is 4026531840, which would turn negative in a signed 32-bit field. The total is
    // 1000 more, and 800 packed bytes against it round to 0.0%.
    write_archive(member("a.c", std::string(500, 'a'), 1000) + member("b.c", std::string(300, 'b'), 0xF0000000u) +
                  std::string(1, '\0'));
    const std::string line_a = "-rw-r--r--  1000/100      1000  50.0% Oct  1 00:00 a.c\n";
    const std::string line_b = "-rw-r--r--  1000/100   4026531840   0.0% Oct  1 00:00 b.c\n";
    EXPECT_EQ(list(), std::string(L_HEAD) + line_a + line_b + L_BAR + " Total         2 files 4026532840   0.0% " +
                          ARCHIVE_STAMP + "\n");
    // Quiet leaves out the heading, the bars and the totals, but no member line.
    settings.quiet = true;
    EXPECT_EQ(list(), line_a + line_b);
}

TEST_F(ListCommand, UnselectedMembersAreSkippedAndNotCounted) {
    // The skipped member has a different header level from its neighbours, and c.c is found only
    // if the skip passes over exactly its header and data.
    write_archive(member("a.c", std::string(700, 'a'), 1000) + member("b.h", "bb", 4, 0) +
                  member("c.c", std::string(3, 'c'), 6, 2) + std::string(1, '\0'));
    // A writable array, which has to outlive the call to list.
    char pattern[] = "*.c";
    settings.cmd_filev = {pattern};
    const std::string out = list();
    EXPECT_NE(out.find(" a.c\n"), std::string::npos);
    EXPECT_NE(out.find(" c.c\n"), std::string::npos);
    EXPECT_EQ(out.find("b.h"), std::string::npos);
    // 700 + 3 packed bytes of 1000 + 6 make 69.9%. Counting b.h as well would give three files and
    // 69.8%.
    EXPECT_NE(out.find(" Total         2 files    1006  69.9% "), std::string::npos) << out;
}

TEST_F(ListCommand, OneMemberSaysFile) {
    write_archive(member("a.c", "x", 1));  // no end marker: the end of the file ends the archive
    EXPECT_NE(list().find(" Total         1 file        1 100.0% "), std::string::npos);
}

TEST_F(ListCommand, UnknownHeaderEndsTheListingWithTotals) {
    FixtureMember m;
    m.level = 0;
    m.name = "b.c";
    m.with_crc = false;
    m.os_id = -1;
    // A header with neither CRC nor OS id has a difference of 20, and one with a CRC has 22. This
    // single byte makes it 21, which fits neither form.
    m.unix_ext = "z";  // S - N = 21
    const std::string bad = build_member(m);
    write_archive(member("a.c", "x", 1) + bad + member("c.c", "x", 1));
    testing::internal::CaptureStderr();
    const std::string out = list();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kiv: Warning: Unknown header (Pomek file ?) " + (dir / "arc.kvz") + "\n");
    EXPECT_NE(out.find(" a.c\n"), std::string::npos);
    // A valid member follows the bad header, so its absence shows that the listing stops there and
    // does not search for the next one.
    EXPECT_EQ(out.find("c.c"), std::string::npos);
    EXPECT_NE(out.find(" Total         1 file "), std::string::npos);
}

TEST_F(ListCommand, MissingArchiveIsFatalBeforeAnyOutput) {
    settings.archive_name = dir / "none";
    testing::internal::CaptureStderr();
    // No exit status is -1, so the value tells a run that returned normally from one that ended
    // with a status.
    int status = -1;
    std::string out;
    try {
        out = list();
    } catch (const RunEnded& e) {
        status = e.status;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the wording after the name open.
    EXPECT_EQ(err.rfind("Kiv: Fatal error: " + settings.archive_name, 0), 0u) << err;
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kiv

// Everyday use end to end: exit statuses a script can rely on, time stamps that come back in every
// zone and season, no archive on a terminal, messages that name their file, and dry-run lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "format/header.h"
#include "support/bytes.h"
#include "support/process.h"

namespace kiv {
namespace {

using namespace test;
using Args = std::vector<std::string>;

constexpr const char* NOT_ON_A_TERMINAL = "Kiv: Fatal error: standard output: An archive is not written to a terminal\n";

void set_mtime(const std::string& path, std::int64_t t) {
    struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

std::int64_t mtime_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtime);
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

std::uint32_t packed(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) | (second / 2);
}

// A stored generic member (the form of another writer: capitals, OS id 0).
std::string stored(const std::string& name, const std::string& data, std::uint32_t stamp = 0, int level = 1) {
    FixtureMember m;
    m.name = name;
    m.data = data;
    m.os_id = 0;
    m.level = level;
    m.stamp = stamp;
    m.crc = slow_crc16(data);
    return build_member(m);
}

// A header whose S - N is 21: no known shape.
std::string unknown_shape() {
    FixtureMember m;
    m.level = 0;
    m.name = "B.C";
    m.with_crc = false;
    m.os_id = -1;
    m.unix_ext = "z";
    return build_member(m);
}

bool have_zone(const std::string& zone) { return exists("/usr/share/zoneinfo/" + zone); }

class EverydayUse : public ::testing::Test {
protected:
    RunResult kiv(const Args& args, const std::string& tz = "") {
        RunOptions o = in_dir(dir.path(), true);
        if (!tz.empty()) o.env.push_back("TZ=" + tz);
        return run_kiv(args, o);
    }
    void file(const std::string& name, const std::string& data) {
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos) {
            for (std::size_t i = 0; i <= slash; ++i)
                if (name[i] == '/') ::mkdir((dir / name.substr(0, i)).c_str(), 0755);
        }
        write_file(dir / name, data);
    }
    TempDir dir;
};

// Every run that leaves something the user asked for undone ends with 2, and says what.
TEST_F(EverydayUse, ExitStatusTellsWhatWasNotDone) {
    write_file(dir / "arc.kvz", stored("A.TXT", "aaa") + stored("B.TXT", "bb") + '\0');
    write_file(dir / "unk.kvz", unknown_shape() + stored("A.TXT", "aaa") + '\0');
    write_file(dir / "late.kvz", stored("A.TXT", "aaa") + unknown_shape() + '\0');
    write_file(dir / "empty.kvz", std::string(1, '\0'));
    file("a.txt", "a");
    file("x/same.txt", "one");
    file("y/SAME.TXT", "two");
    const std::string not_an_archive = "Kiv: Warning: Unknown header (Pomek file ?) unk.kvz\nKiv: Error: Not an archive: unk.kvz\n";
    const std::string not_found = "Kiv: Error: Not found in archive: zz\n";
    struct Case {
        Args args;
        std::optional<std::string> out;  // none: not compared (progress lines, listings)
        std::string err;
        int status;
    };
    const std::vector<Case> cases = {
        // Names or patterns that select no member: one line each, at the end, in the list's order.
        {{"tq", "arc.kvz", "a.txt", "nothere", "*.c"}, std::nullopt,
         "Kiv: Error: Not found in archive: *.c\nKiv: Error: Not found in archive: nothere\n", 2},
        {{"xqw=out", "arc.kvz", "zz"}, "", not_found, 2},
        {{"eqw=out_e", "arc.kvz", "zz", "b.txt"}, "", not_found, 2},
        {{"pq", "arc.kvz", "a.txt", "zz"}, "aaa", not_found, 2},
        {{"lq", "arc.kvz", "zz"}, "", not_found, 2},
        {{"vq", "arc.kvz", "zz"}, "", not_found, 2},
        {{"dqn", "arc.kvz", "zz"}, "", not_found, 2},
        // A member selected by two patterns counts for both; every name found is a success.
        {{"pq", "arc.kvz", "*", "a.txt"}, "aaabb", "", 0},
        {{"pq", "arc.kvz", "a.txt", "b.txt"}, "aaabb", "", 0},
        // A first header of no known shape: the file is no archive.
        {{"l", "unk.kvz"}, std::nullopt, not_an_archive, 2},
        {{"v", "unk.kvz"}, std::nullopt, not_an_archive, 2},
        {{"t", "unk.kvz"}, "", not_an_archive, 2},
        {{"x", "unk.kvz"}, "", not_an_archive, 2},
        {{"e", "unk.kvz", "a.txt"}, "", not_an_archive, 2},
        {{"p", "unk.kvz"}, "", not_an_archive, 2},
        // An archive of no members is one; damage after a member ends the walk as before.
        {{"lq", "empty.kvz"}, "", "", 0},
        {{"pq", "late.kvz"}, "aaa", "Kiv: Warning: Unknown header (Pomek file ?) late.kvz\n", 0},
        // Adding: a file skipped for its stored name, a name that cannot be read.
        {{"aq", "new.kvz", "x", "y"}, "", "Kiv: Error: Same stored name as x/same.txt, skipped y/SAME.TXT\n", 2},
        {{"aq", "new.kvz", "a.txt", "missing"}, "",
         "Kiv: Error: Cannot access \"missing\", ignored: No such file or directory\n", 2},
        // Standard output tested for a terminal: no stale reason after the message.
        {{"a", "-"}, "", "Kiv: Error: No files given in argument, do nothing. \n", 2},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const RunResult r = kiv(c.args);
        if (c.out) {
            EXPECT_EQ(r.out, *c.out);
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_FALSE(exists(dir / "out"));
}

TEST_F(EverydayUse, MessagesNameTheArchiveAndTheMember) {
    const std::string whole = stored("A.TXT", "aaaa") + stored("B.TXT", std::string(100, 'b'));
    write_file(dir / "cut.kvz", whole.substr(0, whole.size() - 50));  // B's data cut short
    write_file(dir / "head.kvz", whole.substr(0, 10));
    std::string bad_sum = stored("A.TXT", "aaaa");
    bad_sum[1] = static_cast<char>(bad_sum[1] + 1);
    write_file(dir / "sum.kvz", bad_sum + '\0');
    struct Case {
        Args args;
        std::string err;
        int status;
    };
    const std::vector<Case> cases = {
        {{"l", "head.kvz"}, "Kiv: Fatal error: head.kvz: Invalid header (Pomek file ?)\n", 1},
        // A member copied whole (delete keeps B) and one extracted, from data that ends early.
        {{"dq", "cut.kvz", "a.txt"}, "Kiv: Fatal error: cut.kvz: file read error: Unexpected end of file\n", 1},
        {{"pq", "cut.kvz", "b.txt"}, "Kiv: Fatal error: cut.kvz: file read error: Unexpected end of file\n", 1},
        {{"pq", "sum.kvz"}, "Kiv: Warning: Checksum error (Pomek file?) sum.kvz\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult r = kiv(c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    // The failed delete left the archive as it was and no backup.
    EXPECT_EQ(read_file(dir / "cut.kvz"), whole.substr(0, whole.size() - 50));
    EXPECT_FALSE(exists(dir / "cut.bak"));
}

// An archive on standard output goes to a file or a pipe; on a terminal the run is refused
// before anything is read, written or removed.
TEST_F(EverydayUse, NoArchiveIsWrittenToATerminal) {
    file("f", "data");
    const std::set<std::string> before = entries(dir.path());
    for (const char* command : {"a", "u", "m", "c", "d", "aq2"}) {
        SCOPED_TRACE(command);
        const RunResult r = run_kiv_pty({command, "-", "f"}, dir.path(), {}, "\x01");
        std::string shown;
        for (char ch : r.out)
            if (ch != '\r') shown += ch;
        EXPECT_EQ(shown, NOT_ON_A_TERMINAL);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(entries(dir.path()), before);
    }
    // The same run to a pipe writes the archive.
    const RunResult piped = kiv({"a", "-", "f"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_FALSE(piped.out.empty());
}

// Dry runs: "ADD" for every file u would refresh, and each directory's "ADD" line (its path
// as named or found) before the first line of a file inside it, in the merge's order.
TEST_F(EverydayUse, DryRunLinesFollowTheMerge) {
    file("d/z.txt", "z");
    file("d/e/a.txt", "a");
    ::mkdir((dir / "d/empty").c_str(), 0755);
    file("t/a.txt", "a");
    file("t/s/z.txt", "z");
    file("m.txt", "m");
    struct Case {
        Args args;
        std::string out;
    };
    const std::vector<Case> fresh = {
        // Merge order is by stored name: d/e/a.txt (A.TXT) before d/z.txt.
        {{"an", "new.kvz", "d"}, "ADD d\nADD d/e\nADD d/e/a.txt\nADD d/z.txt\n"},
        {{"an", "new.kvz", "t", "m.txt"}, "ADD t\nADD t/a.txt\nADD m.txt\nADD t/s\nADD t/s/z.txt\n"},
        {{"an", "new.kvz", "./t/s"}, "ADD t/s\nADD t/s/z.txt\n"},
    };
    for (const Case& c : fresh) {
        SCOPED_TRACE(c.args[2]);
        const RunResult r = kiv(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_FALSE(exists(dir / "new.kvz"));

    for (const char* name : {"t/a.txt", "t/s/z.txt"}) set_mtime(dir / name, 1000000000);
    ASSERT_EQ(kiv({"aq2", "old.kvz", "t"}).status, 0);
    EXPECT_EQ(kiv({"an", "old.kvz", "t"}).out, "ADD t\nREPLACE\nADD t/s\nREPLACE\n");
    EXPECT_EQ(kiv({"un", "old.kvz", "t"}).out, "");
    set_mtime(dir / "t/s/z.txt", 1000000010);
    EXPECT_EQ(kiv({"un", "old.kvz", "t"}).out, "ADD t\nADD t/s\nADD t/s/z.txt\n");
}

// An unchanged file is not newer than its member, whatever its odd second: u does nothing.
TEST_F(EverydayUse, UpdateOfAnUnchangedOddSecondFileAddsNothing) {
    for (const char* level : {"0", "1", "2"}) {
        SCOPED_TRACE(level);
        ::unlink((dir / "arc.kvz").c_str());
        ::unlink((dir / "arc.bak").c_str());
        file("f", "contents");
        set_mtime(dir / "f", 1000000001);
        ASSERT_EQ(kiv({std::string("aq") + level, "arc.kvz", "f"}).status, 0);
        const std::string made = read_file(dir / "arc.kvz");
        for (int run = 0; run < 2; ++run) {
            const RunResult u = kiv({std::string("u") + level, "arc.kvz", "f"});
            EXPECT_EQ(u.status, 0) << u.err;
            EXPECT_EQ(u.out, "");
        }
        EXPECT_EQ(read_file(dir / "arc.kvz"), made);
        EXPECT_FALSE(exists(dir / "arc.bak"));
        set_mtime(dir / "f", 1000000003);  // two seconds later: newer at every level
        EXPECT_EQ(kiv({"un", "arc.kvz", "f"}).out, "ADD f\n");
    }
}

struct Zone {
    const char* name;
    std::int64_t packed_noon_july;  // UTC seconds of 2023-07-15 12:00:02 local
};

class ZoneStamps : public EverydayUse, public ::testing::WithParamInterface<Zone> {};

// Files dated in summer and in winter come back with their own time, to what the level holds.
TEST_P(ZoneStamps, ExtractedTimesAreTheArchivedOnes) {
    const Zone zone = GetParam();
    if (!have_zone(zone.name)) GTEST_SKIP() << "no zoneinfo file for " << zone.name << " on this machine";
    const std::int64_t summer = 1689422403;  // 2023-07-15 12:00:03 UTC
    const std::int64_t winter = 1705320005;  // 2024-01-15 12:00:05 UTC
    for (const char* level : {"0", "1", "2"}) {
        SCOPED_TRACE(level);
        const std::string out = std::string("out") + level;
        file("s.txt", "summer");
        file("w.txt", "winter");
        set_mtime(dir / "s.txt", summer);
        set_mtime(dir / "w.txt", winter);
        const std::string archive = std::string("arc") + level + ".kvz";
        ASSERT_EQ(kiv({std::string("aq") + level, archive, "s.txt", "w.txt"}, zone.name).status, 0);
        ASSERT_EQ(kiv({"xqw=" + out, archive}, zone.name).status, 0);
        const bool even = std::string(level) != "2";
        EXPECT_EQ(mtime_of(dir / (out + "/s.txt")), even ? summer - 1 : summer);
        EXPECT_EQ(mtime_of(dir / (out + "/w.txt")), even ? winter - 1 : winter);
    }
    // A member of another writer, packed in local time: read with that date's rule.
    write_file(dir / "foreign.kvz", stored("NOON.TXT", "n", packed(2023, 7, 15, 12, 0, 2)) + '\0');
    ASSERT_EQ(kiv({"xqw=foreign", "foreign.kvz"}, zone.name).status, 0);
    EXPECT_EQ(mtime_of(dir / "foreign/noon.txt"), zone.packed_noon_july);
}

INSTANTIATE_TEST_SUITE_P(Zones, ZoneStamps,
                         ::testing::Values(Zone{"Europe/Berlin", 1689415202}, Zone{"America/New_York", 1689436802},
                                           Zone{"Australia/Lord_Howe", 1689384602}, Zone{"UTC", 1689422402}),
                         [](const auto& info) {
                             std::string s = info.param.name;
                             for (char& c : s)
                                 if (c == '/') c = '_';
                             return s;
                         });

// The hour that happens twice reads as its first pass; the hour that never happened reads with
// the offset before the clocks went forward.
TEST(ZoneChanges, RepeatedAndMissingHours) {
    if (!have_zone("Europe/Berlin")) GTEST_SKIP() << "no zoneinfo file for Europe/Berlin on this machine";
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    EXPECT_EQ(generic_to_unix_stamp(packed(2023, 10, 29, 2, 30, 0)), 1698539400);  // 00:30 UTC, summer time
    EXPECT_EQ(generic_to_unix_stamp(packed(2023, 10, 29, 3, 30, 0)), 1698546600);  // after the change: winter
    EXPECT_EQ(generic_to_unix_stamp(packed(2023, 3, 26, 2, 30, 0)), 1679794200);   // 01:30 UTC
    EXPECT_EQ(generic_to_unix_stamp(packed(2023, 3, 26, 3, 30, 0)), 1679794200);   // the same moment
    // Fields out of their range still count on (month 13 as December, hour 24 as the next day).
    EXPECT_EQ(generic_to_unix_stamp(packed(2023, 13, 1, 0, 0, 0)), generic_to_unix_stamp(packed(2023, 12, 1, 0, 0, 0)));
    EXPECT_EQ(generic_to_unix_stamp(packed(2023, 7, 15, 24, 0, 0)), generic_to_unix_stamp(packed(2023, 7, 16, 0, 0, 0)));
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace kiv

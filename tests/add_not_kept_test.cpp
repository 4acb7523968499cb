// What the member form cannot keep is said when a file is added: special files (an error when
// named, a warning when met in a walk), ids beyond 16 bits, times beyond what the form and
// level hold, and generic members added beside UNIX-form ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;

// Makes a special file of the kind; false when the system does not let this user make one.
bool make_special(const std::string& path, char kind) {
    switch (kind) {
    case 'p': return ::mkfifo(path.c_str(), 0600) == 0;
    case 's': {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
        path.copy(addr.sun_path, path.size());
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return bound;
    }
    case 'c': return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    }
    return false;
}

TEST(AddSpecialFiles, NamedAreAnErrorAndMetInAWalkAWarningInBothForms) {
    const struct {
        char kind;
        const char* reason;
    } kinds[] = {
        {'p', "Not a regular file, directory or link (a FIFO)"},
        {'s', "Not a regular file, directory or link (a socket)"},
        {'c', "Not a regular file, directory or link (a character device)"},
    };
    for (const auto& k : kinds) {
        for (const char* command : {"a", "aU"}) {
            SCOPED_TRACE(std::string(command) + " " + k.kind);
            TempDir dir;
            ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
            write_file(dir / "d/f", "kept\n");
            if (!make_special(dir / "d/special", k.kind)) {
                std::printf("no special file of kind %c here: row left out\n", k.kind);
                continue;
            }
            const RunResult named = run_kiv({command, "n.kvz", "d/special", "d/f"}, in_dir(dir.path(), true));
            EXPECT_EQ(named.status, 2);
            EXPECT_EQ(named.err, std::string("Kiv: Error: Cannot archive \"d/special\", ignored: ") + k.reason + "\n");
            EXPECT_EQ(walked_names(read_file(dir / "n.kvz")).size(), 1u);

            const RunResult walked = run_kiv({command, "w.kvz", "d"}, in_dir(dir.path(), true));
            EXPECT_EQ(walked.status, 0);
            EXPECT_EQ(walked.err,
                      std::string("Kiv: Warning: Cannot archive \"d/special\", ignored: ") + k.reason + "\n");
            // The UNIX form keeps the directory as a member of its own.
            EXPECT_EQ(walked_names(read_file(dir / "w.kvz")).size(), std::string(command) == "aU" ? 2u : 1u);
        }
    }
}

void set_mtime(const std::string& path, std::int64_t t) {
    struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

constexpr std::int64_t Y1980 = 315532800;        // 1980-01-01 00:00:00 UTC
constexpr std::int64_t Y2108 = 4354819200;       // 2108-01-01 00:00:00 UTC
constexpr std::int64_t LAST_SECOND = 2147483647;  // 2038-01-19 03:14:07 UTC

// Each level of each form holds the time within its own bounds (the runs are in UTC, which the
// messages show): the packed local time of the generic form at levels 0 and 1, the seconds
// field everywhere else.  What is stored is what the header held before the warnings came.
TEST(AddNotKept, ATimeOutsideWhatTheFormAndLevelHoldIsSaidWithWhatIsStored) {
    const struct {
        const char* command;
        std::int64_t t;
        const char* said;         // the warning's subject after "Time ", or "" for none
        std::int64_t base_field;  // the base header's stamp field, or -1 where not looked at
    } cases[] = {
        {"a", Y1980 - 1, "1979-12-31 23:59:59 does not fit the header, stored as 1980-01-01 00:00:00", 0x210000},
        {"a", Y1980, "", 0x210000},
        {"a0", Y2108 - 1, "", -1},  // rounded down to an even second: no bound passed
        {"a0", Y2108, "2108-01-01 00:00:00 does not fit the header, stored as 2107-12-31 23:59:58", 0xFF9FBF7D},
        {"a", -1, "1969-12-31 23:59:59 does not fit the header, stored as 1980-01-01 00:00:00", 0x210000},
        {"a2", 0, "", 0},
        {"a2", LAST_SECOND, "", LAST_SECOND},
        {"a2", LAST_SECOND + 1, "2038-01-19 03:14:08 does not fit the header, stored as 2038-01-19 03:14:07",
         LAST_SECOND},
        {"a2", -1, "1969-12-31 23:59:59 does not fit the header, stored as -1 seconds since 1970", 0xFFFFFFFF},
        {"a2", -631152000, "1950-01-01 00:00:00 does not fit the header, stored as -631152000 seconds since 1970",
         0xDA616280},
        {"aU", Y1980 - 1, "", -1},  // the UNIX form's reader takes the seconds, not the packed time
        {"aU", LAST_SECOND + 1, "2038-01-19 03:14:08 does not fit the header, stored as 2038-01-19 03:14:07", -1},
        {"a0U", -1, "1969-12-31 23:59:59 does not fit the header, stored as -1 seconds since 1970", -1},
        {"a2U", Y2108, "2108-01-01 00:00:00 does not fit the header, stored as 2038-01-19 03:14:07", LAST_SECOND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.t));
        TempDir dir;
        write_file(dir / "f", "data\n");
        set_mtime(dir / "f", c.t);
        const RunResult r = run_kiv({c.command, "a.kvz", "f"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, *c.said ? std::string("Kiv: Warning: Time ") + c.said + ": f\n" : std::string());
        const auto members = walk_archive(read_file(dir / "a.kvz"));
        ASSERT_EQ(members.size(), 1u);
        if (c.base_field >= 0) {
            EXPECT_EQ(members[0].stamp, static_cast<std::uint32_t>(c.base_field));
        }
    }
}

// Ids beyond 16 bits (the UNIX form, which stores ids): one warning per id kind per member,
// links and directories too; none for the generic form, which stores no ids, and none when u
// keeps the archived member.
TEST(AddNotKept, AnIdBeyondSixteenBitsIsSaidOncePerKindAndFile) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    write_file(dir / "d/both", "b\n");
    write_file(dir / "d/user", "u\n");
    ASSERT_EQ(::symlink("user", (dir / "d/link").c_str()), 0);
    if (::lchown((dir / "d/both").c_str(), 100000, 70000) != 0) GTEST_SKIP() << "ids cannot be given here";
    ASSERT_EQ(::lchown((dir / "d/user").c_str(), 65536, 0), 0);
    ASSERT_EQ(::lchown((dir / "d/link").c_str(), 0, 65535), 0);  // the largest that fits
    ASSERT_EQ(::lchown((dir / "d").c_str(), 0, 131072), 0);
    const std::string expected =
        "Kiv: Warning: Group id 131072 does not fit the header, stored as 0: d\n"
        "Kiv: Warning: User id 100000 does not fit the header, stored as 34464: d/both\n"
        "Kiv: Warning: Group id 70000 does not fit the header, stored as 4464: d/both\n"
        "Kiv: Warning: User id 65536 does not fit the header, stored as 0: d/user\n";
    // Compressed ahead on several threads, the warnings come in the one-thread order.
    for (unsigned threads : {1u, 8u}) {
        const RunResult r = run_kiv_threads({"aU", "u" + std::to_string(threads) + ".kvz", "d"}, dir.path(), threads);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, expected) << threads << " threads";
    }
    const RunResult listed = run_kiv({"v", "u1.kvz"}, in_dir(dir.path(), true));
    EXPECT_NE(listed.out.find("34464/4464"), std::string::npos) << listed.out;
    EXPECT_EQ(run_kiv({"uU", "u1.kvz", "d"}, in_dir(dir.path(), true)).err, "");
    EXPECT_EQ(run_kiv({"a", "g.kvz", "d"}, in_dir(dir.path(), true)).err, "");
}

// Generic members added without a form letter to an archive that holds UNIX-form members: one
// warning for the run, however many are added; a form letter (U, or g) silences it, and so does
// a run that adds nothing or carries no old member over.
TEST(AddNotKept, GenericMembersBesideUnixOnesAreSaidOnceUnlessAFormLetterWasGiven) {
    const std::string said =
        "Kiv: Warning: Members added in the generic form to an archive with UNIX-form members (option U keeps the "
        "UNIX form): u.kvz\n";
    const struct {
        const char* command;
        const char* archive;
        bool warned;
    } cases[] = {
        {"a", "u.kvz", true},     {"a2", "u.kvz", true},   {"an", "u.kvz", true},  {"m", "u.kvz", true},
        {"aU", "u.kvz", false},   {"ag", "u.kvz", false},  {"ag2", "u.kvz", false}, {"aUg", "u.kvz", false},
        {"c", "u.kvz", false},    {"a", "g.kvz", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.archive);
        TempDir dir;
        for (const char* name : {"f1", "f2", "z"}) write_file(dir / name, std::string(name) + "\n");
        // Each archive holds its own form's member z, sorted after the names added.
        ASSERT_EQ(run_kiv({"aU", "u.kvz", "z"}, in_dir(dir.path(), true)).status, 0);
        ASSERT_EQ(run_kiv({"a", "g.kvz", "z"}, in_dir(dir.path(), true)).status, 0);
        const RunResult r = run_kiv({c.command, c.archive, "f1", "f2"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.warned ? said : "");
    }
    // Nothing added (u finds the archived copies as new as the files): nothing said.
    TempDir dir;
    write_file(dir / "f", "f\n");
    ASSERT_EQ(run_kiv({"aU", "u.kvz", "f"}, in_dir(dir.path(), true)).status, 0);
    ASSERT_EQ(run_kiv({"a", "u.kvz", "f"}, in_dir(dir.path(), true)).err, said);
    const RunResult kept = run_kiv({"u", "u.kvz", "f"}, in_dir(dir.path(), true));
    EXPECT_EQ(kept.status, 0);
    EXPECT_EQ(kept.err, "");
}

}  // namespace
}  // namespace kiv

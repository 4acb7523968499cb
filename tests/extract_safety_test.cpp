// What an archive may not do to the files it is extracted among: replace the archive being read,
// or hand out set-id bits and permissions beyond the umask.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/extract_mode.h"
#include "support/extract_fixture.h"
#include "support/faults.h"
#include "support/process.h"

namespace kiv::test {
namespace {

TEST(ExtractSafety, TheArchiveIsNeverAMembersOutput) {
    struct Case {
        std::string what;
        std::string member;   // the member that aims at the archive
        std::string command;  // run in the work directory
        std::string named;    // the path the error names
    };
    const Case cases[] = {
        {"member named like the archive", "arc.kvz", "exec " KIV_BINARY " xf arc.kvz", "arc.kvz"},
        {"w= at the archive's directory", "arc.kvz", "mkdir -p elsewhere && cd elsewhere && exec " KIV_BINARY " xfw=.. ../arc.kvz",
         "../arc.kvz"},
        {"another name of the same file", "link.kvz", "ln -f arc.kvz link.kvz && exec " KIV_BINARY " xf arc.kvz", "link.kvz"},
        {"archive on standard input", "arc.kvz", "exec " KIV_BINARY " xf - < arc.kvz", "arc.kvz"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string arc =
            archive({build({.name = c.member, .data = "not the archive"}), build({.name = "next.txt", .data = "next"})});
        write_file(dir / "arc.kvz", arc);
        const ShellResult r = run_shell(c.command, dir.path());
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "Kiv: Error: Would overwrite the archive, not extracted " + c.named + "\n") << c.what;
        EXPECT_EQ(read_file(dir / "arc.kvz"), arc) << c.what;
        EXPECT_EQ(read_file(dir / "next.txt"), "next") << c.what << ": the run goes on";
    }
}

TEST(ExtractSafety, ModeFromAnArchiveLosesSetIdBitsAndForOthersThanRootTheUmask) {
    struct Case {
        unsigned unix_mode;
        uid_t uid;
        mode_t umask_bits;
        mode_t expected;
    };
    const Case cases[] = {
        {0x81ED, 0, 077, 0755},      {0x81ED, 1000, 077, 0700},  {0x8DFF, 0, 0, 0777},
        {0x8FFF, 1000, 022, 01755},  {0x45FF, 0, 022, 0777},     {0x47FF, 1000, 027, 01750},
        {0x81B6, 1000, 002, 0664},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extracted_mode(c.unix_mode, c.uid, c.umask_bits), c.expected)
            << std::oct << c.unix_mode << " uid " << std::dec << c.uid << " umask " << std::oct << c.umask_bits;
    EXPECT_EQ(created_mode(077), 0600u);
    EXPECT_EQ(created_mode(022), 0644u);
}

// An archive of every kind of mode: a UNIX file 0755, one 06777, a UNIX member without a mode,
// an MS-DOS member, a directory 02777, and a file whose directories the extraction makes.
std::string modes_archive() {
    FixtureMember plain;
    plain.os_id = 'U';
    plain.name = "plain";
    plain.data = "p";
    plain.crc = slow_crc16("p");
    FixtureMember dos = plain;
    dos.os_id = 'M';
    dos.name = "DOS";
    return archive({build({.name = "x", .data = "x", .mode = 0x81ED}), build({.name = "s", .data = "s", .mode = 0x8DFF}),
                    build_member(plain), build_member(dos), build({.name = "d/", .mode = 0x45FF, .tag = "-kvd-"}),
                    build({.name = "p/q/f", .data = "f", .mode = 0x81A4})});
}

struct Expected {
    const char* path;
    mode_t root;   // as root, under umask 0; any other user's is masked by the umask
    bool created;  // what creating it gives: masked by the umask whoever runs
};
const Expected MODES[] = {
    {"x", 0755, false},    {"s", 0777, false}, {"plain", 0666, true}, {"dos", 0666, true},
    {"d", 0777, false},    {"p", 0777, true},  {"p/q", 0777, true},   {"p/q/f", 0644, false},
};

void expect_modes(const TempDir& dir, mode_t umask_bits, bool root, const std::string& what) {
    for (const auto& e : MODES) {
        const mode_t want = e.created || !root ? e.root & ~umask_bits : e.root;
        EXPECT_EQ(status(dir / e.path).st_mode & 07777, want)
            << what << " umask " << std::oct << umask_bits << ": " << e.path;
    }
}

TEST(ExtractSafety, ModesUnderSeveralUmasksAsRootAndAsAnotherUser) {
    const bool root = ::geteuid() == 0;
    for (const mode_t u : {mode_t{022}, mode_t{077}, mode_t{002}, mode_t{0}}) {
        TempDir dir;
        write_file(dir / "arc.kvz", modes_archive());
        char mask[8];
        std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(u));
        const ShellResult r = run_shell(std::string("umask ") + mask + " && exec " KIV_BINARY " xq arc.kvz", dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        expect_modes(dir, u, root, root ? "root" : "user");
    }
    if (!root) GTEST_SKIP() << "not root: the run above was the other user's";
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    if (run_shell("exec " + as_nobody + " true", "/").status != 0)
        GTEST_SKIP() << "setpriv cannot switch to uid 65534 here";
    for (const mode_t u : {mode_t{022}, mode_t{077}}) {
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
        write_file(dir / "arc.kvz", modes_archive());
        char mask[8];
        std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(u));
        const ShellResult r =
            run_shell(std::string("umask ") + mask + " && exec " + as_nobody + " " KIV_BINARY " xq arc.kvz", dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        expect_modes(dir, u, false, "uid 65534");
    }
}

}  // namespace
}  // namespace kiv::test

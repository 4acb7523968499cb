// Paths with "." components added like their plain form; no archive made or rewritten when no
// file was added; control bytes of names escaped on a terminal and kept raw elsewhere.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "services/filelist.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;
using Names = std::vector<std::string>;

class AddPaths : public ::testing::Test {
protected:
    RunResult kiv(const Names& args) {
        return run_kiv(args, in_dir(dir.path(), true));
    }
    void file(const std::string& name, const std::string& data) {
        ::mkdir((dir / "d").c_str(), 0755);
        write_file(dir / name, data);
    }
    TempDir dir;
};

TEST(PlainPath, DropsDotComponentsAndRepeatedSlashes) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"a/./b", "a/b"}, {"./a", "a"},     {"a//b", "a/b"},   {"a/b/", "a/b"}, {"./d/./", "d"},
        {".", "."},       {"./", "."},      {"/./a//", "/a"},  {"//", "/"},     {"a/../b", "a/../b"},
        {".a/.b", ".a/.b"}, {"a/..", "a/.."}, {"", "."},
    };
    for (const auto& [given, plain] : cases) EXPECT_EQ(plain_path(given), plain) << given;
}

// Every spelling of d/f is the one member D/F... stored as its base name, replaced in place, and
// removed by a move under its plain name.
TEST_F(AddPaths, DotComponentsAreAddedComparedAndRemovedAsThePlainPath) {
    file("d/f", "first version");
    file("d/g", "other");
    ASSERT_EQ(kiv({"aq", "arc.kvz", "d/f", "./d/g"}).status, 0);
    file("d/f", "second version, longer");
    // Given twice in two spellings: one file, added once, no message.
    const RunResult r = kiv({"aq", "arc.kvz", "d/./f", "./d//f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto members = walk_archive(read_file(dir / "arc.kvz"));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "F");
    EXPECT_EQ(members[0].crc, slow_crc16("second version, longer"));

    const RunResult m = kiv({"mv", "arc.kvz", "./d/./g", "d//f"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_FALSE(path_exists(dir / "d/f"));
    EXPECT_FALSE(path_exists(dir / "d/g"));
    EXPECT_NE(m.out.find("Removed d/g.\n"), std::string::npos) << m.out;

    // A directory given as "./d/." is expanded and removed like "d".
    file("d/h", "in the directory");
    const RunResult md = kiv({"mq", "arc.kvz", "./d/."});
    EXPECT_EQ(md.status, 0) << md.err;
    EXPECT_FALSE(path_exists(dir / "d"));
    EXPECT_EQ(walked_names(read_file(dir / "arc.kvz")), (Names{"F", "G", "H"}));
}

// Runs that add nothing: no archive appears, an existing one keeps its bytes, its inode and its
// stamp (it is not written again), no backup and no temporary file.
TEST_F(AddPaths, NothingAddedCreatesNoArchiveAndRewritesNone) {
    file("d/f", "a file");
    // An even second: the member's stamp (two-second steps) equals the file's.
    struct utimbuf even{946684800, 946684800};
    ASSERT_EQ(::utime((dir / "d/f").c_str(), &even), 0);
    struct Case {
        const char* label;
        Names args;
        bool existing;
        int status;
    };
    const std::vector<Case> cases = {
        {"nothing given", {"a", "arc.kvz"}, false, 2},
        {"nothing given, existing", {"a", "arc.kvz"}, true, 2},
        {"every name refused", {"aw=.", "arc.kvz", "missing"}, false, 2},
        {"every name refused, existing", {"cw=.", "arc.kvz", "missing", "d/../missing"}, true, 2},
        {"noexec", {"an", "arc.kvz", "d/f"}, false, 0},
        {"noexec, existing", {"mn", "arc.kvz", "d/f"}, true, 0},
        {"update, the archived copy is not older", {"uw=.", "arc.kvz", "d/f"}, true, 0},
        {"update without names, all up to date", {"uw=.", "arc.kvz"}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::remove((dir / "arc.kvz").c_str());
        std::string old;
        struct stat before{};
        if (c.existing) {
            ASSERT_EQ(kiv({"aq", "arc.kvz", "d/f"}).status, 0);
            std::remove((dir / "arc.bak").c_str());
            old = read_file(dir / "arc.kvz");
            struct utimbuf t{946684800, 946684800};
            ASSERT_EQ(::utime((dir / "arc.kvz").c_str(), &t), 0);
            ASSERT_EQ(::stat((dir / "arc.kvz").c_str(), &before), 0);
        }
        const RunResult r = kiv(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(path_exists(dir / "arc.kvz"), c.existing);
        if (c.existing) {
            struct stat after{};
            ASSERT_EQ(::stat((dir / "arc.kvz").c_str(), &after), 0);
            EXPECT_EQ(read_file(dir / "arc.kvz"), old);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtime, before.st_mtime);
        }
        EXPECT_FALSE(path_exists(dir / "arc.bak"));
        EXPECT_EQ(count_entries(dir.path()), c.existing ? 2 : 1);  // d, and the archive
        EXPECT_TRUE(path_exists(dir / "d/f"));
    }
}

// A member name holding ESC, LF and DEL (and a file name holding them) with a CRC that fails.
TEST(ShownNames, ControlBytesAreEscapedOnATerminalAndRawElsewhere) {
    TempDir dir;
    const std::string name = "e\x1b[1mx\ny\x7f";
    FixtureMember m;
    m.name = name;
    m.data = "some data";
    m.crc = static_cast<std::uint16_t>(slow_crc16("some data") ^ 1);
    write_file(dir / "arc.kvz", build_member(m) + std::string(1, '\0'));
    const std::string shown = "e^[[1mx^Jy^?";

    const RunOptions o = in_dir(dir.path(), true);
    const RunResult piped_list = run_kiv({"l", "arc.kvz"}, o);
    EXPECT_NE(piped_list.out.find(" " + name + "\n"), std::string::npos);
    const RunResult piped_test = run_kiv({"t", "arc.kvz"}, o);
    EXPECT_EQ(piped_test.status, 2);
    EXPECT_NE(piped_test.err.find("Kiv: Error: CRC error " + name + "\n"), std::string::npos) << piped_test.err;
    EXPECT_NE(piped_test.out.find("\r" + name + "\t- Tested  \n"), std::string::npos);

    for (const Names& args : {Names{"l", "arc.kvz"}, Names{"vv", "arc.kvz"}, Names{"t", "arc.kvz"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult tty = run_kiv_pty(args, dir.path(), {}, "\x01");
        EXPECT_NE(tty.out.find(shown), std::string::npos) << tty.out;
        EXPECT_EQ(tty.out.find('\x1b'), std::string::npos);
        EXPECT_EQ(tty.out.find('\x7f'), std::string::npos);
    }
    const RunResult tty_test = run_kiv_pty({"t", "arc.kvz"}, dir.path(), {}, "\x01");
    EXPECT_NE(tty_test.out.find("Kiv: Error: CRC error " + shown), std::string::npos) << tty_test.out;

    // Adding: the progress line (of the stored name, in capitals) and a message naming a file.
    write_file(dir / name, std::string(3000, 'z'));
    const RunResult add_tty = run_kiv_pty({"a", "new.kvz", name, "missing\x1b"}, dir.path(), {}, "\x01");
    EXPECT_NE(add_tty.out.find("E^[[1MX^JY^?\t- Frozen"), std::string::npos) << add_tty.out;
    EXPECT_NE(add_tty.out.find("Kiv: Error: Cannot access \"missing^[\", ignored: No such file or directory"),
              std::string::npos) << add_tty.out;
    EXPECT_EQ(add_tty.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kiv

// Archives that keep the tree (option U): a tree archived at each level and extracted elsewhere
// is the same tree; adding and updating again replaces members in place; deleting one path
// removes that member only; both forms live in one archive; unsafe and too long names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/bytes.h"
#include "support/process.h"

namespace kiv {
namespace {

using namespace test;

constexpr time_t SUMMER = 1719835201;  // 2024-07-01 12:00:01 UTC, odd second, summer time in Berlin
constexpr time_t WINTER = 1705307403;  // 2024-01-15 08:30:03 UTC

void set_times(const std::string& path, time_t t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a tree holds, path by path: kind, permission bits, time, bytes or link target.
struct Entry {
    char kind;
    unsigned mode;
    time_t mtime;
    std::string content;
    bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

void snapshot(const std::string& root, const std::string& rel, Tree& out) {
    DIR* d = ::opendir((root + "/" + rel).c_str());
    ASSERT_NE(d, nullptr) << rel;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string r = rel.empty() ? name : rel + "/" + name;
        const std::string full = root + "/" + r;
        struct stat st;
        ASSERT_EQ(::lstat(full.c_str(), &st), 0);
        Entry en{S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f', static_cast<unsigned>(st.st_mode & 07777),
                 st.st_mtime, ""};
        if (en.kind == 'f') en.content = read_file(full);
        if (en.kind == 'l') {
            char buf[256];
            const ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
            en.content.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            en.mode = 0;  // a link's own bits mean nothing
        }
        out[r] = en;
        if (en.kind == 'd') snapshot(root, r, out);
    }
    ::closedir(d);
}

Tree snapshot(const std::string& root) {
    Tree t;
    snapshot(root, "", t);
    return t;
}

// The tree under root/t: nested and empty directories, one base name in two directories, two
// names that differ in letter case alone, an executable script, a private file, a set-user-id
// file, a symbolic link, non-ASCII names, a compressible file; summer and winter times.
void make_tree(const std::string& root) {
    const std::string t = root + "/t";
    for (const char* d : {"t", "t/src", "t/src/lib", "t/empty", "t/Doc", "t/Doc/Deeper", "t/Doc/Deeper/Empty",
                          "t/Grüße"})
        ASSERT_EQ(::mkdir((root + "/" + d).c_str(), 0755), 0) << d;
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i % 17) + " of some text\n";
    const struct {
        const char* path;
        std::string data;
        mode_t mode;
        time_t mtime;
    } files[] = {
        {"src/a.c", "int a;\n", 0644, SUMMER},
        {"src/lib/a.c", "int b;\n", 0644, WINTER},
        {"README", "upper\n", 0644, WINTER},
        {"ReadMe", "mixed\n", 0644, SUMMER},
        {"run.sh", "#!/bin/sh\necho run\n", 0755, SUMMER},
        {"Doc/key", "secret\n", 0600, WINTER},
        {"Doc/setuid", "s\n", 04755, SUMMER},
        {"Grüße/Übersicht.txt", text, 0644, WINTER},
        {"src/empty.txt", "", 0640, SUMMER},
    };
    for (const auto& f : files) {
        const std::string p = t + "/" + f.path;
        write_file(p, f.data);
        ASSERT_EQ(::chmod(p.c_str(), f.mode), 0);
        set_times(p, f.mtime);
    }
    ASSERT_EQ(::symlink("src/a.c", (t + "/link").c_str()), 0);
    set_times(t + "/link", WINTER);
    ASSERT_EQ(::chmod((t + "/Doc/Deeper").c_str(), 0700), 0);
    // Directories last, deepest first: nothing changes their times after this.
    for (const char* d : {"Doc/Deeper/Empty", "Doc/Deeper", "Doc", "src/lib", "src", "empty", "Grüße", ""})
        set_times(t + (*d ? std::string("/") + d : std::string()), std::string(d).size() % 2 ? SUMMER : WINTER);
}

mode_t current_umask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// The tree as extraction gives it back: set-id bits are dropped, and a user other than root
// gets no more than the umask allows.
Tree as_extracted(Tree t) {
    const mode_t mask = ::geteuid() == 0 ? 0 : current_umask();
    for (auto& [path, entry] : t) entry.mode &= ~06000u & ~static_cast<unsigned>(mask);
    return t;
}

RunOptions berlin(const std::string& cwd, const std::string& threads = "1") {
    RunOptions o = in_dir(cwd, true);
    o.env = {"TZ=Europe/Berlin", "KIV_THREADS=" + threads};
    return o;
}

// The names in a listing's name column, in archive order.
std::vector<std::string> listed_names(const std::string& listing) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    int bars = 0;
    while (pos < listing.size()) {
        const std::size_t end = listing.find('\n', pos);
        const std::string line = listing.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("----", 0) == 0) {
            ++bars;
            continue;
        }
        // Mode or system (23), size and ratio (14), a blank, the stamp (12), a blank, the name.
        if (bars == 1) names.push_back(line.substr(51));
    }
    return names;
}

class UnixTree : public testing::Test {
protected:
    void SetUp() override { make_tree(dir.path()); }
    TempDir dir;
};

TEST_F(UnixTree, ArchivedAtEachLevelAndExtractedElsewhereIsTheSameTree) {
    const Tree original = snapshot(dir / "t");
    for (const char* level : {"", "0", "2"}) {
        SCOPED_TRACE(std::string("level ") + (*level ? level : "1"));
        const std::string arc = dir / (std::string("tree") + level + ".kvz");
        const RunResult added = run_kiv({std::string("a") + level + "U", arc, "t"}, berlin(dir.path()));
        ASSERT_EQ(added.status, 0) << added.err;
        EXPECT_EQ(added.err, "");
        EXPECT_NE(added.out.find("t/link -> src/a.c\t- Symbolic Link\n"), std::string::npos);
        // Compressed on four threads: the same archive, byte for byte.
        const std::string arc4 = arc + ".4";
        ASSERT_EQ(run_kiv({std::string("a") + level + "U", arc4, "t"}, berlin(dir.path(), "4")).status, 0);
        EXPECT_EQ(read_file(arc4), read_file(arc));

        const RunResult listed = run_kiv({"l", arc}, berlin(dir.path()));
        ASSERT_EQ(listed.status, 0);
        const std::vector<std::string> expected = {
            "t/", "t/Doc/", "t/Doc/Deeper/", "t/Doc/Deeper/Empty/", "t/Doc/key", "t/Doc/setuid",
            "t/Grüße/", "t/Grüße/Übersicht.txt", "t/README", "t/ReadMe", "t/empty/", "t/link -> src/a.c",
            "t/run.sh", "t/src/", "t/src/a.c", "t/src/empty.txt", "t/src/lib/", "t/src/lib/a.c"};
        EXPECT_EQ(listed_names(listed.out), expected);
        EXPECT_NE(listed.out.find("-rwsr-xr-x "), std::string::npos);  // the listing shows the set-id bit
        EXPECT_NE(listed.out.find("drwx------ "), std::string::npos);
        const RunResult verbose = run_kiv({"v", arc}, berlin(dir.path()));
        EXPECT_NE(verbose.out.find(" t/Grüße/Übersicht.txt\n"), std::string::npos);
        EXPECT_NE(verbose.out.find("-kvd- 0000"), std::string::npos);

        const RunResult tested = run_kiv({"t", arc}, berlin(dir.path()));
        EXPECT_EQ(tested.status, 0) << tested.err;
        EXPECT_EQ(tested.err, "");

        const std::string out = dir / (std::string("out") + level);
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        const RunResult extracted = run_kiv({"x", arc}, berlin(out));
        EXPECT_EQ(extracted.status, 0) << extracted.err;
        EXPECT_EQ(extracted.err, "");
        EXPECT_EQ(snapshot(out + "/t"), as_extracted(original));
    }
}

TEST_F(UnixTree, AddingAndUpdatingAgainReplaceInPlace) {
    const std::string arc = dir / "tree.kvz";
    ASSERT_EQ(run_kiv({"aU", arc, "t"}, berlin(dir.path())).status, 0);
    const std::string first = read_file(arc);
    ASSERT_EQ(run_kiv({"aU", arc, "t"}, berlin(dir.path())).status, 0);
    EXPECT_EQ(read_file(arc), first);

    // One file made newer: the first update replaces its member alone, the second changes nothing.
    write_file(dir / "t/src/lib/a.c", "int c;\n");
    set_times(dir / "t/src/lib/a.c", SUMMER);
    ASSERT_EQ(run_kiv({"uU", arc, "t"}, berlin(dir.path())).status, 0);
    const std::string updated = read_file(arc);
    EXPECT_NE(updated, first);
    EXPECT_EQ(updated.size(), first.size());
    const RunResult again = run_kiv({"uU", arc, "t"}, berlin(dir.path()));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(read_file(arc), updated);
    // Without names every archived file and directory is looked at again: still nothing to do.
    ASSERT_EQ(run_kiv({"uU", arc}, berlin(dir.path())).status, 0);
    EXPECT_EQ(read_file(arc), updated);
    EXPECT_EQ(listed_names(run_kiv({"l", arc}, berlin(dir.path())).out).size(), 18u);
}

TEST_F(UnixTree, DeletingOnePathRemovesThatMemberOnly) {
    const std::string arc = dir / "tree.kvz";
    ASSERT_EQ(run_kiv({"a2U", arc, "t"}, berlin(dir.path())).status, 0);
    const std::vector<std::string> before = listed_names(run_kiv({"l", arc}, berlin(dir.path())).out);
    for (const char* command : {"dU", "d"}) {
        const char* path = std::string(command) == "d" ? "t/README" : "t/src/a.c";
        const RunResult deleted = run_kiv({command, arc, path}, berlin(dir.path()));
        EXPECT_EQ(deleted.status, 0) << deleted.err;
        EXPECT_EQ(deleted.out, std::string("delete ") + path + "\n");
    }
    std::vector<std::string> expected = before;
    std::erase(expected, "t/src/a.c");
    std::erase(expected, "t/README");
    EXPECT_EQ(listed_names(run_kiv({"l", arc}, berlin(dir.path())).out), expected);
    // A link is matched by its own name.
    EXPECT_EQ(run_kiv({"d", arc, "t/link"}, berlin(dir.path())).out, "delete t/link -> src/a.c\n");
}

TEST_F(UnixTree, BothFormsInOneArchiveEachComparedInItsOwn) {
    const std::string arc = dir / "mixed.kvz";
    ASSERT_EQ(run_kiv({"aU", arc, "t/src/a.c", "t/README"}, berlin(dir.path())).status, 0);
    ASSERT_EQ(run_kiv({"a", arc, "t/src/lib/a.c", "t/README"}, berlin(dir.path())).status, 0);
    const std::vector<std::string> mixed = {"a.c", "readme", "t/README", "t/src/a.c"};  // generic first
    EXPECT_EQ(listed_names(run_kiv({"l", arc}, berlin(dir.path())).out), mixed);
    const std::string once = read_file(arc);
    // Each form again: its members are replaced in place, the other form's stay.
    ASSERT_EQ(run_kiv({"a", arc, "t/src/a.c", "t/README"}, berlin(dir.path())).status, 0);
    ASSERT_EQ(run_kiv({"aU", arc, "t/src/a.c", "t/README"}, berlin(dir.path())).status, 0);
    EXPECT_EQ(listed_names(run_kiv({"l", arc}, berlin(dir.path())).out), mixed);
    ASSERT_EQ(run_kiv({"a", arc, "t/src/lib/a.c"}, berlin(dir.path())).status, 0);
    EXPECT_EQ(read_file(arc), once);
    // A U member goes among the U members, in path order.
    ASSERT_EQ(run_kiv({"aU", arc, "t/run.sh"}, berlin(dir.path())).status, 0);
    EXPECT_EQ(listed_names(run_kiv({"l", arc}, berlin(dir.path())).out),
              (std::vector<std::string>{"a.c", "readme", "t/README", "t/run.sh", "t/src/a.c"}));
}

TEST_F(UnixTree, UnsafeAndTooLongNamesAreRefusedAndTheRunGoesOn) {
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0755), 0);
    write_file(dir / "outside.txt", "o\n");
    write_file(dir / "work/inside.txt", "i\n");
    const std::string arc = dir / "names.kvz";
    const RunResult unsafe = run_kiv({"aU", arc, "../outside.txt", "inside.txt", dir / "t/run.sh"}, berlin(dir / "work"));
    EXPECT_EQ(unsafe.status, 2);
    EXPECT_EQ(unsafe.err, "Kiv: Error: Unsafe path, not archived ../outside.txt\n");
    // The absolute path is stored without its leading "/".
    std::vector<std::string> names = listed_names(run_kiv({"l", arc}, berlin(dir.path())).out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"inside.txt", (dir / "t/run.sh").substr(1)}));

    // 222 bytes of path: too long for level 0, where the whole path is in the base header.
    std::string deep = "work";
    while (deep.size() < 200) {
        deep += "/" + std::string(20, 'd');
        ASSERT_EQ(::mkdir((dir / deep).c_str(), 0755), 0);
    }
    const std::string long_name = deep + "/" + std::string(220 - deep.size(), 'f');
    ASSERT_EQ(long_name.size(), 221u);
    write_file(dir / long_name, "x");
    write_file(dir / (long_name + "g"), "x");
    const RunResult level0 = run_kiv({"a0U", dir / "long0.kvz", long_name, long_name + "g"}, berlin(dir.path()));
    EXPECT_EQ(level0.status, 2);
    EXPECT_EQ(level0.err, "Kiv: Error: Name too long for the header level: " + long_name + "g\n");
    EXPECT_EQ(listed_names(run_kiv({"l", dir / "long0.kvz"}, berlin(dir.path())).out),
              (std::vector<std::string>{long_name}));
    // Level 1 stores the directory part apart: both fit.
    const RunResult level1 = run_kiv({"aU", dir / "long1.kvz", long_name, long_name + "g"}, berlin(dir.path()));
    EXPECT_EQ(level1.status, 0) << level1.err;
}

TEST_F(UnixTree, MovingATreeRemovesItsLinksNotWhatTheyLeadTo) {
    ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0755), 0);
    write_file(dir / "kept/precious", "p\n");
    ASSERT_EQ(::symlink("../kept", (dir / "t/to-kept").c_str()), 0);
    const RunResult moved = run_kiv({"mU", dir / "moved.kvz", "t"}, berlin(dir.path()));
    EXPECT_EQ(moved.status, 0) << moved.err;
    struct stat st;
    EXPECT_NE(::lstat((dir / "t").c_str(), &st), 0);
    EXPECT_EQ(read_file(dir / "kept/precious"), "p\n");
}

// Members built byte by byte at each level, a directory and a file in it: extraction gives the
// file its bytes, mode and time, and the directory its time after the file was written into it.
TEST(UnixMembers, ByteBuiltAtEachLevelAreExtractedWithModesAndTimes) {
    const auto u16s = [](unsigned v) { return Bytes().u16(v).data(); };
    const std::string data = "hello\n";
    for (int level = 0; level <= 2; ++level) {
        SCOPED_TRACE(level);
        FixtureMember d, f;
        d.tag = "-kvd-";
        f.data = data;
        f.crc = slow_crc16(data);
        d.level = f.level = level;
        if (level == 0) {
            d.name = "Dir/";
            d.attribute = 0x10;
            d.unix_ext = Bytes().u8(0).u32(WINTER).u16(0x41E8).u16(0).u16(0).data();
            f.name = "Dir/File.txt";
            f.unix_ext = Bytes().u8(0).u32(SUMMER).u16(0x81A0).u16(0).u16(0).data();
        } else {
            const std::string dir_record = ext_record(0x02, "Dir\xFF");
            const std::string ids = ext_record(0x51, u16s(0) + u16s(0));
            d.extended = dir_record + ext_record(0x50, u16s(0x41E8)) + ids;
            f.extended = dir_record + ext_record(0x50, u16s(0x81A0)) + ids;
            f.name = "File.txt";
            if (level == 1) {
                d.extended += ext_record(0x54, Bytes().u32(WINTER).data());
                f.extended += ext_record(0x54, Bytes().u32(SUMMER).data());
            } else {
                d.stamp = WINTER;
                f.stamp = SUMMER;
            }
        }
        TempDir dir;
        write_file(dir / "arc.kvz", build_member(d) + build_member(f) + std::string(1, '\0'));
        const RunResult listed = run_kiv({"l", "arc.kvz"}, in_dir(dir.path(), true));
        EXPECT_NE(listed.out.find("drwxr-x---     0/0 "), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("-rw-r-----     0/0 "), std::string::npos) << listed.out;
        const RunResult x = run_kiv({"x", "arc.kvz"}, in_dir(dir.path(), true));
        ASSERT_EQ(x.status, 0) << x.err;
        const Tree got = snapshot(dir.path());
        const mode_t mask = ::geteuid() == 0 ? 0 : current_umask();
        EXPECT_EQ(got.at("Dir"), (Entry{'d', 0750u & ~mask, WINTER, ""}));
        EXPECT_EQ(got.at("Dir/File.txt"), (Entry{'f', 0640u & ~mask, SUMMER, data}));
    }
}

}  // namespace
}  // namespace kiv

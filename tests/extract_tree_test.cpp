// Extraction of whole trees: archives that try to reach outside the target directory (through
// links they make or that stand in the target already, through names of the target itself),
// built byte by byte at each header level and extracted as root and as another user.
#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/bytes.h"
#include "support/extract_fixture.h"
#include "support/process.h"

namespace kiv::test {
namespace {

// A UNIX-form member at a header level: a file (data), a directory ("dir/") or a link
// ("name|target"), with its mode, owner and time.
struct TreeMember {
    std::string name;
    unsigned mode = 0x81A4;
    std::string data = {};
    unsigned uid = 0;
    unsigned gid = 0;
    std::uint32_t stamp = STAMP;
};

std::string build_at(int level, const TreeMember& t) {
    const bool no_data = (t.mode & 0xF000) != 0x8000;
    FixtureMember m;
    m.level = level;
    m.tag = no_data ? "-kvd-" : "-kv0-";
    m.data = t.data;
    m.crc = slow_crc16(t.data);
    if (level == 0) {
        m.name = t.name;
        m.unix_ext = Bytes().u8(0).u32(t.stamp).u16(t.mode).u16(t.uid).u16(t.gid).data();
        return build_member(m);
    }
    // The directory part (of a link's own name) goes in its record, "/" written as 0xFF.
    const std::size_t bar = t.name.find('|');
    const std::size_t slash = t.name.rfind('/', bar == std::string::npos ? std::string::npos : bar);
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string dir = t.name.substr(0, base);
    for (char& c : dir)
        if (c == '/') c = '\xFF';
    m.name = t.name.substr(base);
    if (!dir.empty()) m.extended = ext_record(0x02, dir);
    m.extended += ext_record(0x50, Bytes().u16(t.mode).data()) + ext_record(0x51, Bytes().u16(t.gid).u16(t.uid).data());
    if (level == 1) m.extended += ext_record(0x54, Bytes().u32(t.stamp).data());
    else m.stamp = t.stamp;
    return build_member(m);
}

std::string archive_at(int level, const std::vector<TreeMember>& members) {
    std::string a;
    for (const auto& m : members) a += build_at(level, m);
    return a + std::string(1, '\0');
}

// Everything under root as lstat and the bytes give it, but what lies inside the target
// (whose own mode, owner and time count) and the archive.
using Snapshot = std::map<std::string, std::string>;
void take(const std::string& root, const std::string& rel, Snapshot& out) {
    struct stat st;
    const std::string full = rel.empty() ? root : root + "/" + rel;
    ASSERT_EQ(::lstat(full.c_str(), &st), 0) << full;
    // The target's time changes with what is made in it, but never to a member's.
    const std::string time = rel == "target" ? (st.st_mtime == STAMP ? "a member's" : "") : std::to_string(st.st_mtime);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                       " " + time + " ";
    if (S_ISREG(st.st_mode)) what += read_file(full);
    if (S_ISLNK(st.st_mode)) {
        char buf[512];
        const ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
        what.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    out[rel] = what;
    if (!S_ISDIR(st.st_mode) || rel == "target") return;
    DIR* d = ::opendir(full.c_str());
    ASSERT_NE(d, nullptr) << full;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || (rel.empty() && name == "arc.kvz")) continue;
        take(root, rel.empty() ? name : rel + "/" + name, out);
    }
    ::closedir(d);
}
Snapshot outside_of_target(const std::string& root) {
    Snapshot s;
    take(root, "", s);
    return s;
}

const std::string AS_NOBODY = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

bool can_switch_user() { return ::geteuid() == 0 && run_shell("exec " + AS_NOBODY + "true", "/").status == 0; }

struct Attack {
    std::string what;
    std::vector<TreeMember> members;  // "@" in a name or target stands for the test's root
    std::string before;               // shell command run in the root first
    int status;
    std::string err;                  // "" for any
    std::string inside = {};          // a shell test of what the target holds afterwards
};

std::string with_root(std::string s, const std::string& root) {
    for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, root);
    return s;
}

// Runs each attack at each level in a fresh root holding outside/ (a file and a directory) and
// target/ (where kiv x runs), as root and, where it can, as uid 65534 owning both: nothing but
// what lies inside the target may change.
void run_attacks(const std::vector<Attack>& attacks) {
    std::vector<bool> users = {false};
    if (can_switch_user()) users.push_back(true);
    for (const bool nobody : users) {
        for (const Attack& a : attacks) {
            for (int level = 0; level <= 2; ++level) {
                const std::string context = a.what + " level " + std::to_string(level) + (nobody ? " uid 65534" : " root");
                TempDir dir;
                ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
                const RunResult made = run_shell(
                    "mkdir -m 0755 outside outside/sub target && echo v > outside/victim && chmod 0640 outside/victim && "
                    "chmod 0700 target && touch -d @1500000000 outside/victim outside/sub outside target" +
                        (a.before.empty() ? "" : " && " + a.before) +
                        (nobody ? " && chown -R 65534:65534 outside target" : ""),
                    dir.path());
                ASSERT_EQ(made.status, 0) << context << made.err;
                std::vector<TreeMember> members = a.members;
                for (auto& m : members) m.name = with_root(m.name, dir.path());
                write_file(dir / "arc.kvz", archive_at(level, members));
                ASSERT_EQ(::chmod((dir / "arc.kvz").c_str(), 0644), 0);
                const Snapshot before = outside_of_target(dir.path());
                const RunResult r = run_shell("cd target && exec " + (nobody ? AS_NOBODY : "") + KIV_BINARY " xfq ../arc.kvz",
                                              dir.path());
                EXPECT_EQ(r.status, a.status) << context << ": " << r.err;
                if (!a.err.empty()) {
                    EXPECT_EQ(r.err, with_root(a.err, dir.path())) << context;
                }
                EXPECT_EQ(outside_of_target(dir.path()), before) << context;
                if (!a.inside.empty()) {
                    EXPECT_EQ(run_shell(a.inside, dir / "target").status, 0) << context << ": " << a.inside;
                }
            }
        }
    }
}

TEST(ExtractTree, LinksInTheArchiveAreMadeLastAndLeadNowhere) {
    const unsigned LINK = 0xA1FF;
    run_attacks({
        {"an absolute link to a directory outside, then a file through it",
         {{.name = "lnk|@/outside", .mode = LINK}, {.name = "lnk/victim", .data = "pwned"}},
         "",
         2,
         "Kiv: Error: Already exist (not a file) lnk\nKiv: Error: Cannot extract lnk: Is a directory\n"},
        {"a relative link, then a directory and a file through it",
         {{.name = "lnk|../outside", .mode = LINK}, {.name = "lnk/sub/", .mode = 0x41FF},
          {.name = "lnk/sub/new", .data = "pwned"}},
         "",
         2,
         "Kiv: Error: Already exist (not a file) lnk\nKiv: Error: Cannot extract lnk: Is a directory\n"},
        {"a link, then a write through lnk/../..",
         {{.name = "lnk|sub", .mode = LINK}, {.name = "lnk/../../outside/victim", .data = "pwned"}},
         "",
         2,
         "Kiv: Error: Unsafe path, not extracted lnk/../../outside/victim\n"},
        {"a link below a link of the archive",
         {{.name = "l1|../outside", .mode = LINK}, {.name = "l1/victim|pwned", .mode = LINK}},
         "",
         2,
         "Kiv: Error: Symbolic link in path, not extracted l1/victim\n"},
        {"a file and then a link of one name: the link replaces the file",
         {{.name = "v", .data = "pwned"}, {.name = "v|../outside/victim", .mode = LINK}},
         "",
         0,
         "",
         "test -L v"},
    });
}

TEST(ExtractTree, DirectoryMembersThatNameTheTargetItselfAreSkipped) {
    std::vector<Attack> attacks;
    // "./" and "/" go in a directory record at levels 1 and 2.
    for (const char* name : {".", "./", "/", ".//./"})
        attacks.push_back({std::string("directory member ") + name + " mode 0777",
                           {{.name = name, .mode = 0x41FF}, {.name = "kept", .data = "k"}},
                           "",
                           0,
                           std::string("Kiv: Warning: Directory member names the target directory, skipped ") + name + "\n",
                           "test -f kept"});
    run_attacks(attacks);
}

TEST(ExtractTree, LinksAlreadyInTheTargetLeadNowhere) {
    run_attacks({
        {"a file under a link to a directory outside",
         {{.name = "pre/victim", .data = "pwned"}},
         "ln -s ../outside target/pre",
         2,
         "Kiv: Error: Symbolic link in path, not extracted pre/victim\n"},
        {"a directory member over that link, mode 0777",
         {{.name = "pre/", .mode = 0x41FF}, {.name = "pre/sub/", .mode = 0x41FF}},
         "ln -s ../outside target/pre",
         2,
         "Kiv: Error: Symbolic link in path, not extracted pre/\n"
         "Kiv: Error: Symbolic link in path, not extracted pre/sub/\n"},
        {"an absolute link, a file deeper under it",
         {{.name = "abs/sub/new", .data = "pwned"}},
         "ln -s \"$PWD/outside\" target/abs",
         2,
         "Kiv: Error: Symbolic link in path, not extracted abs/sub/new\n"},
        {"a file over a link to a file outside: the link is replaced, never followed",
         {{.name = "ln", .data = "pwned"}},
         "ln -s ../outside/victim target/ln",
         2,
         "Kiv: Error: Already exist (not a file) ln\n"},
        {"set-id bits on a file and a directory",
         {{.name = "s/", .mode = 0x4FFF}, {.name = "s/suid", .mode = 0x8FFF, .data = "s"}},
         "",
         0,
         "",
         "test -f s/suid && ! test -u s/suid && ! test -g s/suid && ! test -g s"},
    });
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

std::string link_of(const std::string& path) {
    char buf[512];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "(none)" : std::string(buf, static_cast<std::size_t>(n));
}

// Relative, climbing, absolute and dangling targets are made as stored, by x, by xi under their
// own base names, and into w=; t passes them, p prints nothing for them; an existing file gives
// way to a link only as to any member (f), a directory never.
TEST(ExtractTree, LinksAreMadeAsStored) {
    const unsigned LINK = 0xA1FF;
    for (int level = 0; level <= 2; ++level) {
        SCOPED_TRACE(level);
        TempDir dir;
        write_file(dir / "arc.kvz",
                   archive_at(level, {{.name = "a/b/up.txt|../../c/t.txt", .mode = LINK, .stamp = STAMP - 7},
                                      {.name = "a/abs|/etc/passwd", .mode = LINK},
                                      {.name = "a/dangling|no/such/file", .mode = LINK},
                                      {.name = "c/t.txt", .data = "t"}}));
        RunResult r = run_kiv({"x", "arc.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(link_of(dir / "a/b/up.txt"), "../../c/t.txt");
        EXPECT_EQ(read_file(dir / "a/b/up.txt"), "t");
        EXPECT_EQ(status(dir / "a/b/up.txt").st_mtime, STAMP - 7);
        EXPECT_EQ(link_of(dir / "a/abs"), "/etc/passwd");
        EXPECT_EQ(link_of(dir / "a/dangling"), "no/such/file");

        r = run_kiv({"t", "arc.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // (A link is selected by its whole name: these two get an archive of their own.)
        write_file(dir / "links.kvz", archive_at(level, {{.name = "a/abs|/etc/passwd", .mode = LINK},
                                                         {.name = "a/dangling|no/such/file", .mode = LINK}}));
        r = run_kiv({"p", "links.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");

        ASSERT_EQ(::mkdir((dir / "flat").c_str(), 0755), 0);
        r = run_kiv({"xiw=flat", "arc.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(link_of(dir / "flat/up.txt"), "../../c/t.txt");
        EXPECT_EQ(link_of(dir / "flat/dangling"), "no/such/file");
        EXPECT_FALSE(exists(dir / "flat/t.txt|"));

        // Over what stands there: a file is kept without f and replaced with it; a directory stays.
        ASSERT_EQ(::unlink((dir / "a/abs").c_str()), 0);
        write_file(dir / "a/abs", "file");
        ASSERT_EQ(::unlink((dir / "a/dangling").c_str()), 0);
        ASSERT_EQ(::mkdir((dir / "a/dangling").c_str(), 0755), 0);
        r = run_kiv({"x", "links.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(read_file(dir / "a/abs"), "file");
        r = run_kiv({"xf", "links.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Kiv: Error: Already exist (not a file) a/dangling\n"
                         "Kiv: Error: Cannot extract a/dangling: Is a directory\n");
        EXPECT_EQ(link_of(dir / "a/abs"), "/etc/passwd");
        EXPECT_TRUE(S_ISDIR(status(dir / "a/dangling").st_mode));

        // A link that an earlier run made is to the next run what a file is to a file member:
        // kept without f (nobody to ask), replaced itself with f.
        write_file(dir / "again.kvz", archive_at(level, {{.name = "a/abs|elsewhere", .mode = LINK}}));
        r = run_kiv({"x", "again.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(link_of(dir / "a/abs"), "/etc/passwd");
        r = run_kiv({"xf", "again.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(link_of(dir / "a/abs"), "elsewhere");
        // A file member still meets a link as something that is not a file: an error, and with f
        // the link itself replaced (nothing written where it pointed).
        write_file(dir / "file.kvz", archive_at(level, {{.name = "a/abs", .data = "x"}}));
        r = run_kiv({"x", "file.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Kiv: Error: Already exist (not a file) a/abs\n");
        EXPECT_EQ(link_of(dir / "a/abs"), "elsewhere");
        r = run_kiv({"xf", "file.kvz"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Kiv: Error: Already exist (not a file) a/abs\n");
        EXPECT_EQ(link_of(dir / "a/abs"), "(none)");
        EXPECT_EQ(read_file(dir / "a/abs"), "x");
        EXPECT_FALSE(exists(dir / "a/elsewhere"));
    }
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

// A real tree with relative, absolute and dangling links, an empty directory, files and a
// directory and a link owned by others, and enough bytes for several threads: kept by aU, tested,
// and extracted elsewhere by root on 1, 4 and 16 threads, it is the same tree each time.
TEST(ExtractTree, ATreeRoundTripsAsRootOnEveryThreadCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "owners are restored by root alone";
    TempDir dir;
    const RunResult made = run_shell(
        "set -e; mkdir -p t/src t/empty t/lnk t/many t/dir-owned && chmod 0700 t/empty && chmod 0750 t/dir-owned && "
        "echo 'int a;' > t/src/a.c && head -c 1600000 /dev/urandom > t/src/big.bin && chmod 0600 t/src/big.bin && "
        "printf 'owned\\n' > t/owned && chmod 0640 t/owned && chown 1234:5678 t/owned t/dir-owned && "
        "for i in $(seq 100 299); do echo \"file $i\" > t/many/f$i; done && "
        "ln -s ../src/a.c t/lnk/rel && ln -s /etc/hostname t/abs && ln -s nowhere/x t/dang && "
        "ln -s ../owned t/lnk/owned && chown -h 1234:5678 t/lnk/owned && "
        "find t -depth -exec touch -h -d @1600000000 {} + && touch -h -d @1500000001 t/src/a.c t/lnk/rel t/dang",
        dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    Snapshot original;
    take(dir / "t", "", original);

    RunResult r = run_kiv({"aU", "arc.kvz", "t"}, in_dir(dir.path(), true));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_kiv({"t", "arc.kvz"}, in_dir(dir.path(), true));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const unsigned threads : {1u, 4u, 16u}) {
        SCOPED_TRACE(threads);
        const std::string out = "out" + std::to_string(threads);
        ASSERT_EQ(::mkdir((dir / out).c_str(), 0755), 0);
        r = run_kiv_threads({"x", "../arc.kvz"}, dir / out, threads);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(run_shell("exec diff -r --no-dereference t " + out + "/t", dir.path()).status, 0);
        Snapshot extracted;
        take(dir / (out + "/t"), "", extracted);
        EXPECT_EQ(extracted, original);
    }
    // Anyone else keeps the files as their own.
    if (!can_switch_user()) return;
    ASSERT_EQ(run_shell("chmod 0755 . && chmod 0644 arc.kvz && mkdir other && chown 65534:65534 other", dir.path()).status, 0);
    r = run_shell("cd other && exec " + AS_NOBODY + KIV_BINARY " xq ../arc.kvz", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* path : {"other/t/owned", "other/t/dir-owned", "other/t/lnk/owned"}) {
        EXPECT_EQ(status(dir / path).st_uid, 65534u) << path;
        EXPECT_EQ(status(dir / path).st_gid, 65534u) << path;
    }
}

}  // namespace
}  // namespace kiv::test

namespace kiv::test {
namespace {

// The directory the user names (w=, and the directories above it) is theirs: a link there is
// followed, and one missing is made, as before.
TEST(ExtractTree, TheTargetTheUserNamesIsTakenAsGiven) {
    TempDir dir;
    ASSERT_EQ(run_shell("mkdir real && ln -s real out", dir.path()).status, 0);
    write_file(dir / "arc.kvz", archive_at(1, {{.name = "a/f", .data = "f"}, {.name = "l|f", .mode = 0xA1FF}}));
    RunResult r = run_kiv({"xw=out", "arc.kvz"}, in_dir(dir.path(), true));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "real/a/f"), "f");
    EXPECT_EQ(link_of(dir / "real/l"), "f");
    r = run_kiv({"xvw=out/new/deeper", "arc.kvz"}, in_dir(dir.path(), true));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Making directory \"out/new/deeper/a\".Making directory \"out/new/deeper\"."
                         "Making directory \"out/new\"."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir / "real/new/deeper/a/f"), "f");
}

}  // namespace
}  // namespace kiv::test

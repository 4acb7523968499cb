// A directory name as a file argument of l, x, t, p and d selects the directory and everything
// below it: a table over archives built byte by byte, and whole runs over a real tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/extract_fixture.h"
#include "support/process.h"

namespace kiv::test {
namespace {

enum class Kind { file, directory, link };

struct Member {
    std::string shown;   // the name as kiv shows it, without a link's target
    std::string target;  // a link's
    Kind kind = Kind::file;
    std::string bytes;
    std::string data() const { return "<" + shown + ">\n"; }  // a file's contents, unique in any output
};

// Level 2, UNIX form: the path in a directory record with 0xFF delimiters, the base name (a link's
// "name|target") in the name record.
Member unix_member(const std::string& dir, const std::string& base, Kind kind, const std::string& target = "") {
    Member out{dir + base, target, kind, {}};
    FixtureMember m;
    m.level = 2;
    m.os_id = 'U';
    m.stamp = STAMP;
    m.tag = kind == Kind::file ? "-kv0-" : "-kvd-";
    m.name = kind == Kind::link ? base + "|" + target : base;
    if (kind == Kind::file) m.data = out.data();
    m.crc = slow_crc16(m.data);
    std::string path = dir;
    std::replace(path.begin(), path.end(), '/', '\xFF');
    const unsigned mode = kind == Kind::file ? 0x81A4 : kind == Kind::directory ? 0x41ED : 0xA1FF;
    m.extended = (path.empty() ? "" : ext_record(0x02, path)) + ext_record(0x50, Bytes().u16(mode).data());
    out.bytes = build_member(m);
    return out;
}

// Level 0 without an OS id (the generic form): a name in capitals with "\" is shown in small
// letters with "/", a name with a small letter keeps its case.
Member generic_member(const std::string& stored, const std::string& shown) {
    Member out{shown, "", Kind::file, {}};
    FixtureMember m;
    m.level = 0;
    m.os_id = -1;
    m.name = stored;
    m.data = out.data();
    m.crc = slow_crc16(m.data);
    out.bytes = build_member(m);
    return out;
}

const std::vector<Member>& unix_members() {
    static const std::vector<Member> members = {
        unix_member("tree/", "", Kind::directory),
        unix_member("tree/", "doc", Kind::file),
        unix_member("tree/doc/", "z", Kind::file),  // "tree/doc" is both a file and a directory
        unix_member("tree/docs/", "", Kind::directory),
        unix_member("tree/docs/", "a.txt", Kind::file),
        unix_member("tree/docs/", "l", Kind::link, "a.txt"),
        unix_member("tree/docsx/", "c", Kind::file),
        unix_member("", "treetop", Kind::file),
    };
    return members;
}

const std::vector<Member>& generic_members() {
    static const std::vector<Member> members = {
        generic_member("TREE\\DOC", "tree/doc"),
        generic_member("TREE\\DOC\\Z", "tree/doc/z"),
        generic_member("TREE\\DOCS\\A.TXT", "tree/docs/a.txt"),
        generic_member("Tree\\Docs\\B.txt", "Tree/Docs/B.txt"),
        generic_member("TREE\\DOCSX\\C", "tree/docsx/c"),
        generic_member("TREETOP", "treetop"),
    };
    return members;
}

std::string archive_of(const std::vector<Member>& members) {
    std::string a;
    for (const Member& m : members) a += m.bytes;
    return a + '\0';
}

// The names of a listing without its header and totals: the column after the stamp.
std::set<std::string> listed_names(const std::string& out) {
    constexpr std::size_t NAME_COLUMN = 51;
    std::set<std::string> names;
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        if (line.size() <= NAME_COLUMN) continue;
        const std::string name = line.substr(NAME_COLUMN);
        names.insert(name.substr(0, name.find(" -> ")));
    }
    return names;
}

struct Case {
    std::string argument;
    std::set<std::string> selected;  // in either archive; a name the archive lacks is not looked for
};

const std::vector<Case> cases = {
    {"tree/docs", {"tree/docs/", "tree/docs/a.txt", "tree/docs/l"}},
    {"tree/docs/", {"tree/docs/", "tree/docs/a.txt", "tree/docs/l"}},
    {"tree/doc", {"tree/doc", "tree/doc/z"}},  // not tree/docs: only whole components
    {"tree/do", {}},
    {"tree", {"tree/", "tree/doc", "tree/doc/z", "tree/docs/", "tree/docs/a.txt", "tree/docs/l", "tree/docsx/c"}},
    {"tree/docs/*", {"tree/docs/", "tree/docs/a.txt", "tree/docs/l"}},  // whole names, as ever: "*" takes ""
    {"Tree/Docs", {"Tree/Docs/B.txt"}},                  // names compare with their case
    {"tree/docs/a.txt", {"tree/docs/a.txt"}},
};

class SubtreeSelection : public ::testing::TestWithParam<bool> {
protected:
    const std::vector<Member>& members() const { return GetParam() ? unix_members() : generic_members(); }
    RunResult kiv(const std::vector<std::string>& args) { return run_kiv(args, in_dir(dir.path(), true)); }
    // What the case selects in this archive.
    std::vector<const Member*> selected(const Case& c) const {
        std::vector<const Member*> out;
        for (const Member& m : members())
            if (c.selected.count(m.shown)) out.push_back(&m);
        return out;
    }
    void expect_found(const Case& c, const RunResult& r) const {
        const bool found = !selected(c).empty();
        EXPECT_EQ(r.status, found ? 0 : 2) << r.err;
        EXPECT_EQ(r.err.find("Not found in archive: " + c.argument + "\n") != std::string::npos, !found) << r.err;
    }
    TempDir dir;
};

TEST_P(SubtreeSelection, ListTestAndPrintTakeTheSubtree) {
    write_file(dir / "arc.kvz", archive_of(members()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        std::set<std::string> expected;
        for (const Member* m : selected(c)) expected.insert(m->shown);

        RunResult r = kiv({"lq", "arc.kvz", c.argument});
        expect_found(c, r);
        EXPECT_EQ(listed_names(r.out), expected) << r.out;

        const RunResult t = kiv({"t", "arc.kvz", c.argument});
        const RunResult p = kiv({"p", "arc.kvz", c.argument});
        expect_found(c, t);
        expect_found(c, p);
        for (const Member& m : members()) {
            if (m.kind != Kind::file) continue;
            const bool want = expected.count(m.shown) > 0;
            EXPECT_EQ(t.out.find(m.shown + "\t- Tested") != std::string::npos, want) << m.shown << "\n" << t.out;
            EXPECT_EQ(p.out.find(m.data()) != std::string::npos, want) << m.shown << "\n" << p.out;
        }
    }
}

TEST_P(SubtreeSelection, ExtractWritesTheSubtreeOnly) {
    // A file and a directory of one name cannot both be written: the directory's member stays out.
    std::vector<Member> writable;
    for (const Member& m : members())
        if (m.shown != "tree/doc/z") writable.push_back(m);
    write_file(dir / "arc.kvz", archive_of(writable));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        TempDir out;
        const RunResult r = kiv({"xw=" + out.path(), "arc.kvz", c.argument});
        expect_found(c, r);
        for (const Member& m : writable) {
            const bool want = c.selected.count(m.shown) > 0;
            if (m.kind == Kind::file) {
                EXPECT_EQ(exists(out / m.shown) ? read_file(out / m.shown) : "", want ? m.data() : "") << m.shown;
            } else if (m.kind == Kind::directory && want) {
                EXPECT_TRUE(S_ISDIR(status(out / m.shown).st_mode)) << m.shown;
            }
        }
    }
}

TEST_P(SubtreeSelection, DeleteDropsTheSubtreeAndCopiesTheRest) {
    const std::string old = archive_of(members());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        write_file(dir / "arc.kvz", old);
        const RunResult r = kiv({"d", "arc.kvz", c.argument});
        expect_found(c, r);
        std::string said, kept;
        for (const Member& m : members()) {
            if (!c.selected.count(m.shown)) {
                kept += m.bytes;
                continue;
            }
            said += "delete " + m.shown + (m.kind == Kind::link ? " -> " + m.target : "") + "\n";
        }
        EXPECT_EQ(r.out, said);
        EXPECT_EQ(read_file(dir / "arc.kvz"), kept + '\0');
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, SubtreeSelection, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unix" : "Generic"; });

// A tree added in the UNIX form, then one of its directories extracted elsewhere and deleted.
class SubtreeOfARealTree : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(run_shell("mkdir -p tree/docs/sub tree/docsx && echo a >tree/docs/a.txt && echo b >tree/docs/sub/b"
                            " && echo c >tree/docsx/c && echo r >tree/readme && mkdir tree/docs/empty",
                            dir.path())
                      .status,
                  0);
        ASSERT_EQ(kiv({"aqU", "arc.kvz", "tree"}).status, 0);
    }
    RunResult kiv(const std::vector<std::string>& args) { return run_kiv(args, in_dir(dir.path(), true)); }
    TempDir dir;
};

TEST_F(SubtreeOfARealTree, ExtractingADirectoryGivesItsWholeTree) {
    const RunResult r = kiv({"xqw=" + (dir / "out"), "arc.kvz", "tree/docs/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_shell("diff -r tree/docs out/tree/docs", dir.path()).status, 0);
    EXPECT_EQ(run_shell("test \"$(ls out/tree)\" = docs", dir.path()).status, 0);
}

TEST_F(SubtreeOfARealTree, DeletingADirectoryLeavesTheRest) {
    const RunResult d = kiv({"d", "arc.kvz", "tree/docs"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out,
              "delete tree/docs/\ndelete tree/docs/a.txt\ndelete tree/docs/empty/\ndelete tree/docs/sub/\n"
              "delete tree/docs/sub/b\n");
    const RunResult l = kiv({"lq", "arc.kvz"});
    EXPECT_EQ(listed_names(l.out), (std::set<std::string>{"tree/", "tree/docsx/", "tree/docsx/c", "tree/readme"}));
    // Nothing of it is left to delete.
    EXPECT_EQ(kiv({"d", "arc.kvz", "tree/docs"}).status, 2);
}

}  // namespace
}  // namespace kiv::test

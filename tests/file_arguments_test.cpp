// File arguments: wildcard selection, pruning of the list, directory listings, the string pool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/diagnostics.h"
#include "services/filelist.h"
#include "services/patmatch.h"
#include "support/process.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::TempDir;
using test::write_file;

TEST(FileArgsPatmatch, WholeNameMatches) {
    struct Case { const char* pattern; const char* name; bool fold; bool match; };
    const Case cases[] = {
        {"*", "anything/at/all", false, true},
        {"*", "", false, true},
        {"", "", false, true},
        {"", "a", false, false},
        {"src", "src", false, true},
        {"src", "src/a.c", false, false},
        {"src/*", "src/a.c", false, true},
        {"src/*", "src/sub/b.c", false, true},
        {"src/*", "src", false, false},
        {"a?c", "a/c", false, true},
        {"a?c", "ac", false, false},
        {"README", "readme", false, false},
        {"README", "readme", true, true},
        {"readme", "README", true, true},
        {"*.c", "x.c.c", false, true},
        {"*.c", "x.cc", false, false},
        {"a*b*c", "aXbYbZc", false, true},
        {"a*b*c", "aXbYbZ", false, false},
        {"**", "ab", false, true},
        {"*?", "", false, false},
        {"?*", "a", false, true},
        {"[a]", "a", false, false},  // no character classes
        {"[a]", "[a]", false, true},
        {"\\*", "\\x", false, true},  // no escapes: the backslash is itself
        {"\xe4*", "\xe4x", true, true},
        {"\xe4", "\xc4", true, false},  // only ASCII letters fold
    };
    for (const Case& c : cases)
        EXPECT_EQ(patmatch(c.pattern, c.name, c.fold), c.match) << c.pattern << " vs " << c.name;
}

TEST(FileArgsPatmatch, ManyStarsAgainstALongNameEndQuickly) {
    const std::string pattern = std::string(200, '*') + "*a*a*a*a*a*a*a*a*a*a*b";
    const std::string name(5000, 'a');
    EXPECT_FALSE(patmatch(pattern.c_str(), name.c_str(), false));
    EXPECT_TRUE(patmatch(pattern.c_str(), (name + "b").c_str(), false));
}

TEST(FileArgsIncludePath, InsideADirectory) {
    struct Case { const char* path; const char* name; bool inside; };
    const Case cases[] = {
        {"dir", "dir/a.c", true},   {"dir", "dir2/x", false}, {"dir", "dir", false},
        {"dir/", "dir/", true},     {"dir/", "dir/a", true},  {"dir", "dir/", true},
        {"src/", "srcX", false},    {"d", "D/a", false},      {"", "a", false},
        {"a/b", "a/b/c/d", true},   {"a/b", "a/bc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(include_path_p(c.path, c.name), c.inside) << c.path << " " << c.name;
}

struct FileArgsTree : ::testing::Test {
    TempDir dir;
    std::string cwd;
    std::string archive_name;  // left out of directory listings
    void SetUp() override {
        char buffer[4096];
        ASSERT_NE(::getcwd(buffer, sizeof buffer), nullptr);
        cwd = buffer;
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        archive_name.clear();
        cleanup_registry().temporary_name[0] = '\0';
    }
    void TearDown() override { ASSERT_EQ(::chdir(cwd.c_str()), 0); }

    // Runs cleaning_files over the names; returns what is kept and what it wrote.
    std::pair<std::vector<std::string>, std::string> clean(std::vector<std::string> names) {
        std::vector<char*> v;
        for (auto& n : names) v.push_back(n.data());
        testing::internal::CaptureStderr();
        cleaning_files(test_run(), v);
        std::string err = testing::internal::GetCapturedStderr();
        return {std::vector<std::string>(v.begin(), v.end()), err};
    }
    std::pair<std::vector<std::string>, std::string> list(const char* name, bool expect_ok = true) {
        FileList l;
        testing::internal::CaptureStderr();
        const bool ok = find_files(test_run(), name, l, archive_name.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, expect_ok) << name;
        return {std::vector<std::string>(l.names.begin(), l.names.end()), err};
    }
};

using Names = std::vector<std::string>;

TEST_F(FileArgsTree, CleaningDropsCoveredDuplicateAndUnarchivableEntries) {
    ::mkdir("dir", 0700);
    ::mkdir("dir2", 0700);
    write_file("dir/a.c", "");
    write_file("dir2/x", "");
    write_file("f", "");
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    errno = EINVAL;
    auto [kept, err] = clean({"dir", "dir/a.c", "dir2/x", "f", "f", "missing", "pipe"});
    EXPECT_EQ(kept, (Names{"dir", "dir2/x", "f"}));
    EXPECT_EQ(err, "Kiv: Error: Cannot access \"missing\", ignored: No such file or directory\n"
                   "Kiv: Error: Cannot archive \"pipe\", ignored: Not a regular file, directory or link (a FIFO)\n");
    EXPECT_EQ(errno, 0);

    // A slash-ended directory covers an equal name; a plain directory given twice stays twice.
    EXPECT_EQ(clean({"dir/", "dir/"}).first, (Names{"dir/"}));
    EXPECT_EQ(clean({"dir", "dir"}).first, (Names{"dir", "dir"}));
    // Only later entries are covered; a directory dropped as covered covers nothing of its own,
    // but what lies inside it lies inside the one that covered it.
    EXPECT_EQ(clean({"dir/a.c", "dir"}).first, (Names{"dir/a.c", "dir"}));
    EXPECT_EQ(clean({"dir", "dir/", "dir/a.c", "dir2", "dir2/x", "dir2/x"}).first, (Names{"dir", "dir2"}));
    EXPECT_EQ(clean({}).first, Names{});
}

TEST_F(FileArgsTree, FindFilesListsSortedAndCleaned) {
    ::mkdir("d", 0700);
    ::mkdir("d/sub", 0700);
    ::mkdir("empty", 0700);
    write_file("d/b", "");
    write_file("d/A", "");
    write_file("d/a_", "");
    ASSERT_EQ(::mkfifo("d/pipe", 0600), 0);
    auto [names, err] = list("d");
    EXPECT_EQ(names, (Names{"d/A", "d/a_", "d/b", "d/sub"}));
    EXPECT_EQ(err, "Kiv: Warning: Cannot archive \"d/pipe\", ignored: Not a regular file, directory or link (a FIFO)\n");
    EXPECT_EQ(list("d/").first, (Names{"d/A", "d/a_", "d/b", "d/sub"}));  // no doubled slash
    EXPECT_EQ(list("empty").first, Names{});
    EXPECT_EQ(list("nothere", false).first, Names{});
    // Absolute names keep their form.
    EXPECT_EQ(list((dir.path() + "/d/sub").c_str()).first, Names{});
}

TEST_F(FileArgsTree, FindFilesLeavesOutTheArchiveAndTheTemporaryArchive) {
    ::mkdir("d", 0700);
    write_file("d/arc.kvz", "");
    write_file("d/kvAB12CD", "");
    write_file("d/keep", "");
    archive_name = "d/arc.kvz";
    // The same file by another name.
    std::strcpy(cleanup_registry().temporary_name, (dir.path() + "/d/kvAB12CD").c_str());
    EXPECT_EQ(list("d").first, (Names{"d/keep"}));
    cleanup_registry().temporary_name[0] = '\0';
}

// A file that exists is known by its identity under any name; one that appears only later by its
// path, in any spelling of it.
TEST_F(FileArgsTree, OwnFilesAreKnownByIdentityOrElseByPath) {
    ::mkdir("d", 0700);
    write_file("d/there", "");
    OwnFiles own;
    own.add("d/there", "there");
    own.add("./d//later", "later");
    write_file("d/later", "");
    ASSERT_EQ(::link("d/there", "d/alias"), 0);
    struct stat st;
    ASSERT_EQ(::stat("d/alias", &st), 0);
    EXPECT_STREQ(own.find("d/alias", st), "there");
    ASSERT_EQ(::stat("d/later", &st), 0);
    EXPECT_STREQ(own.find((dir.path() + "/d/later").c_str(), st), "later");
    EXPECT_STREQ(own.find("d/./later", st), "later");
    EXPECT_EQ(own.find("d/later2", st), nullptr);
    EXPECT_EQ(own.find("later", st), nullptr);
    EXPECT_EQ(list("d").first, (Names{"d/alias", "d/later", "d/there"}));  // the old form: archive and temporary only
    FileList l;
    ASSERT_TRUE(find_files(test_run(), "d", l, own));
    EXPECT_TRUE(l.names.empty());
}

TEST_F(FileArgsTree, FindFilesSkipsLinksBackToEnclosingDirectories) {
    ::mkdir("t", 0700);
    ::mkdir("t/in", 0700);
    write_file("t/in/f", "");
    ASSERT_EQ(::symlink("..", "t/in/up"), 0);      // back to t
    ASSERT_EQ(::symlink(".", "t/in/self"), 0);     // back to itself
    ASSERT_EQ(::symlink("../..", "t/in/top"), 0);  // back to the current directory, not on the path
    ::mkdir("other", 0700);
    ASSERT_EQ(::symlink("../../other", "t/in/side"), 0);  // elsewhere: followed
    auto [names, err] = list("t/in");
    EXPECT_EQ(names, (Names{"t/in/f", "t/in/side", "t/in/top"}));
    // In the directory's own order, so each line is looked for on its own.
    EXPECT_EQ(err.size(), 2 * std::strlen("Kiv: Warning: Link to an enclosing directory, ignored t/in/up\n") + 2);
    EXPECT_NE(err.find("Kiv: Warning: Link to an enclosing directory, ignored t/in/self\n"), std::string::npos);
    EXPECT_NE(err.find("Kiv: Warning: Link to an enclosing directory, ignored t/in/up\n"), std::string::npos);
    // The link that leads outside the path is cut one level down, where it has become enclosing.
    auto deeper = list("t/in/top/t/in");
    EXPECT_NE(deeper.second.find("ignored t/in/top/t/in/top\n"), std::string::npos) << deeper.second;
}

TEST_F(FileArgsTree, FindFilesRefusesPathsThatDoNotFitTheBuffer) {
    // A directory whose name leaves no room for its entries.
    std::string deep = ".";
    while (deep.size() < NAME_BUFFER - 260) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    const std::string entry(NAME_BUFFER - deep.size(), 'e');  // prefix + entry = 1025 bytes
    write_file(deep + "/" + entry, "");
    write_file(deep + "/ok", "");
    auto [names, err] = list(deep.c_str());
    EXPECT_EQ(names, (Names{deep + "/ok"}));
    EXPECT_EQ(err, "Kiv: Warning: Path name too long, ignored " + deep + "/" + entry + "\n");

    const std::string too_long(NAME_BUFFER, 'x');
    FileList l;
    EXPECT_FALSE(find_files(test_run(), too_long.c_str(), l, ""));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileArgsStringPool, GrowsByDoublingAndSplitsIntoAList) {
    StringPool sp;
    init_sp(test_run(), sp);
    EXPECT_EQ(sp.capacity, 1016u);
    std::vector<std::string> added;
    for (int i = 0; i < 300; ++i) {
        added.push_back("name" + std::to_string(i));
        add_sp(test_run(), sp, added.back().c_str(), added.back().size() + 1);
    }
    add_sp(test_run(), sp, "", 1);
    added.push_back("");
    EXPECT_EQ(sp.count, 301u);
    EXPECT_EQ(sp.capacity, 4064u);
    FileList list;
    finish_sp(sp, list);
    EXPECT_EQ(std::vector<std::string>(list.names.begin(), list.names.end()), added);
    EXPECT_EQ(list.buffer, list.names[0]);
    FileList moved(std::move(list));
    EXPECT_EQ(moved.names.size(), 301u);
    EXPECT_TRUE(list.names.empty());
    free_files(moved);
    EXPECT_EQ(moved.buffer, nullptr);
}

TEST(FileArgsNeedFile, SelectsByAnyPattern) {
    std::string a = "src", b = "doc/*";
    EXPECT_TRUE(need_file("whatever", {}));  // no arguments: every member
    const std::vector<char*> patterns = {a.data(), b.data()};
    EXPECT_TRUE(need_file("src", patterns));
    EXPECT_TRUE(need_file("src/a.c", patterns));
    EXPECT_FALSE(need_file("srcs/a.c", patterns));
    EXPECT_TRUE(need_file("doc/x/y", patterns));
    EXPECT_FALSE(need_file("DOC/x", patterns));
}

TEST(FileArgsNeedFile, ANameWithoutWildcardsAlsoSelectsWhatLiesBelowIt) {
    struct Case { const char* pattern; const char* name; bool selected; };
    const Case cases[] = {
        {"docs", "docs/", true},      {"docs", "docs/a/b", true},   {"docs/", "docs/a", true},
        {"docs//", "docs/a", true},   {"docs", "docs", true},       {"docs/", "docs", false},
        {"doc", "docs/a", false},     {"docs", "docsx", false},     {"Docs", "docs/a", false},
        {"d", "d/l|t", true},         {"a|b", "a|b/c", false},      {"l", "l|d/x", false},
        {"/", "/etc/x", true},        {"", "/etc/x", false},        {"", "", true},
        {"d?cs", "docs/a", false},    {"d*s", "docs/a", false},     {"docs*", "docs/a", true},
    };
    for (const Case& c : cases) {
        std::string pattern = c.pattern;
        EXPECT_EQ(need_file(c.name, {pattern.data()}), c.selected) << c.pattern << " vs " << c.name;
    }
}

TEST(FileArgsExcludedPath, TheWholePathOrATrailingPartMatches) {
    struct Case { const char* pattern; const char* path; bool excluded; };
    const Case cases[] = {
        {"*.o", "a.o", true},          {"*.o", "src/lib/a.o", true},    {"a.o", "src/lib/a.o", true},
        {"lib/a.o", "src/lib/a.o", true}, {"src/lib", "x/src/lib", true}, {"lib", "src/lib", true},
        {"src", "src/lib", false},     {"ib", "src/lib", false},        {"lib", "src/libx", false},
        {"tmp", "/tmp/a", false},      {"/tmp/a", "/tmp/a", true},      {"tmp/a", "/tmp/a", true},
        {"LIB", "src/lib", false},     {"/", "/", true},                {"*", "anything/at/all", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(excluded_path(c.path, {c.pattern}), c.excluded) << c.pattern << " vs " << c.path;
    EXPECT_FALSE(excluded_path("a.o", {}));
    EXPECT_TRUE(excluded_path("a.o", {"x", "*.o"}));
}

}  // namespace
}  // namespace kiv

// The files of a rebuild never become members: the archive, its backup from the run before and
// the temporary archive, wherever they lie in the tree being packed, in both forms.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;

void make_small_tree(const TempDir& dir) {
    ASSERT_EQ(::mkdir((dir / "t").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "t/sub").c_str(), 0755), 0);
    std::string text;
    for (int i = 0; i < 300; ++i) text += "row " + std::to_string(i) + "\n";
    write_file(dir / "t/a.txt", text);
    write_file(dir / "t/sub/b.txt", "b\n");
}

// Packing the tree that holds the archive again and again: the second run makes the backup, the
// third and fourth find it in the tree and leave it out, so every run gives one size.
TEST(AddOwnFiles, ThePackedTreeThatHoldsTheArchiveAndItsBackupGivesOneSize) {
    struct Case {
        const char* command;
        const char* archive;  // from the directory the run is in
        const char* named;
    };
    const Case cases[] = {
        {"aU", "a.kvz", "."},   {"a", "a.kvz", "."},     {"aU", "t/a.kvz", "t"},
        {"a2U", "t/sub/x", "."}, {"a0", "t/sub/x.pack", "t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.archive + " " + c.named);
        TempDir dir;
        make_small_tree(dir);
        std::vector<std::size_t> sizes;
        for (int run = 0; run < 4; ++run) {
            const RunResult r = run_kiv({c.command, c.archive, c.named}, in_dir(dir.path(), true));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            sizes.push_back(read_file(dir / c.archive).size());
        }
        EXPECT_EQ(sizes, std::vector<std::size_t>(4, sizes[0]));
        for (const std::string& name : walked_names(read_file(dir / c.archive))) {
            EXPECT_EQ(name.find("kv"), std::string::npos) << name;
            EXPECT_EQ(name.find(".bak"), std::string::npos) << name;
            EXPECT_EQ(name.find(".BAK"), std::string::npos) << name;
        }
    }
}

// Named on the command line, the archive and its backup are refused with a warning (the run
// goes on with the other names and ends with status 0).
TEST(AddOwnFiles, TheArchiveOrItsBackupNamedIsRefusedWithAWarning) {
    TempDir dir;
    make_small_tree(dir);
    ASSERT_EQ(run_kiv({"aU", "a.kvz", "t"}, in_dir(dir.path(), true)).status, 0);
    ASSERT_EQ(run_kiv({"aU", "a.kvz", "t"}, in_dir(dir.path(), true)).status, 0);  // makes a.bak
    for (const char* command : {"aU", "ag1"}) {
        const RunResult r = run_kiv({command, "a.kvz", "a.bak", "./a.kvz", "t/a.txt"}, in_dir(dir.path(), true));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err,
                  "Kiv: Warning: Cannot add the archive to itself: a.kvz\n"
                  "Kiv: Warning: Cannot add the archive's backup to it: a.bak\n");
    }
    const RunResult listed = run_kiv({"l", "a.kvz"}, in_dir(dir.path(), true));
    EXPECT_EQ(listed.out.find(".bak"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(".kvz\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" t/a.txt\n"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace kiv

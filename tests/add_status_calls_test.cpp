// Adding a tree asks the file system for each file's status a bounded number of times: the
// listing's status serves the whole walk, and the merge takes its own once, before it reads.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "support/process.h"

namespace kiv::test {
namespace {

// The status calls (of any flavour) that one single-threaded run of kiv makes.
int status_calls(const TempDir& dir, const std::string& args) {
    int calls = 0;
    const std::string log = traced_kiv_calls(dir, "stat,lstat,fstat,newfstatat,statx", args, "KIV_THREADS=1");
    for (std::size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) ++calls;
    return calls;
}

TEST(AddStatusCalls, AFewPerFileWhateverTheForm) {
    if (run_shell("command -v strace >/dev/null", "/").status != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    constexpr int DIRS = 4, FILES_PER_DIR = 25;
    ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
    for (int d = 0; d < DIRS; ++d) {
        ASSERT_EQ(::mkdir((dir / ("tree/d" + std::to_string(d))).c_str(), 0755), 0);
        for (int f = 0; f < FILES_PER_DIR; ++f)
            write_file(dir / ("tree/d" + std::to_string(d) + "/f" + std::to_string(d * 100 + f) + ".txt"),
                       "file " + std::to_string(d * 100 + f) + " of the tree, long enough to be compressed\n");
    }
    // The fixed cost of a run (archive, temporary file, time zone) measured on one file.
    write_file(dir / "one.txt", "a single file, long enough to be compressed, compressed\n");
    for (const char* form : {"", "U"}) {
        const int fixed = status_calls(dir, std::string("aq") + form + " one.kvz one.txt");
        const int tree = status_calls(dir, std::string("aq") + form + " tree.kvz tree");
        // Once in the listing, once before the merge reads it (which gives the stream its
        // buffer), and the check that it did not change while read; the directories' own walk
        // is apart.
        const int per_file = 3, per_directory = 8;
        EXPECT_LE(tree - fixed, per_file * DIRS * FILES_PER_DIR + per_directory * (DIRS + 1)) << "form " << form;
    }
}

}  // namespace
}  // namespace kiv::test

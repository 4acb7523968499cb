// The new archive reaches the disk before its rename exactly when something would be lost
// without it: an old archive replaced, or files removed by a move afterwards.
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

namespace kiv::test {
namespace {

// The fsync calls on regular files (not directories) that one run of kiv makes.
int file_syncs(const TempDir& dir, const std::string& args) {
    int syncs = 0;
    const std::string log = traced_kiv_calls(dir, "fsync", args);
    for (std::size_t at = log.find("fsync("); at != std::string::npos; at = log.find("fsync(", at + 1)) ++syncs;
    return syncs;
}

TEST(RebuildSync, OnlyWhatReplacesOrRemovesIsSynced) {
    if (run_shell("command -v strace >/dev/null", "/").status != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    write_file(dir / "a.txt", "first file\n");
    write_file(dir / "b.txt", "second file\n");
    // Each rename into place syncs the directory once; the file itself only where it matters.
    const int brand_new = file_syncs(dir, "aq new.kvz a.txt");
    const int replacing = file_syncs(dir, "aq new.kvz b.txt");
    const int moving = file_syncs(dir, "mq moved.kvz a.txt");
    EXPECT_EQ(replacing, brand_new + 1);
    EXPECT_EQ(moving, brand_new + 1);
}

}  // namespace
}  // namespace kiv::test

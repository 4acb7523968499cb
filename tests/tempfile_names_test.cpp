// Temporary and backup names and the question routine.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "format/header.h"
#include "services/inquire.h"
#include "services/tempfile.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::TempDir;

// A given w= directory wins over the target's own. Without one the prefix is the target's path up
// to and including its last slash, so "dir.d/arc" gives "dir.d/" and a bare name gives an empty
// prefix.
TEST(TempfileNames, TemporaryFileBesideTheArchiveOrInTheExtractDirectory) {
    const struct {
        std::optional<std::string> w;
        const char* target;
        const char* prefix;
    } cases[] = {
        {std::nullopt, "arc.kvz", ""},
        {std::nullopt, "dir.d/arc", "dir.d/"},
        {std::nullopt, "/abs/arc.kvz", "/abs/"},
        {std::nullopt, "-", "/tmp/"},
        {std::string("/work"), "dir/arc.kvz", "/work/"},
        {std::string(), "arc.kvz", "/"},  // an empty w= is the root directory
    };
    for (const auto& c : cases) EXPECT_EQ(temporary_prefix(c.w, c.target), c.prefix) << c.target;

    TempDir dir;
    char name[NAME_BUFFER] = {};
    volatile std::sig_atomic_t flag = 0;
    const int fd = create_temporary_file(test_run(), name, dir.path() + "/", flag);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string got = name;
    // The 3 is the length of "/kv"; the 9 below adds the six characters filled in after it.
    EXPECT_EQ(got.substr(0, dir.path().size() + 3), dir.path() + "/kv");
    EXPECT_EQ(got.size(), dir.path().size() + 9);
    EXPECT_NE(got.substr(got.size() - 6), "XXXXXX") << "the unique-name service filled it in";
    EXPECT_TRUE(flag);
    struct stat st;
    ASSERT_EQ(::stat(name, &st), 0) << "created under the name, not only handed out";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TempfileNames, TemporaryNameTooLongOrDirectoryMissingEndsTheRun) {
    char name[NAME_BUFFER] = {};
    volatile std::sig_atomic_t flag = 0;
    // The first prefix is one byte too long: NAME_BUFFER - 8 characters, then "kv" and six more,
    // fill the buffer and leave no room for the terminator. The second fits, but its directory
    // does not exist.
    for (const std::string& prefix : {std::string(NAME_BUFFER - 8, 'd'), std::string("/no/such/dir/")}) {
        try {
            create_temporary_file(test_run(), name, prefix, flag);
            ADD_FAILURE() << "no fatal error";
        } catch (const RunEnded& e) {
            EXPECT_EQ(e.status, 1);
        }
        // Both must still be clear after a failure, since no file exists under the name. The
        // second round starts from this state too, as name and flag are declared outside the loop.
        EXPECT_EQ(name[0], '\0');
        EXPECT_FALSE(flag);
    }
}

// Only a dot in the last path component counts: "dir.d/arc" gets ".bak" appended, and "a.b.kvz"
// loses just ".kvz".
TEST(TempfileNames, BackupNameReplacesOrAppendsTheExtension) {
    const struct {
        const char* archive;
        const char* backup;
    } cases[] = {
        {"arc.kvz", "arc.bak"},   {"arc", "arc.bak"},         {"dir.d/arc", "dir.d/arc.bak"},
        {"arc.bak", "arc.bak"},   {"/x/y.z/a.b.kvz", "/x/y.z/a.b.bak"},
    };
    for (const auto& c : cases) {
        char buffer[NAME_BUFFER];
        ASSERT_TRUE(build_backup_name(buffer, c.archive)) << c.archive;
        EXPECT_STREQ(buffer, c.backup) << c.archive;
    }
}

TEST(TempfileNames, BackupNameThatDoesNotFitIsRefused) {
    char buffer[NAME_BUFFER];
    const std::string fits(NAME_BUFFER - 5, 'a');  // + ".bak" = 1023 bytes
    EXPECT_TRUE(build_backup_name(buffer, fits.c_str()));
    EXPECT_EQ(std::strlen(buffer), NAME_BUFFER - 1);
    // With NAME_BUFFER - 4 characters, ".bak" fills the buffer and the terminator has no place.
    // The second name is longer than the buffer by itself.
    for (const std::string& name : {std::string(NAME_BUFFER - 4, 'a'), std::string(NAME_BUFFER + 10, 'a')}) {
        EXPECT_FALSE(build_backup_name(buffer, name.c_str())) << name.size();
        // The successful call above left text in the buffer, so an empty string here shows that
        // the refusal cleared it.
        EXPECT_EQ(buffer[0], '\0');
    }
}

// Runs inquire with standard input from `input`; returns the index and what it wrote.
std::pair<int, std::string> ask(const std::string& input, const char* selective) {
    TempDir dir;
    test::write_file(dir / "in", input);
    // Standard input stays on this file after the return; the next call reopens it, which also
    // clears an end-of-file state left by this one.
    EXPECT_TRUE(std::freopen((dir / "in").c_str(), "r", stdin));
    // Flushed before descriptor 2 is redirected, so that earlier output cannot land in the file,
    // and again before it is restored, so that the whole prompt does.
    std::fflush(stderr);
    const int saved = ::dup(2);
    std::FILE* err = std::fopen((dir / "err").c_str(), "w");
    ::dup2(::fileno(err), 2);
    const int index = inquire("OverWrite ?(Yes/[No]/All/Skip)", "f.txt", selective);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(err);
    return {index, test::read_file(dir / "err")};
}

// The index is the reply's position in the selective string: in "YyNnAaSs\n", 'y' is 1 and the
// newline 8. A first character not in it brings the prompt again, so "Q\nn\n" takes two prompts
// and gives 3.
TEST(TempfileInquire, RepliesJudgedByFirstCharacter) {
    const std::string prompt = "f.txt OverWrite ?(Yes/[No]/All/Skip) ";
    const struct {
        const char* input;
        int index;
        int prompts;
    } cases[] = {
        {"y\n", 1, 1},      {"Yes please\n", 0, 1}, {"N\n", 2, 1},   {"\n", 8, 1},
        {"a\n", 5, 1},      {"S\n", 6, 1},          {"Q\nn\n", 3, 2}, {"q\nx\nA", 4, 3},
        {"", 8, 1},         {"Q\n", 8, 2},  // end of input: the default, never a stale reply
    };
    for (const auto& c : cases) {
        auto [index, err] = ask(c.input, "YyNnAaSs\n");
        EXPECT_EQ(index, c.index) << c.input;
        std::string expected;
        for (int i = 0; i < c.prompts; ++i) expected += prompt;
        EXPECT_EQ(err, expected) << c.input;
    }
    // This list has no newline to serve as the default, so end of input gives -1, even after a
    // refused reply.
    EXPECT_EQ(ask("", "YyNn").first, -1);
    EXPECT_EQ(ask("Q\n", "YyNn").first, -1);
    // A reply longer than the buffer: its rest is read as the next reply.
    EXPECT_EQ(ask(std::string(1023, 'z') + "y\n", "Yy").first, 1);
}

}  // namespace
}  // namespace kiv

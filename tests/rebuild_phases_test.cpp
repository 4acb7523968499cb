// The rebuild steps in process: what an interrupt or a fatal error leaves at each phase, the
// permission bits, the backup as a second name, and a temporary directory that runs out of space.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/settings.h"
#include "commands/rebuild.h"
#include "support/rebuild_walk.h"
#include "services/archive.h"
#include "support/process.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::count_entries;
using test::path_exists;
using test::read_file;
using test::TempDir;
using test::write_file;

// Keeps the temporary file in a subdirectory of its own, so an entry count of 0 in tmpdir shows it
// is gone whatever its name was. The tests take the steps in order: build the temporary file,
// finish it, make the backup, put the new archive in place. The last step needs the size that
// finishing returned.
class RebuildPhases : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry is shared by the whole process, so names and flags from an earlier test
        // would otherwise carry over into this one.
        cleanup_registry().reset();
        cleanup_registry().temporary_fp = nullptr;
        tmpdir = dir / "tmp";
        ASSERT_EQ(::mkdir(tmpdir.c_str(), 0700), 0);
        archive = dir / "arc.kvz";
        write_file(archive, "OLD ARCHIVE");
        settings.archive_name = archive;
        settings.extract_directory = tmpdir;  // w=<dir>: the temporary file goes here
        start_rebuild(archive);
    }
    void TearDown() override {
        rebuild.reset();
        CleanupRegistry::default_interrupts();
    }
    // A rebuild of `name` as the old archive, opened by the command (mode 0640).
    void start_rebuild(const std::string& name, std::FILE* oldfp = nullptr) {
        // The previous rebuild was constructed from `old`, so it has to go before `old` is
        // assigned again.
        rebuild.reset();
        // The mode is passed in, not read from the file, so the 0640 expected on the new archive
        // comes from here.
        old = OldArchive{name, 0640, 0};
        rebuild = std::make_unique<ArchiveRebuild>(test_run(), settings, old);
        rebuild->choose_new_archive_name(oldfp);
    }

    // Runs the rebuild up to `phase` in a child process, then sends it `signo`.
    // 0: temporary file open; 1: closed; 2: old archive moved to its backup name; 3: new in place.
    int interrupt_at(int phase, int signo) {
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // No exception may leave the child, or it would go on running the test suite as a
            // second process.
            try {
                std::FILE* fp = rebuild->build_temporary_file();
                std::fputs("NEW ARCHIVE", fp);
                std::int64_t size = 0;
                // Phases are cumulative: phase 2 finishes the file and makes the backup but skips
                // the last step, and phase 3 has the real size because it passed through here.
                if (phase >= 1) size = rebuild->finish_temporary_file();
                if (phase >= 2) rebuild->build_backup_file();
                if (phase >= 3) rebuild->put_new_archive_in_place(size);
                // A raised signal is handled before raise returns, so the interrupt falls exactly
                // after the chosen phase, with no timing involved.
                std::raise(signo);
            } catch (...) {
            }
            ::_exit(99);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Death by SIGINT gives 2, while the child's own exit code 99 gives -99, so an ordinary
        // exit cannot pass for a signal.
        return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    }

    // Members are destroyed in reverse order, so the directory outlives the rebuild, and so do the
    // settings and `old` it was built from.
    TempDir dir;
    std::string tmpdir, archive;
    RunSettings settings;
    OldArchive old;
    std::unique_ptr<ArchiveRebuild> rebuild;
};

TEST_F(RebuildPhases, InterruptBeforeTheNewArchiveIsInPlaceLeavesTheOldOne) {
    // Three signals at three phases make nine children. Each works on a forked copy of the
    // rebuild, so only files on disk carry over between rounds, which is why the backup is
    // unlinked at the end.
    for (int signo : {SIGINT, SIGHUP, SIGTERM})
        for (int phase = 0; phase <= 2; ++phase) {
            SCOPED_TRACE("signal " + std::to_string(signo) + " phase " + std::to_string(phase));
            EXPECT_EQ(interrupt_at(phase, signo), signo);
            EXPECT_EQ(read_file(archive), "OLD ARCHIVE");
            // Once made, the backup is the old archive's second name and may stay.
            if (phase < 2)
                EXPECT_FALSE(path_exists(dir / "arc.bak"));
            else
                EXPECT_EQ(read_file(dir / "arc.bak"), "OLD ARCHIVE");
            EXPECT_EQ(count_entries(tmpdir), 0);
            ::unlink((dir / "arc.bak").c_str());
        }
}

TEST_F(RebuildPhases, InterruptAfterTheNewArchiveIsInPlaceKeepsIt) {
    EXPECT_EQ(interrupt_at(3, SIGINT), SIGINT);
    // Finishing appends the one-byte end mark, so the 11 characters written become 12 bytes.
    EXPECT_EQ(read_file(archive), std::string("NEW ARCHIVE") + '\0');
    EXPECT_EQ(read_file(dir / "arc.bak"), "OLD ARCHIVE");
    EXPECT_EQ(count_entries(tmpdir), 0);
}

TEST_F(RebuildPhases, TemporaryFileIsOwnerOnlyAndFlagsFollowEachStep) {
    // With no mask in force, the 0600 checked below must come from how the file is created.
    const mode_t old_mask = ::umask(0);
    std::FILE* fp = rebuild->build_temporary_file();
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::stat(cleanup_registry().temporary_name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(cleanup_registry().temporary_name).rfind(tmpdir + "/kv", 0), 0u);
    EXPECT_EQ(cleanup_registry().temporary_fp, fp);
    EXPECT_TRUE(cleanup_registry().remove_temporary_at_error);

    const std::int64_t size = rebuild->finish_temporary_file();
    EXPECT_EQ(size, 1);  // the end-of-archive byte alone
    EXPECT_EQ(cleanup_registry().temporary_fp, nullptr);
    ASSERT_EQ(::stat(cleanup_registry().temporary_name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the old archive's bits before it takes the name";
    struct stat old_st, bak_st;
    ASSERT_EQ(::stat(archive.c_str(), &old_st), 0);
    rebuild->build_backup_file();
    ASSERT_EQ(::stat((dir / "arc.bak").c_str(), &bak_st), 0);
    EXPECT_EQ(bak_st.st_ino, old_st.st_ino) << "a hard link, not a copy";
    // A rename would also have kept the inode, so this check is what rules out a moved archive.
    EXPECT_EQ(read_file(archive), "OLD ARCHIVE") << "the archive keeps its name";
    rebuild->put_new_archive_in_place(size);
    EXPECT_FALSE(cleanup_registry().remove_temporary_at_error);
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read_file(archive), std::string(1, '\0'));
    EXPECT_EQ(read_file(dir / "arc.bak"), "OLD ARCHIVE");
}

TEST_F(RebuildPhases, NewArchiveFromNothingGetsTheCreationMask) {
    old.file_gid = -1;
    // The mask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early.
    const mode_t old_mask = ::umask(027);
    rebuild->build_temporary_file();
    rebuild->put_new_archive_in_place(rebuild->finish_temporary_file());
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    // A mask of 027 turns 0666 into 0640: the group loses write and others lose everything.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(RebuildPhases, FatalErrorAfterTheBackupLeavesTheOldArchiveInPlace) {
    rebuild->build_temporary_file();
    rebuild->build_backup_file();  // backup made while the temporary file is still open
    try {
        // Must throw, not return: FAIL on the next line is reached only if it comes back.
        test_run().fatal_error("simulated");
        FAIL();
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 1);
    }
    rebuild.reset();  // the command's end closes the temporary stream
    EXPECT_EQ(cleanup_registry().temporary_fp, nullptr);
    EXPECT_EQ(read_file(archive), "OLD ARCHIVE");
    EXPECT_EQ(read_file(dir / "arc.bak"), "OLD ARCHIVE");
    EXPECT_EQ(count_entries(tmpdir), 0);
}

TEST_F(RebuildPhases, SelfExtractingArchiveGoesToItsStandardNameAndIsKeptAsBackup) {
    const std::string sfx = dir / "arc.exe";
    write_file(sfx, "SFX");
    settings.archive_name = sfx;
    // The wrapper keeps ownership and only lends the stream to the rebuild, closing it when the
    // test ends.
    const File sfx_fp(std::fopen(sfx.c_str(), "rb"));
    start_rebuild(sfx, sfx_fp.get());
    EXPECT_EQ(rebuild->new_archive_name(), dir / "arc.kvz");
    std::FILE* fp = rebuild->build_temporary_file();
    std::fputs("NEW", fp);
    const std::int64_t size = rebuild->finish_temporary_file();
    rebuild->build_backup_file();
    testing::internal::CaptureStdout();
    rebuild->report_archive_name_if_different();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "New archive file is \"" + dir / "arc.kvz" + "\"\n");
    rebuild->put_new_archive_in_place(size);
    // SetUp already left "OLD ARCHIVE" under this name, so reading NEW shows that it was replaced.
    EXPECT_EQ(read_file(dir / "arc.kvz"), std::string("NEW") + '\0');
    EXPECT_EQ(read_file(dir / "arc.bak"), "SFX");
    // Nothing new takes the name arc.exe, so the old file remains under its backup name alone.
    EXPECT_FALSE(path_exists(sfx));
}

TEST_F(RebuildPhases, NoexecOnlyNamesTheBackup) {
    // Set after SetUp built the rebuild, so the test passes only if the rebuild looks at the
    // fixture's own settings when the step runs.
    settings.noexec = true;
    rebuild->build_backup_file();
    EXPECT_STREQ(cleanup_registry().backup_archive_name, (dir / "arc.bak").c_str());
    EXPECT_EQ(read_file(archive), "OLD ARCHIVE");
    EXPECT_FALSE(path_exists(dir / "arc.bak"));
}

// A small file system of its own for the temporary directory; needs the right to mount.
class FullTemporaryDirectory : public RebuildPhases {
protected:
    void SetUp() override {
        RebuildPhases::SetUp();
        // The mount covers the directory that the base SetUp has just created. A skip here
        // bypasses the test body, but TearDown still runs.
        if (::mount("tmpfs", tmpdir.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        mounted = true;
    }
    void TearDown() override {
        // A file system with an open file refuses to unmount, so a test must have its temporary
        // stream closed by now.
        if (mounted) ::umount(tmpdir.c_str());
        RebuildPhases::TearDown();
    }
    bool mounted = false;
};

TEST_F(FullTemporaryDirectory, FailsClearlyAndLeavesTheOldArchive) {
    std::FILE* fp = rebuild->build_temporary_file();
    const std::string block(4096, 'x');
    // The write results are ignored here because a stream remembers its error, and finishing the
    // file is the step that has to report it.
    for (int i = 0; i < 64; ++i) std::fwrite(block.data(), 1, block.size(), fp);  // 256k into 64k
    testing::internal::CaptureStderr();
    try {
        rebuild->finish_temporary_file();
        FAIL() << "a full disk went unnoticed";
    } catch (const RunEnded& e) {
        EXPECT_EQ(e.status, 1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // The name must stay readable in the registry even after the file itself has been removed.
    EXPECT_NE(err.find(cleanup_registry().temporary_name), std::string::npos) << err;
    EXPECT_NE(err.find(std::strerror(ENOSPC)), std::string::npos) << err;
    EXPECT_EQ(read_file(archive), "OLD ARCHIVE");
    // The rebuild is still alive here, so the failure itself must have removed the file, not the
    // rebuild's destruction.
    EXPECT_EQ(count_entries(tmpdir), 0);
}

TEST_F(FullTemporaryDirectory, RenameAcrossFileSystemsCopiesIntoPlace) {
    std::FILE* fp = rebuild->build_temporary_file();
    std::fputs("NEW", fp);
    const std::int64_t size = rebuild->finish_temporary_file();
    rebuild->build_backup_file();
    rebuild->put_new_archive_in_place(size);  // tmpfs -> the test directory: the rename fails, a copy follows
    EXPECT_EQ(read_file(archive), std::string("NEW") + '\0');
    EXPECT_EQ(read_file(dir / "arc.bak"), "OLD ARCHIVE");
    // A rename would have moved the file out by itself; after a copy the source has to be deleted
    // separately.
    EXPECT_EQ(count_entries(tmpdir), 0);
    EXPECT_EQ(count_entries(dir.path()), 3) << "arc.kvz, arc.bak, tmp: the copy's own temporary name is gone";
    // The copy's temporary name has a flag of its own, which must be down once the copy is in
    // place.
    EXPECT_FALSE(cleanup_registry().remove_temporary_copy_at_error);
}

}  // namespace
}  // namespace kiv

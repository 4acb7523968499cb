// Adding with several threads gives the single-threaded run's archive, lines, messages and
// status, byte for byte: files are compressed on workers and written in archive order.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "base/thread_count.h"
#include "support/faults.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;
using Names = std::vector<std::string>;

void set_mtime(const std::string& path, time_t t) {
    struct utimbuf u{t, t};
    ASSERT_EQ(::utime(path.c_str(), &u), 0);
}

// The input tree: many small files, one of several windows, one of exactly a window, a file that
// does not shrink, empty files, a file with a control byte in its name, a second path of one
// stored name (refused), a dangling link.  `large`: also a file that does not shrink and one
// that does, whose compressed bytes both outgrow a job's memory budget.
void make_tree(const std::string& root, bool large) {
    const auto put = [&](const std::string& name, const std::string& data) {
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos) std::system(("mkdir -p '" + root + "/" + name.substr(0, slash) + "'").c_str());
        write_file(root + "/" + name, data);
    };
    for (int i = 0; i < 40; ++i) put("small/s" + std::to_string(i) + ".txt", text_of(50 + 137 * i, i + 1));
    put("windows.txt", text_of(5 * 32768 + 1234, 7));
    put("window.txt", text_of(32768, 3));
    put("random.bin", random_of(70000, 1));
    if (large) {
        put("large-random.bin", random_of(1536 * 1024, 2));
        put("half.bin", random_of(1200 * 1024, 3) + std::string(1024 * 1024, 'z'));
    }
    put("empty1", "");
    put("sub/empty2", "");
    put("ctl\x01name.txt", text_of(3000, 5));
    put("x/same.txt", text_of(9000, 8));
    put("y/SAME.TXT", text_of(9100, 9));
    ASSERT_EQ(::symlink("gone", (root + "/dangling").c_str()), 0);
}

class AddThreads : public ::testing::Test {
protected:
    RunResult kiv(const Names& args, unsigned threads) { return run_kiv_threads(args, dir.path(), threads); }
    TempDir dir;
};

// Archive, standard output, standard error and status of threads 2, 3 and 16 against 1, for
// every method a run can write and every header level, in binary and both text modes.
TEST_F(AddThreads, EveryThreadCountWritesTheSameArchiveAndLines) {
    make_tree(dir / "in", false);
    std::vector<std::string> option_sets;
    for (const char* method : {"", "o5", "o", "z"})
        for (const char* level : {"0", "1", "2"}) option_sets.push_back(std::string(level) + method);
    option_sets.push_back("t");
    option_sets.push_back("e2");
    option_sets.push_back("o5t");
    for (const std::string& options : option_sets) {
        SCOPED_TRACE("a" + options);
        std::remove((dir / "one.kvz").c_str());
        const RunResult one = kiv({"a" + options, "one.kvz", "in"}, 1);
        ASSERT_EQ(one.status, 2) << one.err;  // the refused path and the dangling link
        const std::string expected = read_file(dir / "one.kvz");
        ASSERT_FALSE(expected.empty());
        for (unsigned threads : {2u, 3u, 16u}) {
            SCOPED_TRACE("KIV_THREADS=" + std::to_string(threads));
            std::remove((dir / "many.kvz").c_str());
            const RunResult many = kiv({"a" + options, "many.kvz", "in"}, threads);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
            EXPECT_TRUE(read_file(dir / "many.kvz") == expected);
        }
    }
}

// Members whose compressed bytes go past the budget into a temporary file, one kept and one
// stored after the attempt.
TEST_F(AddThreads, MembersLargerThanTheMemoryBudgetComeOutTheSame) {
    make_tree(dir / "in", true);
    const RunResult one = kiv({"a", "one.kvz", "in"}, 1);
    const RunResult many = kiv({"a", "many.kvz", "in"}, 4);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_TRUE(read_file(dir / "many.kvz") == read_file(dir / "one.kvz"));
    EXPECT_NE(one.out.find("HALF.BIN\t- Frozen("), std::string::npos);
}

// Hundreds of small files that do not shrink, each kept open for its stored copy, under a low
// limit of open files: as on one thread.
TEST_F(AddThreads, ManyFilesStoredAfterTheAttemptStayWithinTheOpenFileLimit) {
    std::system(("mkdir -p '" + dir / "in" + "'").c_str());
    for (int i = 0; i < 300; ++i) write_file(dir / ("in/r" + std::to_string(i)), random_of(500 + i, i));
    RunResult r[2];
    for (int k = 0; k < 2; ++k)
        r[k] = run_shell("ulimit -n 40 && KIV_THREADS=" + std::string(k ? "8" : "1") + " '" KIV_BINARY "' a" +
                             " arc" + std::to_string(k) + ".kvz in >/dev/null",
                         dir.path());
    EXPECT_EQ(r[0].status, 0) << r[0].err;
    EXPECT_EQ(r[1].status, 0) << r[1].err;
    EXPECT_TRUE(read_file(dir / "arc1.kvz") == read_file(dir / "arc0.kvz"));
}

// u (some files newer than their members, some kept, one new), m, a over an old archive and
// the dry run an: the same on one thread and on many.
TEST_F(AddThreads, UpdateMoveReplaceAndDryRunSayAndDoTheSameOnManyThreads) {
    struct Case {
        const char* label;
        Names args;
    };
    const std::vector<Case> cases = {
        {"u", {"u", "arc.kvz"}},
        {"u with names", {"u", "arc.kvz"}},
        {"a over an old archive", {"a", "arc.kvz"}},
        {"m", {"m", "arc.kvz"}},
        {"an", {"an", "arc.kvz"}},
        {"mn", {"mn", "arc.kvz"}},
    };
    Names files;
    for (int i = 0; i < 12; ++i) files.push_back("f" + std::to_string(i));
    files.push_back("g.bin");
    const auto prepare = [&](const std::string& root) {
        std::system(("rm -rf '" + root + "' && mkdir -p '" + root + "'").c_str());
        for (int i = 0; i < 12; ++i) write_file(root + "/f" + std::to_string(i), text_of(20000 + 999 * i, i + 2));
        write_file(root + "/g.bin", random_of(30000, 4));
        // The old archive, byte by byte: a member before the files, one after, and copies of
        // f0, f1, f2 in generic form (f1's is newer than the file: u keeps it).
        std::string old;
        old += fixture_member("a-first", "first member");
        for (int i = 0; i < 3; ++i) {
            FixtureMember m;
            m.name = "F" + std::to_string(i);
            m.data = "old copy";
            m.level = 2;
            m.os_id = 0;
            m.stamp = i == 1 ? 2000000000u : 1000000000u;
            old += build_member(m);
        }
        old += fixture_member("zz-last", "last member") + std::string(1, '\0');
        write_file(root + "/arc.kvz", old);
        set_mtime(root + "/arc.kvz", 1500000000);
        // f0 to f5 newer than the archive (compressed ahead), f6 to f11 older (by the merge).
        for (int i = 0; i < 12; ++i) set_mtime(root + "/f" + std::to_string(i), i < 6 ? 1600000000 : 1400000000);
        set_mtime(root + "/g.bin", 1600000000);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RunResult results[2];
        std::string archives[2], listings[2];
        const unsigned threads[2] = {1, 7};
        for (int k = 0; k < 2; ++k) {
            const std::string root = dir / ("run" + std::to_string(k));
            prepare(root);
            RunOptions o = in_dir(root, true);
            o.env = {"KIV_THREADS=" + std::to_string(threads[k])};
            Names args = c.args;
            if (std::string(c.label) != "u") args.insert(args.end(), files.begin(), files.end());
            results[k] = run_kiv(args, o);
            archives[k] = read_file(root + "/arc.kvz");
            listings[k] = run_shell("ls 2>&1 | tr '\\n' ' ' >&2", root).err;
        }
        EXPECT_EQ(results[1].status, results[0].status) << results[0].err;
        EXPECT_EQ(results[1].out, results[0].out);
        EXPECT_EQ(results[1].err, results[0].err);
        EXPECT_TRUE(archives[1] == archives[0]);
        EXPECT_EQ(listings[1], listings[0]);
    }
}

// On a terminal the bar grows mark by mark and control bytes of names are shown in caret form:
// the characters shown are the same.
TEST_F(AddThreads, ATerminalSeesTheSameLines) {
    make_tree(dir / "in", false);
    std::string shown[2];
    for (int k = 0; k < 2; ++k) {
        const std::string name = k == 0 ? "one.kvz" : "many.kvz";
        shown[k] = run_shell("KIV_THREADS=" + std::string(k == 0 ? "1" : "5") + " script -qec \"'" KIV_BINARY
                                 "' a " + name + " in\" /dev/null >&2",
                             dir.path())
                       .err;
    }
    if (shown[0].empty()) GTEST_SKIP() << "no script(1) to give kiv a terminal";
    EXPECT_EQ(shown[1], shown[0]);
    EXPECT_TRUE(read_file(dir / "many.kvz") == read_file(dir / "one.kvz"));
}

// An interrupt at any write of a parallel add (all of them the writer's) or at the opening of
// a file (a worker's: passed on to the process) ends the run by the signal, with the old
// archive as it was and no temporary file, as on one thread.
TEST_F(AddThreads, AnInterruptAnywhereLeavesTheOldArchiveAndNoTemporaryFile) {
    if (!have_strace() || std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string old = fixture_member("old", "the member that was there") + std::string(1, '\0');
    std::system(("mkdir -p '" + dir / "in" + "'").c_str());
    for (int i = 0; i < 6; ++i) write_file(dir / ("in/f" + std::to_string(i)), text_of(40000 + 3000 * i, i + 1));
    const std::string prepare = "cp '" + dir / "saved" + "' arc.kvz";
    write_file(dir / "saved", old);
    run_shell(prepare + " && '" KIV_BINARY "' aq arc.kvz in", dir.path());
    const std::string added = read_file(dir / "arc.kvz");
    for (const char* call : {"write", "openat"}) {
        for (const unsigned threads : {1u, 4u}) {
            const int calls = syscall_counts(dir.path(), prepare, "a arc.kvz in")[call];
            ASSERT_GT(calls, 0);
            int interrupted = 0;
            for (int n = 1; n <= calls; ++n) {
                SCOPED_TRACE(std::string(call) + " " + std::to_string(n) + " of " + std::to_string(calls) +
                             ", KIV_THREADS=" + std::to_string(threads));
                write_file(dir / "arc.kvz", old);
                std::remove((dir / "arc.bak").c_str());
                const RunResult r = run_shell(
                    traced(std::string(call) + ":signal=SIGINT:when=" + std::to_string(n), "a arc.kvz in", threads),
                    dir.path());
                if (injection_missed_kiv(r)) continue;
                const std::string now = read_file(dir / "arc.kvz");
                EXPECT_TRUE(now == old || now == added) << "a partial archive";
                if (r.status == 128 + SIGINT) {
                    ++interrupted;
                } else {
                    EXPECT_EQ(r.status, 0) << r.err;
                }

                const int backup = ::access((dir / "arc.bak").c_str(), F_OK) == 0 ? 1 : 0;
                EXPECT_EQ(count_entries(dir.path()) - backup, 3) << "only in, saved and arc.kvz";
            }
            EXPECT_GT(interrupted, 0);
        }
    }
}

// A read error in one of several files compressed ahead: the single-threaded message and status,
// raised when the writer reaches that file, and nothing changed.
TEST_F(AddThreads, AReadErrorInAFileCompressedAheadEndsTheRunAsOnOneThread) {
    if (!have_strace() || std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string old = fixture_member("old", "the member that was there") + std::string(1, '\0');
    write_file(dir / "a-before", text_of(50000, 2));
    write_file(dir / "victim", text_of(150000, 3));
    write_file(dir / "z-after", text_of(50000, 4));
    for (const unsigned threads : {1u, 2u, 4u}) {
        for (int n = 1; n <= 6; ++n) {
            SCOPED_TRACE(std::string("KIV_THREADS=") + std::to_string(threads) + ", read " + std::to_string(n));
            write_file(dir / "arc.kvz", old);
            const RunResult r = run_shell(under_ptrace(threads) + "exec strace -f -o /dev/null -P '" + dir / "victim" +
                                              "' -e trace=read -e inject=read:error=EIO:when=" + std::to_string(n) +
                                              " '" KIV_BINARY "' aq arc.kvz a-before victim z-after",
                                          dir.path());
            if (injection_missed_kiv(r)) continue;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Kiv: Fatal error: victim: Input/output error\n");
            EXPECT_TRUE(read_file(dir / "arc.kvz") == old);
            EXPECT_EQ(count_entries(dir.path()), 4);
        }
    }
}

// The spill file, where a worker keeps a member's compressed bytes beyond its memory budget:
// a failure to write or read it is told under the spill directory's name (not the temporary
// archive's), with the old archive as it was and no temporary file left.
TEST_F(AddThreads, ASpillFileThatFailsIsNamedByItsDirectory) {
    if (!have_strace() || std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string old = fixture_member("old", "the member that was there") + std::string(1, '\0');
    write_file(dir / "a.txt", text_of(20000, 2));
    write_file(dir / "b.bin", random_of(700000, 5));  // its attempt outgrows the budget
    write_file(dir / "c.txt", text_of(20000, 4));
    struct Case {
        const char* call;
        const char* inject;
        const char* reason;
    };
    // Only the spill file is written and read at an offset (pwrite64, pread64).
    for (const Case& c : {Case{"pwrite64", "error=ENOSPC:when=1", "No space left on device"},
                          Case{"pwrite64", "error=ENOSPC:when=3", "No space left on device"},
                          Case{"pread64", "error=EIO:when=1", "Input/output error"}}) {
        for (const unsigned threads : {2u, 4u}) {
            SCOPED_TRACE(std::string(c.call) + ":" + c.inject + ", KIV_THREADS=" + std::to_string(threads));
            write_file(dir / "arc.kvz", old);
            const RunResult r = run_shell(under_ptrace(threads) + "exec strace -f -o /dev/null -e trace=" + c.call + " -e inject=" + c.call + ":" +
                                              c.inject +
                                              " '" KIV_BINARY "' aq arc.kvz a.txt b.bin c.txt",
                                          dir.path());
            if (injection_missed_kiv(r)) continue;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("Kiv: Fatal error: ") + P_tmpdir + ": " + c.reason + "\n");
            EXPECT_TRUE(read_file(dir / "arc.kvz") == old);
            EXPECT_EQ(count_entries(dir.path()), 4);
        }
    }
}

// Threads, memory and descriptors that cannot be had: at 16 threads under a low limit of
// address space (threads fail to start, encoders and records find no memory) or of open files
// (workers find no descriptor), a and aU give the one-thread run's archive, lines and status
// under the same limit, and leave no temporary file.
TEST_F(AddThreads, LimitsThatStopThreadsOrDescriptorsChangeNothing) {
    make_tree(dir / "in", true);
    TempDir logs;
    keep_descriptors_from_children();
    struct Command {
        const char* name;
        int status;  // a: the refused path and the dangling link; aU stores both
    };
    const std::string few_files = "ulimit -n " + std::to_string(8 + SANITIZER_DESCRIPTORS);
    for (const std::string& limit : {std::string("ulimit -v 65536"), few_files}) {
        for (const Command& command : {Command{"a", 2}, Command{"aU", 0}}) {
            SCOPED_TRACE(limit + ", " + command.name);
            const OneAndMany pair = run_one_and_many(limit, command.name, "in", dir.path(), logs);
            const RunResult* r = pair.run;
            const std::string* out = pair.out;
            // A sanitizer's build reserves far more address space than any such limit.
            if (limit.find("-v") != std::string::npos && r[0].status != command.status)
                continue;  // nothing to compare with
            EXPECT_EQ(r[0].status, command.status) << r[0].err;
            EXPECT_EQ(r[1].status, r[0].status);
            EXPECT_EQ(r[1].err, r[0].err);
            EXPECT_EQ(out[1], out[0]);
            EXPECT_TRUE(read_file(dir / "many.kvz") == read_file(dir / "one.kvz"));
            EXPECT_EQ(count_entries(dir.path()), 3) << "only in, one.kvz and many.kvz";
        }
    }
}

TEST(ThreadCount, TakenFromTheEnvironmentElseTheProcessors) {
    const unsigned cores = available_processors();
    EXPECT_GE(cores, 1u);
    struct Case {
        const char* value;
        unsigned expected;
    };
    for (const Case& c : {Case{"1", 1}, Case{"3", 3}, Case{"0", cores}, Case{"-2", cores}, Case{"four", cores},
                          Case{"2x", cores}, Case{"", cores}, Case{"100000", 256}}) {
        SCOPED_TRACE(c.value);
        ::setenv("KIV_THREADS", c.value, 1);
        EXPECT_EQ(run_thread_count(), c.expected);
    }
    ::unsetenv("KIV_THREADS");
    EXPECT_EQ(run_thread_count(), cores);
}

}  // namespace
}  // namespace kiv

// Many small files on many threads: they go to the workers in batches, each small member built
// whole by its worker and written right after its line.  Whatever the thread count, the archive,
// the lines (to a pipe, to a file, and sharing one file with the messages) and the status are
// those of one thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "support/bytes.h"
#include "support/process.h"

namespace kiv {
namespace {

using namespace test;

// Hundreds of small files, many batches whatever the thread count: text that compresses, random
// bytes that are stored after the attempt, empty files; among them a member too large to be
// built whole but within a batch, one larger than a batch, and one whose warning falls between
// two lines.
void make_files(const std::string& root) {
    ::mkdir(root.c_str(), 0755);
    for (int i = 0; i < 600; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%03d", i);
        const std::size_t size = 100 + static_cast<std::size_t>(i * 37 % 3000);
        write_file(root + name, i % 50 == 7 ? std::string() : i % 9 == 4 ? random_of(size, i) : text_of(size, i));
    }
    write_file(root + "/f300-mid.txt", text_of(100000, 3));
    write_file(root + "/f450-big.bin", random_of(200000, 4) + text_of(300000, 5));
    // 1975: a warning of its own, between its line and the line before.
    struct utimbuf old_time{157766400, 157766400};
    ASSERT_EQ(::utime((root + "/f200").c_str(), &old_time), 0);
}

struct Outcome {
    int status = -1;
    std::string archive, out, err, both;  // both: standard output and error into one file
};

Outcome add(const TempDir& dir, const std::string& args, unsigned threads, const std::string& old_archive) {
    Outcome o;
    const std::string env = "KIV_THREADS=" + std::to_string(threads) + " '" KIV_BINARY "' " + args;
    const auto reset = [&] {
        std::remove((dir / "arc.kvz").c_str());
        std::remove((dir / "arc.bak").c_str());
        if (!old_archive.empty()) write_file(dir / "arc.kvz", old_archive);
    };
    reset();
    // Standard output a pipe, standard error apart.
    const RunResult piped = run_shell("{ " + env + "; echo $? >'" + dir / "status" + "'; } | cat >'" + dir / "out.log" + "'",
                                      dir.path());
    o.status = std::stoi(read_file(dir / "status"));
    o.out = read_file(dir / "out.log");
    o.err = piped.err;
    o.archive = read_file(dir / "arc.kvz");
    reset();
    run_shell(env + " >'" + dir / "both.log" + "' 2>&1", dir.path());
    o.both = read_file(dir / "both.log");
    EXPECT_TRUE(read_file(dir / "arc.kvz") == o.archive) << "the archive differs when the lines go to a file";
    return o;
}

TEST(AddManyFiles, EveryThreadCountWritesWhatOneThreadWrites) {
    TempDir dir;
    make_files(dir / "in");
    // An old archive whose members are kept between the new ones (every third name, followed by
    // "-kept") or replaced (every seventh).
    std::string old;
    {
        ::mkdir((dir / "prev").c_str(), 0755);
        for (int i = 0; i < 600; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "prev/f%03d%s", i, i % 3 == 0 ? "-kept" : "");
            if (i % 3 == 0 || i % 7 == 0) write_file(dir / name, text_of(200 + i, i + 2));
        }
        ASSERT_EQ(run_shell("KIV_THREADS=1 '" KIV_BINARY "' aq old.kvz prev", dir.path()).status, 0);
        old = read_file(dir / "old.kvz");
    }
    struct Scene {
        const char* label;
        const char* args;
        const std::string* old;
    };
    const std::string none;
    for (const Scene& s : {Scene{"new archive", "a arc.kvz in", &none}, Scene{"over an old archive", "a arc.kvz in", &old},
                           Scene{"level 0, text mode", "a0t arc.kvz in", &none}, Scene{"method 6", "ao6 arc.kvz in", &old}}) {
        SCOPED_TRACE(s.label);
        const Outcome one = add(dir, s.args, 1, *s.old);
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_FALSE(one.archive.empty());
        // The warning stands between the lines of the members before and after it.
        const std::size_t at = one.both.find("Kiv: Warning: Time 1975");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(one.both.compare(at - 3, 3, "%)\n"), 0);
        EXPECT_EQ(one.both.compare(at + one.err.size(), 9, "\rIN/F200\t"), 0);
        EXPECT_TRUE(one.both == one.out.substr(0, at) + one.err + one.out.substr(at));
        for (unsigned threads : {2u, 3u, 16u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Outcome many = add(dir, s.args, threads, *s.old);
            EXPECT_EQ(many.status, one.status);
            EXPECT_TRUE(many.archive == one.archive);
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
            EXPECT_EQ(many.both, one.both);
        }
    }
}

// A file that seems empty at its first read (strace: the read returns 0) is stored after the
// attempt, read again whole, by whichever thread reads it.  (A later read cut short is another
// matter: a worker's stream reads the file in other pieces than the writer's.)
TEST(AddManyFiles, AFileCutShortAtItsFirstReadIsStoredWholeOnEveryThreadCount) {
    if (run_shell("strace -f -o /dev/null true >/dev/null 2>&1", "/").status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    ::mkdir((dir / "in").c_str(), 0755);
    for (int i = 0; i < 200; ++i) write_file(dir / ("in/f" + std::to_string(i)), text_of(500 + 10 * i, i));
    const std::string victim = dir / "in/f150";
    const std::string data = text_of(3000, 7);  // small enough to be built whole by its worker
    write_file(victim, data);
    RunResult first;
    std::string first_archive;
    for (unsigned threads : {1u, 2u, 16u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::remove((dir / "arc.kvz").c_str());
        RunResult r =
            run_shell("ASAN_OPTIONS=detect_leaks=0 KIV_THREADS=" + std::to_string(threads) + " strace -f -o /dev/null -P '" +
                          victim + "' -e trace=read -e inject=read:retval=0:when=1 '" KIV_BINARY "' a arc.kvz in >out.log",
                      dir.path());
        r.out = read_file(dir / "out.log");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("IN/F150\t- Frozen(100%)\n"), std::string::npos);
        EXPECT_EQ(run_shell("'" KIV_BINARY "' pq arc.kvz f150 >member", dir.path()).status, 0);
        EXPECT_TRUE(read_file(dir / "member") == data);
        const std::string archive = read_file(dir / "arc.kvz");
        if (threads == 1) {
            first = r;
            first_archive = archive;
        } else {
            EXPECT_TRUE(archive == first_archive);
            EXPECT_EQ(r.out, first.out);
        }
    }
}

// A write that fails (the file size limit met at many points of the archive, in both forms,
// with directories among the files) ends the run after the same line, with the same message and
// status, on every thread count.
TEST(AddManyFiles, AFailedWriteStopsAfterTheSameLineOnEveryThreadCount) {
    TempDir dir;
    make_files(dir / "in");
    ::mkdir((dir / "in/sub").c_str(), 0755);
    for (int i = 0; i < 40; ++i) write_file(dir / ("in/sub/g" + std::to_string(i)), text_of(200 + 90 * i, i));
    for (const char* form : {"a", "aU"}) {
        for (int blocks : {9, 64, 150, 203, 333}) {
            std::string first;
            for (unsigned threads : {1u, 3u, 16u}) {
                SCOPED_TRACE(std::string(form) + " limit " + std::to_string(blocks) + " threads " + std::to_string(threads));
                std::remove((dir / "arc.kvz").c_str());
                const RunResult r = run_shell("ulimit -f " + std::to_string(blocks) + "; KIV_THREADS=" + std::to_string(threads) +
                                                  " '" KIV_BINARY "' " + form + " arc.kvz in >both.log 2>&1; echo \"status $?\" >>both.log",
                                              dir.path());
                std::string both = read_file(dir / "both.log");
                // The temporary file's name is drawn afresh by every run.
                for (std::size_t at = both.find(": kv"); at != std::string::npos; at = both.find(": kv", at + 1))
                    both.replace(at + 4, 6, "XXXXXX");
                EXPECT_NE(both.find("File too large"), std::string::npos) << both.substr(both.size() - 200);
                if (threads == 1)
                    first = both;
                else
                    EXPECT_EQ(both, first);
            }
        }
    }
}

}  // namespace
}  // namespace kiv

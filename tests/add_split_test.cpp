// A large file compressed on several threads: the archive, the progress lines and the status
// are those of one thread, for both block-coding methods and every header level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/process.h"

namespace kiv {
namespace {

using namespace test;
using Names = std::vector<std::string>;

std::string mixed_of(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    const char* words[] = {"kiv ", "archive ", "member\n", "window, ", "slide; ", "block ", "code\t"};
    std::string s;
    while (s.size() < n) {
        const unsigned r = gen() % 10;
        if (r < 6) {
            s += words[gen() % 7];
        } else if (r == 6) {
            s.append(20 + gen() % 3000, static_cast<char>(gen()));
        } else if (r == 7) {
            for (unsigned k = gen() % 200; k > 0; --k) s += static_cast<char>(gen());
        } else if (s.size() > 70000) {
            s += s.substr(s.size() - 1 - gen() % 65536, 3 + gen() % 300);
        }
    }
    s.resize(n);
    return s;
}

struct Input {
    const char* label;
    std::string data;
};

std::vector<Input> inputs() {
    std::mt19937 gen(3);
    std::string random(2200 * 1024, '\0');
    for (char& c : random) c = static_cast<char>(gen());
    std::string pattern;
    while (pattern.size() < 2300 * 1024) pattern += "abcab";
    std::string text;
    for (int i = 0; text.size() < 2600 * 1024; ++i)
        text += "line " + std::to_string((i * 7919) % 1013) + " of some text with words\n";
    return {
        {"mixed, many windows", mixed_of(3 * 1024 * 1024 + 777, 1)},
        {"zeros", std::string(2500 * 1024, '\0')},        // matches across every boundary
        {"a short pattern", pattern},                    // never in step again: parsed twice
        {"random", random},                              // stored
        {"text", text},                                  // too_flag raised at every slide
    };
}

class AddSplit : public ::testing::Test {
protected:
    RunResult kiv(const Names& args, unsigned threads) { return run_kiv_threads(args, dir.path(), threads); }
    // The command (archive name at args[1]) gives one archive and one set of lines with 1, 2, 3
    // and 16 threads.
    void expect_thread_counts_alike(Names args) {
        args[1] = "one.kvz";
        std::remove((dir / "one.kvz").c_str());
        const RunResult one = kiv(args, 1);
        ASSERT_EQ(one.status, 0) << one.err;
        const std::string expected = read_file(dir / "one.kvz");
        for (unsigned threads : {2u, 3u, 16u}) {
            SCOPED_TRACE("KIV_THREADS=" + std::to_string(threads));
            args[1] = "many.kvz";
            std::remove((dir / "many.kvz").c_str());
            const RunResult many = kiv(args, threads);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
            EXPECT_TRUE(read_file(dir / "many.kvz") == expected);
        }
    }
    TempDir dir;
};

TEST_F(AddSplit, EveryThreadCountWritesTheOneThreadArchiveAndLines) {
    write_file(dir / "small.txt", mixed_of(5000, 9));
    for (const Input& in : inputs()) {
        SCOPED_TRACE(in.label);
        write_file(dir / "big.bin", in.data);
        for (const char* options : {"", "o5", "0", "o52"}) {
            SCOPED_TRACE(std::string("a") + options);
            // Alone, and beside a small file that another worker compresses meanwhile.
            for (const Names& files : {Names{"big.bin"}, Names{"big.bin", "small.txt"}}) {
                Names args = {std::string("a") + options, "one.kvz"};
                args.insert(args.end(), files.begin(), files.end());
                expect_thread_counts_alike(args);
            }
        }
    }
}

// Large files split at once share the segments in flight (each holds two at least, however
// many the others hold): a file that never resynchronises beside ones that do.
TEST_F(AddSplit, FilesSplitAtOnceKeepTheOneThreadBytes) {
    const std::vector<Input> in = inputs();
    write_file(dir / "big1.bin", in[0].data);
    write_file(dir / "big2.bin", in[2].data);
    write_file(dir / "big3.bin", in[4].data);
    for (const char* command : {"a", "ao5"}) {
        SCOPED_TRACE(command);
        expect_thread_counts_alike({command, "one.kvz", "big1.bin", "big2.bin", "big3.bin"});
    }
}

// An interrupt while a large file is compressed on many threads leaves the old archive as it
// was and no temporary file.  The reads of the file are slowed down (strace) so that the
// interrupt lands while its segments are in flight however fast the machine (the workers read
// their slices by positioned reads, a few to a thread).
TEST_F(AddSplit, AnInterruptLeavesTheOldArchiveAndNoTemporaryFile) {
    if (!have_strace() || std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    write_file(dir / "big.bin", mixed_of(12 * 1024 * 1024, 4));
    write_file(dir / "small.txt", "small");
    ASSERT_EQ(kiv({"a", "arc.kvz", "small.txt"}, 1).status, 0);
    const std::string old = read_file(dir / "arc.kvz");
    const RunResult r = run_shell(under_ptrace(8) +
                                      "strace -f -o /dev/null -P big.bin -e trace=read,pread64 "
                                      "-e inject=read:delay_exit=100000 -e inject=pread64:delay_exit=400000 '" KIV_BINARY
                                      "' a arc.kvz big.bin "
                                      ">/dev/null & s=$!; sleep 0.5; kill -INT $(pgrep -P $s); wait $s; echo $? >&2",
                                  dir.path());
    EXPECT_NE(r.err.find("130"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(dir / "arc.kvz") == old);
    EXPECT_EQ(run_shell("ls | grep -v -e '^big.bin$' -e '^small.txt$' -e '^arc.kvz$' >&2", dir.path()).err, "");
}

// A read of the large file that fails, wherever the split meets it (the workers' positioned
// reads, the ordinary reads after): the one-thread message and status, the old archive as it
// was, no temporary file.
TEST_F(AddSplit, AReadErrorOfTheSplitFileIsReportedAsOnOneThread) {
    if (!have_strace() || std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    write_file(dir / "big.bin", inputs()[0].data);
    write_file(dir / "small.txt", "small");
    ASSERT_EQ(kiv({"a", "arc.kvz", "small.txt"}, 1).status, 0);
    const std::string old = read_file(dir / "arc.kvz");
    TempDir logs;
    const std::string trace = logs / "trace";
    for (const unsigned threads : {1u, 2u, 4u}) {
        for (int n : {1, 2, 3, 5}) {
            SCOPED_TRACE(std::string("KIV_THREADS=") + std::to_string(threads) + ", read " + std::to_string(n));
            write_file(dir / "arc.kvz", old);  // as it was, after a run that met no fault
            std::remove((dir / "arc.bak").c_str());
            const RunResult r = run_shell(under_ptrace(threads) + "exec strace -f -o '" + trace +
                                              "' -P big.bin -e trace=read,pread64 "
                                              "-e inject=read,pread64:error=EIO:when=" + std::to_string(n) +
                                              " '" KIV_BINARY "' aq arc.kvz big.bin",
                                          dir.path());
            if (injection_missed_kiv(r)) continue;
            // The count is each thread's: a worker that reads fewer slices than n meets none.
            if (read_file(trace).find("(INJECTED)") == std::string::npos) continue;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.substr(r.err.find("Kiv")), "Kiv: Fatal error: big.bin: Input/output error\n");
            EXPECT_TRUE(read_file(dir / "arc.kvz") == old);
            EXPECT_EQ(run_shell("ls | grep -v -e '^big.bin$' -e '^small.txt$' -e '^arc.kvz$' >&2", dir.path()).err, "");
        }
    }
}

// Threads, memory and descriptors that cannot be had while a large file is split: the
// one-thread archive, lines and status under the same limit, no temporary file.
TEST_F(AddSplit, LimitsThatStopThreadsOrDescriptorsChangeNothing) {
    write_file(dir / "big.bin", inputs()[0].data);
    write_file(dir / "small.txt", mixed_of(5000, 9));
    TempDir logs;
    keep_descriptors_from_children();
    const std::string few_files = "ulimit -n " + std::to_string(8 + SANITIZER_DESCRIPTORS);
    for (const std::string& limit : {std::string("ulimit -v 65536"), few_files}) {
        SCOPED_TRACE(limit);
        const OneAndMany pair = run_one_and_many(limit, "a", "big.bin small.txt", dir.path(), logs);
        const RunResult* r = pair.run;
        const std::string* out = pair.out;
        // A sanitizer's build reserves far more address space than any such limit.
        if (limit.find("-v") != std::string::npos && r[0].status != 0)
            continue;  // nothing to compare with
        EXPECT_EQ(r[0].status, 0) << r[0].err;
        EXPECT_EQ(r[1].status, 0) << r[1].err;
        EXPECT_EQ(r[1].err, r[0].err);
        EXPECT_EQ(out[1], out[0]);
        EXPECT_TRUE(read_file(dir / "many.kvz") == read_file(dir / "one.kvz"));
        EXPECT_EQ(run_shell("ls | grep -v -e '^big.bin$' -e '^small.txt$' -e '^one.kvz$' -e '^many.kvz$' >&2",
                            dir.path()).err,
                  "");
    }
}

}  // namespace
}  // namespace kiv

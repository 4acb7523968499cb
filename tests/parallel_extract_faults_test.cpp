// Failures in a test or an extraction large enough to run on several threads end as they end on
// one thread: a read error of the archive in whichever thread meets it, threads that cannot be
// started, few descriptors, little memory, a file size limit.  Every path keeps its old file or
// holds the member whole, no temporary file is left, nothing after the failed member is written,
// and the messages and the status are those of one thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/methods.h"
#include "support/block_streams.h"
#include "support/extract_fixture.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/sanitizers.h"

namespace kiv::test {
namespace {

struct Member {
    std::string path;
    std::string data;
};

// About 3.5 MB of archive: compressed members of 600 KB first (each beyond a file size limit of
// 300 KB), then stored ones, then the first once more; all in p/.
struct Fixture {
    std::string arc;
    std::vector<Member> members;
};

Fixture make_fixture() {
    Fixture f;
    std::string first;
    for (int i = 0; i < 8; ++i) {
        std::string text;
        for (std::uint32_t x = 77u + static_cast<std::uint32_t>(i); text.size() < 600000;) {
            x = x * 1103515245u + 12345u;
            text += "entry " + std::to_string(x >> 8) + " of " + std::to_string(i) + "\n";
        }
        FixtureMember m;
        m.level = 2;
        m.os_id = 'U';
        m.tag = "-kv5-";
        m.name = "p/c" + std::to_string(i);
        m.data = encode_fixed(text, dicbit_of(KV5));
        m.original = static_cast<std::uint32_t>(text.size());
        m.stamp = STAMP;
        m.crc = slow_crc16(text);
        m.extended = ext_record(0x50, Bytes().u16(0x81A4).data());
        const std::string built = build_member(m);
        f.arc += built;
        f.members.push_back({m.name, text});
        if (i == 0) first = built;
    }
    for (int i = 0; i < 4; ++i) {
        std::string bytes;
        for (std::uint32_t x = 991u + static_cast<std::uint32_t>(i); bytes.size() < 250000;) {
            x = x * 1103515245u + 12345u;
            bytes += static_cast<char>(x >> 24);
        }
        const std::string name = "p/s" + std::to_string(i);
        f.arc += build(UnixMember{.name = name, .data = bytes});
        f.members.push_back({name, bytes});
    }
    // The first member once more, at the end: its place is that of a member in flight, so the
    // reading thread decodes it itself, after all before it.
    f.arc += first;
    f.members.push_back(f.members.front());
    f.arc += '\0';
    return f;
}

class ParallelExtractFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture = new Fixture(make_fixture()); }
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
    }
    void SetUp() override {
        ::umask(022);
        write_file(dir / "arc.kvz", fixture->arc);
    }

    // Shell words that make out/ afresh, with an old file at every member's path when asked.
    std::string fresh_out(bool old_files) const {
        std::string s = "rm -rf out && mkdir -p out/p";
        if (old_files)
            for (const auto& m : fixture->members) s += " && printf old > out/" + m.path;
        return s + " && cd out";
    }

    // Each path in archive order: 'n' the member whole, 'o' the old file, '-' nothing,
    // '?' anything else; then "+kv" for each temporary file left.
    std::string outcome() const {
        std::string s;
        // The last member's bytes are the first one's, at its path: one path, one state.
        for (std::size_t i = 0; i + 1 < fixture->members.size(); ++i) {
            const Member& m = fixture->members[i];
            const std::string p = dir / ("out/" + m.path);
            if (!exists(p)) {
                s += '-';
                continue;
            }
            const std::string now = read_file(p);
            s += now == m.data ? 'n' : now == "old" ? 'o' : '?';
        }
        for (const std::string sub : {"out", "out/p"}) {
            if (DIR* d = ::opendir((dir / sub).c_str())) {
                while (const dirent* e = ::readdir(d))
                    if (std::string(e->d_name).rfind("kv", 0) == 0) s += "+kv";
                ::closedir(d);
            }
        }
        return s;
    }

    // How many calls of one kind an extraction over old files makes, all threads together.
    int calls_made(const std::string& call, int threads) const {
        run_shell(fresh_out(true) + " && " + under_ptrace(static_cast<unsigned>(threads)) +
                      "exec strace -f -o ../calls -e trace=" + call + " " KIV_BINARY " xfq ../arc.kvz",
                  dir.path());
        std::istringstream in(read_file(dir / "calls"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find(" " + call + "(") != std::string::npos) ++n;
        return n;
    }

    static Fixture* fixture;
    TempDir dir;
};

Fixture* ParallelExtractFaults::fixture = nullptr;

TEST_F(ParallelExtractFaults, ArchiveReadErrorsInAnyThreadEndTheRunAsOnOneThread) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    // A compressed member and a stored one say it in their own words, on one thread as on many.
    const std::string compressed = "Kiv: Fatal error: ../arc.kvz: Input/output error\n";
    const std::string stored = "Kiv: Fatal error: ../arc.kvz: file read error: Input/output error\n";
    // Workers read with pread64, each thread counting its own calls; the reading thread reads
    // the headers, and decodes with read what it decodes itself (the last member here), its
    // calls spread over the run's calls of that kind.
    for (const std::string call : {"pread64", "read"}) {
        int failed = 0;
        for (const int threads : {4, 16}) {
            std::vector<int> sample = {2, 3, 5, 9, 17, 33, 65, 129};
            if (call == "read") {
                const int made = calls_made(call, threads);
                ASSERT_GT(made, 8);
                sample.clear();
                for (int k = 1; k <= 8; ++k) sample.push_back(made * k / 8);
            }
            for (const int when : sample) {
                const std::string inject = call + ":error=EIO:when=" + std::to_string(when);
                const std::string context = inject + " KIV_THREADS=" + std::to_string(threads);
                const std::string kiv = under_ptrace(static_cast<unsigned>(threads)) +
                                        "exec strace -f -o /dev/null -e inject=" + inject + " " KIV_BINARY;
                const RunResult x = run_shell(fresh_out(true) + " && " + kiv + " xfq ../arc.kvz", dir.path());
                if (injection_missed_kiv(x)) continue;
                const std::string left = outcome();
                EXPECT_TRUE(whole_then_untouched(left)) << context << ": " << left << "\n" << x.err;
                if (x.status == 0) {
                    EXPECT_EQ(x.err, "") << context;
                    // A failed header read is not yet told from the archive's end on the reading
                    // thread (the run stops there); a failed read of data always ends the run.
                    if (call == "pread64") {
                        EXPECT_EQ(left.find_first_not_of('n'), std::string::npos) << context;
                    }
                } else {
                    ++failed;
                    EXPECT_EQ(x.status, 1) << context << ": " << x.err;
                    EXPECT_TRUE(x.err == compressed || x.err == stored) << context << ": " << x.err;
                }
                if (call != "pread64") continue;
                const RunResult t = run_shell("cd out && " + kiv + " tq ../arc.kvz > /dev/null", dir.path());
                if (injection_missed_kiv(t)) continue;
                if (t.status == 0) {
                    EXPECT_EQ(t.err, "") << "t " << context;
                } else {
                    EXPECT_EQ(t.status, 1) << "t " << context << ": " << t.err;
                    EXPECT_TRUE(t.err == compressed || t.err == stored) << "t " << context << ": " << t.err;
                }
            }
        }
        EXPECT_GT(failed, 0) << call << ": no injection ended a run";
    }
}

// Threads that cannot be started, few descriptors (some taken before kiv starts), little
// memory, a file size limit that a worker's file meets first: t and x on 4 and 16 threads show
// and leave what one thread does under the same limit.
TEST_F(ParallelExtractFaults, UnderLimitsEveryThreadCountDoesWhatOneThreadDoes) {
    struct Case {
        std::string limit;    // shell words before kiv's environment
        std::string wrapper;  // between the environment and kiv
        int x_status;         // of x on one thread
        std::string x_err;
    };
    std::vector<Case> cases = {{"ulimit -f 300;", "", 1, "Kiv: Fatal error: p/c0: File too large\n"}};
    // The sanitizers need descriptors of their own (a pipe to probe memory), and their shadow
    // memory does not fit under a limit of address space.
    if (!instrumented) {
        // Two of the eight held (and what the test's runner may leave open below them closed):
        // the archive, one file in flight and its directory are all that fit.
        cases.push_back({"exec 3>&- 4>&- 5>&- 6</dev/null 7</dev/null; ulimit -n 8;", "", 0, ""});
        cases.push_back({"ulimit -v 65536;", "", 0, ""});
    }
    if (have_strace())
        for (const char* when : {"1+", "3+"})
            cases.push_back({std::string(UNDER_PTRACE),
                             std::string("strace -f -o /dev/null -e inject=clone3:error=EAGAIN:when=") + when, 0, ""});
    for (const Case& c : cases) {
        for (const std::string command : {"xq", "t"}) {
            RunResult one;
            std::string one_out, one_left;
            for (const int threads : {1, 4, 16}) {
                const std::string context = c.limit + " " + c.wrapper + " " + command + " " + std::to_string(threads);
                // Standard output is redirected before the limits: the shell needs a descriptor
                // of its own for a redirection that it undoes.
                const std::string kiv = " KIV_THREADS=" + std::to_string(threads) + " exec " + c.wrapper + " " KIV_BINARY;
                const RunResult r = run_shell(
                    fresh_out(false) + " && exec > ../stdout && " + c.limit + kiv + " " + command + " ../arc.kvz", dir.path());
                const std::string out = read_file(dir / "stdout");
                const std::string left = outcome();
                if (threads == 1) {
                    one = r;
                    one_out = out;
                    one_left = left;
                    if (command == "t") {
                        EXPECT_EQ(r.status, 0) << context << ": " << r.err;
                    } else {
                        EXPECT_EQ(r.status, c.x_status) << context << ": " << r.err;
                        EXPECT_EQ(r.err, c.x_err) << context;
                        EXPECT_EQ(left, std::string(fixture->members.size() - 1, c.x_status == 0 ? 'n' : '-')) << context;
                    }
                    continue;
                }
                EXPECT_EQ(r.status, one.status) << context << ": " << r.err;
                EXPECT_EQ(r.err, one.err) << context;
                EXPECT_EQ(out, one_out) << context;
                EXPECT_EQ(left, one_left) << context;
            }
        }
    }
}

}  // namespace
}  // namespace kiv::test

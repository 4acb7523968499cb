// Reading the files being archived goes wrong: read errors and early ends injected at every read
// of the file (strace, -P: only the reads of that file count), and files that change while they
// are read.  A read error must end the run before the old archive is touched; a file that
// changed must be reported and must never be removed by a move.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>
#include <vector>

#include "support/bytes.h"
#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;

struct Ran {
    int status = -1;
    std::string out, err;
};

std::string text_of(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of the file being read\n";
    s.resize(n);
    return s;
}

std::string archived_text(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string random_of(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

class ReadFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "strace cannot trace here (not installed, or ptrace not allowed)";
    }

    // Runs `prefix kiv args` in the work directory through the shell; redirect goes after it.
    Ran shell(const std::string& prefix, const std::string& args, const std::string& redirect = "") {
        const std::string cmd = "cd '" + dir.path() + "' && TZ=UTC " + prefix + " '" KIV_BINARY "' " + args +
                                " </dev/null " + (redirect.empty() ? ">'" + logs / "out" + "'" : redirect) +
                                " 2>'" + logs / "err" + "'";
        const int w = std::system(cmd.c_str());
        Ran r;
        r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        r.out = read_file(logs / "out");
        r.err = read_file(logs / "err");
        write_file(logs / "out", "");
        return r;
    }
    // strace with -P on the victim: its reads alone are counted and injected.  The leak check
    // of a sanitizer build cannot run under a tracer; the runs without one keep it.
    static std::string traced() { return "ASAN_OPTIONS=detect_leaks=0 strace -f "; }
    std::string strace(const std::string& inject) {
        return traced() + "-o /dev/null -P '" + dir / "victim" + "' -e trace=read -e inject=read:" + inject;
    }
    // How many reads of the victim a clean run makes (each run starts from the same files).
    int count_reads(const std::string& args) {
        const std::string log = logs / "trace";
        shell(traced() + "-o '" + log + "' -P '" + dir / "victim" + "' -e trace=read", args);
        int n = 0;
        for (std::size_t at = 0; (at = read_file(log).find(" read(", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    // Entries other than the victim, the archive and its backup: temporaries left behind.
    int strays() {
        int n = count_entries(dir.path());
        for (const char* name : {"victim", "arc.kvz", "arc.bak"})
            if (path_exists(dir / name)) --n;
        return n;
    }
    void reset(const std::string& victim, const std::string& old_archive) {
        std::remove((dir / "arc.kvz").c_str());
        std::remove((dir / "arc.bak").c_str());
        write_file(dir / "victim", victim);
        if (!old_archive.empty()) write_file(dir / "arc.kvz", old_archive);
    }
    TempDir dir, logs;
};

struct FaultCase {
    const char* label;
    const char* command;  // w= keeps the temporary archive in the work directory
    std::string data;
    bool old_archive;
};

std::vector<FaultCase> fault_cases() {
    return {
        {"compressed, new archive", "a", text_of(150000), false},
        {"compressed, moved into an old archive", "m", text_of(150000), true},
        {"text mode, read a byte at a time", "mt", text_of(40000), true},
        {"text mode, stored", "mt", random_of(20000), true},
        {"does not compress: stored after the attempt", "m", random_of(70000), true},
        {"compression off (z)", "mz", text_of(70000), true},
    };
}

// In the form the runs add (generic), so that nothing but the fault is said.
const std::string OLD = fixture_member("OTHER", "the member that was there before", 1, 0) + std::string(1, '\0');

// A read error anywhere in the file: fatal, naming the file and the reason; nothing changed.
TEST_F(ReadFaults, AReadErrorAtEveryReadOfTheFileEndsTheRunAndChangesNothing) {
    for (const FaultCase& c : fault_cases()) {
        const std::string args = std::string(c.command) + "qw=. arc.kvz victim";
        const std::string old = c.old_archive ? OLD : "";
        reset(c.data, old);
        const int reads = count_reads(args);
        ASSERT_GT(reads, 1) << c.label;
        for (int n = 1; n <= reads; ++n) {
            reset(c.data, old);
            const Ran r = shell(strace("error=EIO:when=" + std::to_string(n)), args);
            SCOPED_TRACE(std::string(c.label) + ", read " + std::to_string(n) + " of " + std::to_string(reads));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Kiv: Fatal error: victim: Input/output error\n");
            if (c.old_archive) {
                EXPECT_EQ(read_file(dir / "arc.kvz"), old);
            } else {
                EXPECT_FALSE(path_exists(dir / "arc.kvz"));
            }
            EXPECT_FALSE(path_exists(dir / "arc.bak"));
            EXPECT_EQ(strays(), 0);
            EXPECT_TRUE(read_file(dir / "victim") == c.data);
        }
    }
}

// The file seems to end early at one of its reads.  Either the stored copy that follows read it
// whole (success, and the member is the file), or the member holds the part read, with a CRC
// that fits it, and the file is reported as changed and kept.
TEST_F(ReadFaults, AFileThatEndsEarlyIsArchivedAsReadAndReportedNeverLost) {
    for (const FaultCase& c : fault_cases()) {
        const std::string args = std::string(c.command) + "qw=. arc.kvz victim";
        reset(c.data, OLD);
        const int reads = count_reads(args);
        int reported = 0;
        for (int n = 1; n <= reads; ++n) {
            reset(c.data, OLD);
            const Ran r = shell(strace("retval=0:when=" + std::to_string(n)), args);
            SCOPED_TRACE(std::string(c.label) + ", read " + std::to_string(n) + " of " + std::to_string(reads));
            EXPECT_EQ(strays(), 0);
            const Ran t = shell("", "tq arc.kvz");
            EXPECT_EQ(t.status, 0) << t.err;
            if (r.status == 0) {
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(path_exists(dir / "victim"), c.command[0] != 'm');
                // Archived whole (text mode: in the archive's form, each LF after a CR).
                const bool text = std::string(c.command).find('t') != std::string::npos;
                EXPECT_TRUE(shell("", "pq arc.kvz victim").out == (text ? archived_text(c.data) : c.data));
            } else {
                ++reported;
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, "Kiv: Error: Changed while being read victim\n");
                EXPECT_TRUE(read_file(dir / "victim") == c.data);
            }
        }
        // Text mode stored (a file that did not compress) is copied again whole.
        if (std::string(c.label) != "text mode, stored") {
            EXPECT_GT(reported, 0) << c.label;
        }
    }
}

// The run's own progress lines go into the file: it grows (appended) or is overwritten in
// place (same size, new stamp) after it was examined.  Deterministic, without timing: the lines
// wait in standard output's buffer until a message goes to standard error, here the victim's own
// warning (its time does not fit the header), which comes after its status was taken and before
// it is read; the line of the member before it is what the file gains.  One thread, so that the
// victim is read when its turn comes.
TEST_F(ReadFaults, AFileWrittenWhileItIsReadIsReportedAndNotRemoved) {
    struct Touch {
        const char* label;
        const char* redirect;
        bool appended;
    };
    for (const Touch& t : {Touch{"grows", ">>victim", true}, Touch{"overwritten in place", "1<>victim", false}}) {
        for (const char* command : {"m", "ad"}) {
            SCOPED_TRACE(std::string(t.label) + ", " + command);
            const std::string data = text_of(60000);
            reset(data, OLD);
            write_file(dir / "a", "the member before\n");
            struct utimbuf old_time{157766400, 157766400};  // 1975: no header of the form holds it
            ASSERT_EQ(::utime((dir / "victim").c_str(), &old_time), 0);
            const Ran r = shell("KIV_THREADS=1", std::string(command) + "w=. arc.kvz a victim", t.redirect);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "Kiv: Warning: Time 1975-01-01 00:00:00 does not fit the header, stored as 1980-01-01 "
                             "00:00:00: victim\nKiv: Error: Changed while being read victim\n");
            ASSERT_TRUE(path_exists(dir / "victim"));
            EXPECT_FALSE(path_exists(dir / "a"));
            EXPECT_EQ(strays(), 0);
            EXPECT_EQ(shell("", "tq arc.kvz").status, 0);
            // The member holds what was read: the file with the first line in it.
            const std::string now = read_file(dir / "victim");
            const std::size_t at = t.appended ? data.size() : 0;
            const std::size_t line = now.find('\n', at) + 1 - at;
            ASSERT_GT(line, 1u);
            const std::string read = t.appended ? now.substr(0, at + line) : now.substr(0, line) + data.substr(line);
            EXPECT_TRUE(shell("", "pq arc.kvz victim").out == read);
        }
    }
}

}  // namespace
}  // namespace kiv

// A small extraction over existing files, and the checks that every fault-injection run of it
// must pass: each path holds its old file (or nothing, where there was none) or the member's
// bytes whole, and no temporary file is left beside them.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "support/extract_fixture.h"
#include "support/faults.h"
#include "support/process.h"

namespace kiv::test {

struct FaultMember {
    std::string path;
    std::string data;  // the member's bytes
    std::string old;   // what stands at the path before the run; empty: nothing
};

enum class State { old, absent, fresh, other };

// Work directory: arc.kvz, and out/ where the extraction runs.
class FaultyExtraction : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_strace()) GTEST_SKIP() << "strace is not installed";
        ::umask(022);
        std::string pseudo;
        for (std::uint32_t x = 12345; pseudo.size() < 20000;) {
            x = x * 1103515245u + 12345u;
            pseudo += static_cast<char>(x >> 24);
        }
        std::string text;
        for (int i = 0; text.size() < 24000; ++i) text += "line " + std::to_string(i % 977) + " of the text\n";
        members = {{"a.bin", pseudo, "old a"}, {"b.txt", text, "old b"}, {"sub/c.txt", "c\n", ""}};
        // b.txt compressed by kiv's own writer; the stored members built byte by byte.
        write_file(dir / "b.txt", text);
        RunOptions in_dir;
        in_dir.cwd = dir.path();
        const RunResult made = run_kiv({"aq", "b.kvz", "b.txt"}, in_dir);
        ASSERT_EQ(made.status, 0) << made.err;
        std::string compressed = read_file(dir / "b.kvz");
        ASSERT_EQ(compressed.back(), '\0');
        compressed.pop_back();
        ASSERT_NE(compressed.find("-kv6-"), std::string::npos);
        arc = build({.name = "a.bin", .data = pseudo}) + compressed + build({.name = "sub/c.txt", .data = "c\n"});
        arc += '\0';
        write_file(dir / "arc.kvz", arc);
    }

    // Shell words that make out/ afresh with the old files.
    std::string prepare() const {
        std::string s = "rm -rf out && mkdir out";
        for (const auto& m : members)
            if (!m.old.empty()) s += " && printf '" + m.old + "' > out/" + m.path;
        return s;
    }

    // Runs `kiv xfq ../arc.kvz` in a fresh out/ under the injection.
    ShellResult run_injected(const std::string& inject) const {
        return run_shell(prepare() + " && cd out && " + traced(inject, "xfq ../arc.kvz"), dir.path());
    }

    std::map<std::string, int> counts() const { return syscall_counts(dir.path(), prepare() + " && cd out", "xfq ../arc.kvz"); }

    State state(const FaultMember& m) const {
        const std::string p = dir / ("out/" + m.path);
        if (!exists(p)) return State::absent;
        const std::string now = read_file(p);
        if (now == m.data) return State::fresh;
        return now == m.old ? State::old : State::other;
    }

    const FaultMember* member_named(const std::string& path) const {
        for (const auto& m : members)
            if (m.path == path) return &m;
        return nullptr;
    }

    // The temporary files left in out/ and out/sub.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const std::string sub : {"out", "out/sub"}) {
            if (DIR* d = ::opendir((dir / sub).c_str())) {
                while (const dirent* e = ::readdir(d))
                    if (std::string(e->d_name).rfind("kv", 0) == 0) found.push_back(sub + "/" + e->d_name);
                ::closedir(d);
            }
        }
        return found;
    }

    // The common outcome: every path old (or absent where there was nothing) or whole, and at
    // most `leftover` temporary files.  Returns whether all members are whole.
    bool expect_old_or_whole(const std::string& context, std::size_t leftover = 0) const {
        bool all_fresh = true;
        for (const auto& m : members) {
            const State s = state(m);
            all_fresh = all_fresh && s == State::fresh;
            const State before = m.old.empty() ? State::absent : State::old;
            EXPECT_TRUE(s == before || s == State::fresh) << context << ": " << m.path << " is damaged";
        }
        const auto left = temporaries();
        EXPECT_LE(left.size(), leftover) << context << ": " << (left.empty() ? "" : left[0]) << " left behind";
        return all_fresh;
    }

    TempDir dir;
    std::vector<FaultMember> members;
    std::string arc;
};

}  // namespace kiv::test

// Failures while members are extracted over existing files: failed system calls injected at
// every call of their kind, an archive that ends inside a member, a full file system.  Each
// path must keep its old file or hold the member whole, with no temporary file left.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "support/extract_faults.h"

namespace kiv::test {
namespace {

class ExtractFaults : public FaultyExtraction {
protected:
    State before(const FaultMember& m) const { return m.old.empty() ? State::absent : State::old; }
};

struct FailedCall {
    std::string call;
    std::string error;
    int errnum;
    bool every_call_fails;  // each injection ends the run with a report
    bool names_the_member;  // a report is "<title> <member path>: <reason>"
};

TEST_F(ExtractFaults, FailedCallsLeaveOldFilesOrWholeOnes) {
    const FailedCall cases[] = {
        {"write", "ENOSPC", ENOSPC, true, true},
        {"write", "EIO", EIO, true, true},
        {"renameat", "EIO", EIO, true, true},
        {"close", "EIO", EIO, false, true},
        // Reads of the archive and creations of the temporary file: what is reported there is
        // checked elsewhere; here only what is left on disk.
        {"read", "EIO", EIO, false, false},
        {"openat", "EACCES", EACCES, false, false},
    };
    const auto calls = counts();
    int missed = 0;
    for (const auto& c : cases) {
        const int n = calls.count(c.call) ? calls.at(c.call) : 0;
        ASSERT_GT(n, 0) << c.call;
        const std::regex report("Kiv: (Fatal error:|Error: Cannot extract) (\\S+): " + std::string(std::strerror(c.errnum)) +
                                "\n");
        for (int i = 1; i <= n; ++i) {
            const std::string context = c.call + ":error=" + c.error + ":when=" + std::to_string(i);
            const ShellResult r = run_injected(context);
            if (injection_missed_kiv(r)) {
                ++missed;
                continue;
            }
            const bool whole = expect_old_or_whole(context);
            if (r.status == 0 && c.names_the_member) {
                EXPECT_TRUE(whole) << context;
                EXPECT_EQ(r.err, "") << context;
            }
            if (c.every_call_fails) {
                EXPECT_NE(r.status, 0) << context;
            }
            if (r.status == 0 || !c.names_the_member) continue;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(r.err, m, report)) << context << ": " << r.err;
            EXPECT_EQ(r.status, m[1] == "Fatal error:" ? 1 : 2) << context;
            const FaultMember* named = member_named(m[2]);
            ASSERT_NE(named, nullptr) << context << ": " << r.err;
            EXPECT_EQ(state(*named), before(*named)) << context << ": the failed member replaced the old file";
            // Members before the failed one are whole; after a fatal error the rest are untouched.
            bool past = false;
            for (const auto& other : members) {
                if (&other == named) {
                    past = true;
                    continue;
                }
                if (!past) {
                    EXPECT_EQ(state(other), State::fresh) << context << ": " << other.path;
                } else if (r.status == 1) {
                    EXPECT_EQ(state(other), before(other)) << context << ": " << other.path;
                }
            }
        }
    }
    if (missed > 0) std::printf("%d injections met the loader or the sanitizer, not kiv\n", missed);
}

TEST_F(ExtractFaults, ArchiveEndingInsideAMemberReplacesNothing) {
    // Cut inside the stored a.bin, and inside the compressed b.txt's data.
    const std::size_t b_start = arc.find("-kv6-") - 2;
    struct Case {
        std::size_t keep;
        std::string message;  // empty: any fatal error
        std::vector<State> after;
    };
    const Case cases[] = {
        {arc.size() / 4, "", {State::old, State::old, State::absent}},
        {b_start + 200, "Kiv: Fatal error: ../arc.kvz: Unexpected end of file\n",
         {State::fresh, State::old, State::absent}},
    };
    for (const auto& c : cases) {
        write_file(dir / "arc.kvz", arc.substr(0, c.keep));
        const ShellResult r = run_shell(prepare() + " && cd out && exec " KIV_BINARY " xfq ../arc.kvz", dir.path());
        const std::string context = "cut at " + std::to_string(c.keep);
        EXPECT_EQ(r.status, 1) << context << ": " << r.err;
        if (c.message.empty())
            EXPECT_EQ(r.err.rfind("Kiv: Fatal error: ", 0), 0u) << context << ": " << r.err;
        else
            EXPECT_EQ(r.err, c.message) << context;
        expect_old_or_whole(context);
        for (std::size_t i = 0; i < members.size(); ++i)
            EXPECT_EQ(state(members[i]), c.after[i]) << context << ": " << members[i].path;
    }
}

TEST_F(ExtractFaults, FullFileSystemKeepsTheOldFile) {
    if (run_shell("exec unshare -m true", dir.path()).status != 0)
        GTEST_SKIP() << "no mount namespace here (unshare -m needs CAP_SYS_ADMIN)";
    // A 64 KiB tmpfs holds the old file; the 20000-byte member then finds no room after a filler.
    const std::string script =
        "set -e; mkdir -p fs result; unshare -m sh -c '"
        "mount -t tmpfs -o size=64k tmpfs fs && printf \"old a\" > fs/a.bin && "
        "(dd if=/dev/zero of=fs/filler bs=1k count=60 2>/dev/null || true) && "
        "cd fs && " KIV_BINARY " xfq ../arc.kvz a.bin 2>../result/err; echo $? > ../result/status; "
        "ls -A > ../result/listing; cp a.bin ../result/a.bin'";
    const ShellResult r = run_shell(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "result/status"), "1\n");
    EXPECT_EQ(read_file(dir / "result/err"), "Kiv: Fatal error: a.bin: No space left on device\n");
    EXPECT_EQ(read_file(dir / "result/a.bin"), "old a");
    EXPECT_EQ(read_file(dir / "result/listing"), "a.bin\nfiller\n") << "no temporary file is left";
}

}  // namespace
}  // namespace kiv::test

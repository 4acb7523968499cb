// SIGINT or SIGKILL delivered at every system call of a small extraction over existing files:
// each path keeps its old file or holds the member whole.  SIGINT goes through the handler,
// which removes the temporary file alone; a SIGKILL cannot be caught, so the temporary file of
// the member in hand may stay (one at most), never a damaged file under a member's name.
#include <gtest/gtest.h>

#include <regex>

#include "support/extract_faults.h"

namespace kiv::test {
namespace {

class ExtractSignals : public FaultyExtraction {};

struct SignalCase {
    const char* signal;
    int status;
    std::size_t leftover;  // temporary files that may stay
};

TEST_F(ExtractSignals, AtEverySystemCall) {
    const SignalCase cases[] = {{"SIGINT", 128 + SIGINT, 0}, {"SIGKILL", 128 + SIGKILL, 1}};
    // What the handler may say: nothing (outside its window), or its two lines and the removal
    // of a temporary file, never of a member's own path.
    const std::regex handler_report("(Kiv: Interrupted\n \n(Kiv: Removing (sub/)?kv[A-Za-z0-9]{6}\n)?)?");
    const auto calls = counts();
    ASSERT_GT(calls.count("renameat"), 0u);
    for (const auto& c : cases) {
        int runs = 0, interrupted = 0, removed = 0;
        for (const auto& [call, n] : calls) {
            for (int i = 1; i <= n; ++i, ++runs) {
                const std::string context = call + ":signal=" + c.signal + ":when=" + std::to_string(i);
                const ShellResult r = run_injected(context);
                const bool whole = expect_old_or_whole(context, c.leftover);
                if (r.status == 0) {
                    EXPECT_TRUE(whole) << context;
                    continue;
                }
                ++interrupted;
                EXPECT_EQ(r.status, c.status) << context << ": " << r.err;
                if (c.status == 128 + SIGINT) {
                    EXPECT_TRUE(std::regex_match(r.err, handler_report)) << context << ": " << r.err;
                    removed += r.err.find("Removing") != std::string::npos;
                } else {
                    EXPECT_EQ(r.err, "") << context;
                }
            }
        }
        EXPECT_GT(interrupted, runs / 2) << c.signal;
        if (c.status == 128 + SIGINT) {
            EXPECT_GT(removed, 0) << "the handler never met a temporary file";
        }
        std::printf("%s: %d runs, %d interrupted, %d temporary files removed\n", c.signal, runs, interrupted, removed);
    }
}

}  // namespace
}  // namespace kiv::test

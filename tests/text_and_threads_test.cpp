// Text joined without printf, and the thread count read from KIV_THREADS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "base/thread_count.h"

namespace kiv {
namespace {

TEST(JoinInto, WritesWhatFitsAndReturnsTheWholeLength) {
    const struct {
        std::size_t cap;
        const char* text;  // what the buffer holds
        std::size_t length;
    } cases[] = {
        {16, "dir/name", 8}, {9, "dir/name", 8}, {8, "dir/nam", 8}, {4, "dir", 8}, {1, "", 8},
    };
    for (const auto& c : cases) {
        char out[16];
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(join_into(out, c.cap, {"dir", "/", "name"}), c.length) << c.cap;
        EXPECT_STREQ(out, c.text) << c.cap;
        if (c.cap < sizeof out) {
            EXPECT_EQ(out[c.cap], 'z') << "nothing written past cap";
        }
    }
    char none = 'z';
    EXPECT_EQ(join_into(&none, 0, {"abc"}), 3u);
    EXPECT_EQ(none, 'z');
    char out[4];
    EXPECT_EQ(join_into(out, sizeof out, {}), 0u);
    EXPECT_STREQ(out, "");
}

// KIV_THREADS is read as strtol reads a number: white space and a plus sign before it, nothing
// after it; not a positive number means every processor, a number too large the most threads.
TEST(RunThreadCount, ReadsKivThreadsAsANumber) {
    const unsigned every = available_processors();
    const struct {
        const char* value;
        unsigned threads;
    } cases[] = {
        {"1", 1},      {"3", 3},        {" 3", 3},     {"\t+3", 3},   {"256", 256},
        {"257", 256},  {"99999999999999999999999", 256}, {"0", every},  {"-2", every},
        {"3x", every}, {"", every},     {"+", every},  {"x", every},  {"3 ", every},
    };
    const char* saved = std::getenv("KIV_THREADS");
    const std::string kept = saved ? saved : "";
    for (const auto& c : cases) {
        ::setenv("KIV_THREADS", c.value, 1);
        EXPECT_EQ(run_thread_count(), c.threads) << '"' << c.value << '"';
    }
    ::unsetenv("KIV_THREADS");
    EXPECT_EQ(run_thread_count(), every);
    if (saved) ::setenv("KIV_THREADS", kept.c_str(), 1);
}

}  // namespace
}  // namespace kiv

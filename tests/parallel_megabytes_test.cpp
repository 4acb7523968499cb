// Adding, testing and extracting files of several megabytes on four threads does what one thread
// does: the workers' shared state sees real traffic here, which the thread checker's pass
// relies on (its small-file tests seldom keep more than one worker busy).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

namespace kiv {
namespace {

using namespace test;
using Names = std::vector<std::string>;

// Text of repeated phrases with runs of noise: compresses, with matches across segment borders.
std::string megabytes_of(std::size_t n, std::uint32_t seed) {
    std::string s;
    s.reserve(n);
    std::uint32_t x = seed;
    const auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    while (s.size() < n) {
        const std::uint32_t r = next() >> 8;
        if (r % 4 == 0) {
            for (unsigned k = 16 + r % 400; k > 0; --k) s += static_cast<char>(next() >> 24);
        } else {
            s += "record " + std::to_string(r % 5000) + " of the archive, field " + std::to_string(r % 17) + "\n";
        }
    }
    s.resize(n);
    return s;
}

TEST(ParallelMegabytes, AddTestAndExtractOnFourThreadsMatchOneThread) {
    TempDir dir;
    std::uint32_t seed = 1;
    // Few large files (split among the threads) and more files than threads (one each).
    const std::vector<std::pair<const char*, Names>> sets = {
        {"few", {"big1.txt", "big2.txt"}},
        {"many", {"m1.txt", "m2.txt", "m3.txt", "m4.txt", "m5.txt", "m6.txt"}},
    };
    for (const auto& [label, files] : sets) {
        SCOPED_TRACE(label);
        const std::string src = dir / label;
        ASSERT_EQ(run_program({"mkdir", "-p", src + "/one", src + "/four"}, dir.path()).status, 0);
        const std::size_t size = files.size() == 2 ? (5u << 20) + 321 : (1u << 20) + 77;
        for (const std::string& f : files) write_file(src + "/" + f, megabytes_of(size, seed++));

        Names add = {"a", "one.kvz"};
        add.insert(add.end(), files.begin(), files.end());
        const RunResult a1 = run_kiv_threads(add, src, 1);
        ASSERT_EQ(a1.status, 0) << a1.err;
        add[1] = "four.kvz";
        const RunResult a4 = run_kiv_threads(add, src, 4);
        ASSERT_EQ(a4.status, 0) << a4.err;
        EXPECT_EQ(a4.out, a1.out);
        EXPECT_TRUE(read_file(src + "/four.kvz") == read_file(src + "/one.kvz"));

        const RunResult t1 = run_kiv_threads({"t", "one.kvz"}, src, 1);
        const RunResult t4 = run_kiv_threads({"t", "one.kvz"}, src, 4);
        EXPECT_EQ(t1.status, 0) << t1.err;
        EXPECT_EQ(t4.status, 0) << t4.err;
        EXPECT_EQ(t4.out, t1.out);

        const RunResult x1 = run_kiv_threads({"x", "../one.kvz"}, src + "/one", 1);
        const RunResult x4 = run_kiv_threads({"x", "../one.kvz"}, src + "/four", 4);
        ASSERT_EQ(x1.status, 0) << x1.err;
        ASSERT_EQ(x4.status, 0) << x4.err;
        EXPECT_EQ(x4.out, x1.out);
        for (const std::string& f : files) {
            SCOPED_TRACE(f);
            const std::string original = read_file(src + "/" + f);
            EXPECT_TRUE(read_file(src + "/four/" + f) == original);
            EXPECT_TRUE(read_file(src + "/one/" + f) == original);
        }
    }
}

}  // namespace
}  // namespace kiv

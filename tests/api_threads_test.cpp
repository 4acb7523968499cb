// Readers and writers of the C library on several threads at once: each thread's archive is its
// own, and so is its last error.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kiv.h"
#include "support/process.h"

using namespace kiv::test;

namespace {

TEST(ApiThreads, HandlesAndMessagesAreEachThreadsOwn) {
    TempDir dir;
    constexpr int THREADS = 4;
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            std::string& failed = failures[static_cast<std::size_t>(t)];
            const std::string archive = dir / ("t" + std::to_string(t) + ".kvz");
            std::string data;
            for (int i = 0; i < 20000; ++i) data += "thread " + std::to_string(t) + " line " + std::to_string(i % 300) + "\n";
            for (int round = 0; round < 3; ++round) {
                kiv_writer* w = kiv_writer_open(archive.c_str(), nullptr);
                if (!w || kiv_writer_add_memory(w, "data", data.data(), data.size(), 0) != KIV_OK ||
                    kiv_writer_close(w) != KIV_OK) {
                    failed = "write";
                    return;
                }
                kiv_reader* r = kiv_reader_open(archive.c_str());
                std::string got;
                char buf[4096];
                long long n;
                if (!r || !kiv_reader_next(r)) {
                    failed = "open";
                    return;
                }
                while ((n = kiv_reader_read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
                kiv_reader_close(r);
                if (got != data) failed = "bytes";
                // A failure of this thread's own, whose message no other thread's call replaces.
                const std::string missing = dir / ("missing" + std::to_string(t));
                if (kiv_reader_open(missing.c_str()) != nullptr) failed = "missing opened";
                std::this_thread::yield();
                if (std::string(kiv_last_error()).find(missing) == std::string::npos) failed = kiv_last_error();
            }
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;
}

TEST(ApiThreads, ALargeFileSplitAmongThreadsGivesTheBytesOfOne) {
    TempDir dir;
    // Above the size from which the add command splits a file; text that varies, so that the
    // pieces are not all alike.
    std::string data;
    for (unsigned i = 0; data.size() < (std::size_t{5} << 19); ++i) data += "record " + std::to_string(i * 2654435761u % 100003) + ";";
    write_file(dir / "big", data);
    const RunResult cli = run_kiv_threads({"a", "cli.kvz", "big"}, dir.path(), 1);
    ASSERT_EQ(cli.status, 0) << cli.err;
    for (int threads : {0, 4}) {
        kiv_write_options o;
        kiv_write_options_init(&o);
        o.threads = threads;
        const std::string archive = dir / ("t" + std::to_string(threads) + ".kvz");
        kiv_writer* w = kiv_writer_open(archive.c_str(), &o);
        ASSERT_EQ(kiv_writer_add_file(w, (dir / "big").c_str(), nullptr), KIV_OK) << kiv_last_error();
        ASSERT_EQ(kiv_writer_close(w), KIV_OK) << kiv_last_error();
        EXPECT_TRUE(read_file(archive) == read_file(dir / "cli.kvz")) << threads << " threads";
    }
}

}  // namespace

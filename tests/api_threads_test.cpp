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

// Drives the C interface end to end: archives are written, closed, then read back or compared byte
// for byte. The first test runs whole write and read cycles on four threads at once; workers
// report through slots of a shared vector, which the main thread checks after joining. The second
// holds archives written under different thread settings against one made by the command line. The
// third streams large members, leaves them half read, and feeds in damaged and shortened copies.
// Reading goes in a fixed order: open, next, read until the count is zero or negative, close.
TEST(ApiThreads, HandlesAndMessagesAreEachThreadsOwn) {
    TempDir dir;
    constexpr int THREADS = 4;
    // Sized before any thread starts, so the vector never reallocates and each worker can keep a
    // reference to its own element without a lock. An empty string means success.
    std::vector<std::string> failures(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            std::string& failed = failures[static_cast<std::size_t>(t)];
            const std::string archive = dir / ("t" + std::to_string(t) + ".kvz");
            std::string data;
            // The thread number is in every line, so bytes taken from another thread's archive
            // could not compare equal.
            for (int i = 0; i < 20000; ++i) data += "thread " + std::to_string(t) + " line " + std::to_string(i % 300) + "\n";
            for (int round = 0; round < 3; ++round) {
                kiv_writer* w = kiv_writer_open(archive.c_str(), nullptr);
                // The short circuit keeps a null writer away from the add call. Close is checked
                // too, since its status is part of whether the archive was written.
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
                // A read that fails also ends the loop above and leaves got short, so this
                // comparison catches it.
                if (got != data) failed = "bytes";
                // A failure of this thread's own, whose message no other thread's call replaces.
                const std::string missing = dir / ("missing" + std::to_string(t));
                if (kiv_reader_open(missing.c_str()) != nullptr) failed = "missing opened";
                // Gives other threads a chance to fail an open of their own before the message is
                // fetched; a message shared between threads could then name the wrong path.
                std::this_thread::yield();
                if (std::string(kiv_last_error()).find(missing) == std::string::npos) failed = kiv_last_error();
            }
        });
    // Joining comes before the slots are read, so the workers' writes are complete and visible
    // here.
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << "thread " << t;
}

TEST(ApiThreads, ALargeFileSplitAmongThreadsGivesTheBytesOfOne) {
    TempDir dir;
    // Above the size from which the add command splits a file; text that varies, so that the
    // pieces are not all alike.
    std::string data;
    // Grows to at least 2,621,440 bytes. The unsigned product wraps harmlessly and scatters the
    // numbers: i = 0 gives "record 0;" and i = 1 gives "record 56132;".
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
        // Added by full path with a null name, while the command line was given plain "big"; the
        // archives can match only if what is stored for the name matches too.
        ASSERT_EQ(kiv_writer_add_file(w, (dir / "big").c_str(), nullptr), KIV_OK) << kiv_last_error();
        ASSERT_EQ(kiv_writer_close(w), KIV_OK) << kiv_last_error();
        // Compared inside EXPECT_TRUE so that a mismatch does not print whole archives.
        EXPECT_TRUE(read_file(archive) == read_file(dir / "cli.kvz")) << threads << " threads";
    }
}

// Members above a megabyte are decoded on a thread of their own while they are read.
TEST(ApiThreads, LargeMembersStreamAndStopWhenLeft) {
    TempDir dir;
    std::string big;
    for (unsigned i = 0; big.size() < (std::size_t{3} << 20); ++i) big += std::to_string(i * 2654435761u % 1000003) + ",";
    for (int method : {6, 0}) {
        SCOPED_TRACE(method);
        kiv_write_options o;
        kiv_write_options_init(&o);
        o.method = method;
        const std::string archive = dir / "big.kvz";
        kiv_writer* w = kiv_writer_open(archive.c_str(), &o);
        ASSERT_EQ(kiv_writer_add_memory(w, "big", big.data(), big.size(), 0), KIV_OK);
        ASSERT_EQ(kiv_writer_add_memory(w, "after", "tail", 4, 0), KIV_OK);
        ASSERT_EQ(kiv_writer_close(w), KIV_OK);
        const std::string bytes = read_file(archive);

        // Read whole, in pieces that end anywhere.
        kiv_reader* r = kiv_reader_open(archive.c_str());
        ASSERT_NE(kiv_reader_next(r), nullptr);
        std::string got;
        char buf[1000];
        long long n;
        while ((n = kiv_reader_read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        // Zero is the regular end of a member; a negative count would be an error that also ends
        // the loop.
        EXPECT_EQ(n, 0) << kiv_last_error();
        EXPECT_TRUE(got == big);
        EXPECT_EQ(kiv_reader_read(r, buf, sizeof buf), 0);
        ASSERT_NE(kiv_reader_next(r), nullptr);
        EXPECT_EQ(kiv_reader_read(r, buf, sizeof buf), 4);
        kiv_reader_close(r);

        // Left after a few bytes: the next member is read as ever; closed while decoding.
        r = kiv_reader_open_memory(bytes.data(), bytes.size());
        ASSERT_NE(kiv_reader_next(r), nullptr);
        ASSERT_EQ(kiv_reader_read(r, buf, 10), 10);
        const kiv_entry* e = kiv_reader_next(r);
        ASSERT_NE(e, nullptr) << kiv_last_error();
        EXPECT_STREQ(e->name, "after");
        EXPECT_EQ(kiv_reader_read(r, buf, sizeof buf), 4);
        EXPECT_EQ(kiv_reader_close(r), KIV_OK);
        r = kiv_reader_open_memory(bytes.data(), bytes.size());
        ASSERT_NE(kiv_reader_next(r), nullptr);
        ASSERT_EQ(kiv_reader_read(r, buf, 10), 10);
        EXPECT_EQ(kiv_reader_close(r), KIV_OK);

        // Damaged in its middle, and cut in its middle: the read that ends it fails.
        std::string damaged = bytes;
        // The big member fills nearly all of the archive, so the middle byte lies in its data and
        // the header at the front stays readable.
        damaged[damaged.size() / 2] ^= 0x40;
        std::string cut = bytes.substr(0, bytes.size() / 2);
        // Pointers rather than copies, because the expected status below is chosen by comparing
        // addresses.
        for (const std::string* archive_bytes : {&damaged, &cut}) {
            r = kiv_reader_open_memory(archive_bytes->data(), archive_bytes->size());
            ASSERT_NE(kiv_reader_next(r), nullptr);
            while ((n = kiv_reader_read(r, buf, sizeof buf)) > 0) {
            }
            EXPECT_EQ(n, -1);
            EXPECT_EQ(kiv_reader_status(r), archive_bytes == &cut ? KIV_ERR_TRUNCATED : KIV_ERR_DATA) << kiv_last_error();
            EXPECT_NE(std::string(kiv_last_error()), "");
            // After a failed member the reader does not go on to "after", even in the damaged copy
            // where its bytes are still present.
            EXPECT_EQ(kiv_reader_next(r), nullptr);
            kiv_reader_close(r);
        }
    }
}

}  // namespace

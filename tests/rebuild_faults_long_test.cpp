// Faults injected into every call of a kind during "kiv a" over an existing archive (strace),
// and rebuilds racing each other or a reader.  After each: the archive's name holds the whole
// old or the whole new archive, the status and message fit, and no temporary file is left.
// Registered under the CTest label "long".
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/rebuild_scene.h"
#include "support/sanitizers.h"

namespace kiv::test {
namespace {

// Runs kiv over an existing archive under strace, making one chosen system call fail or deliver a
// signal, then compares what is left with the old and new archive bytes. Scene makes the files,
// learns both byte strings by doing the update once undisturbed, and builds the command lines.
// run_faults counts the calls of a kind, then runs kiv once for each. Runs share one directory, so
// leftovers are counted before Scene::reset restores the old archive. The race tests need no
// strace: two kiv processes update one archive together, or one lists it while another rebuilds.
enum class TempDirKind { beside, same_fs, other_fs };

struct Scene {
    TempDir dir;
    std::string w;  // the w= directory, or empty
    TempDirKind kind;
    std::string old_bytes, new_bytes;

    explicit Scene(TempDirKind k) : kind(k) {
        if (k != TempDirKind::beside) {
            w = dir / "w";
            ::mkdir(w.c_str(), 0755);
        }
        write_file(dir / "one.txt", "the first file\n");
        write_file(dir / "two.txt", std::string(3000, 'b'));
        std::string text;
        for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the new file\n";
        write_file(dir / "new.txt", text);
        EXPECT_EQ(run_kiv({"aq", "arc.kvz", "one.txt", "two.txt"}, in_dir(dir.path())).status, 0);
        old_bytes = read_file(dir / "arc.kvz");
        EXPECT_EQ(run(inner({})).status, 0);
        new_bytes = read_file(dir / "arc.kvz");
        EXPECT_NE(new_bytes, old_bytes);
        reset();
    }
    std::vector<std::string> kiv_args() const {
        return {KIV_BINARY, w.empty() ? "aq" : "aqw=" + w, "arc.kvz", "new.txt"};
    }
    // strace with `options`, then kiv; no strace at all when options are empty.
    std::vector<std::string> inner(const std::vector<std::string>& options) const {
        std::vector<std::string> args;
        if (!options.empty()) {
            args = {"strace", "-f", "-qq"};
            args.insert(args.end(), options.begin(), options.end());
        }
        const auto k = kiv_args();
        args.insert(args.end(), k.begin(), k.end());
        return args;
    }
    // For another file system, a small tmpfs on w for this run alone; its temporary files are
    // listed into w.list before the mount goes.
    Ran run(const std::vector<std::string>& command) const {
        if (kind != TempDirKind::other_fs) return run_program(command, dir.path());
        std::vector<std::string> args = {
            "unshare", "-m", "sh", "-c",
            "W=$1; shift; mount -t tmpfs -o size=8m tmpfs \"$W\" || exit 99; \"$@\"; rc=$?; ls -A \"$W\" > \"$W.list\"; "
            "exit $rc",
            "sh", w};
        args.insert(args.end(), command.begin(), command.end());
        return run_program(args, dir.path());
    }
    // `also`: strace options of the fault's every run (a fault that holds throughout).
    int count(const std::string& call, const std::vector<std::string>& also) const {
        std::vector<std::string> options = {"-o", dir / "trace", "-e", "trace=" + call};
        options.insert(options.end(), also.begin(), also.end());
        run(inner(options));
        const std::string text = read_file(dir / "trace");
        ::unlink((dir / "trace").c_str());
        reset();
        int n = 0;
        for (std::size_t at = 0; (at = text.find(call + "(", at)) != std::string::npos; ++at)
            if (at == 0 || text[at - 1] == '\n' || text[at - 1] == ' ') ++n;
        return n;
    }
    void reset() const {
        for (const char* name : {"arc.kvz", "arc.bak"}) ::unlink((dir / name).c_str());
        for (const std::string& t : temporary_files_in(dir.path())) ::unlink((dir / t).c_str());
        if (!w.empty())
            for (const std::string& t : temporary_files_in(w)) ::unlink((w + "/" + t).c_str());
        write_file(dir / "arc.kvz", old_bytes);
    }
    // Temporary files left in the archive's directory and the w= directory.
    int leftovers() const {
        int n = static_cast<int>(temporary_files_in(dir.path()).size());
        if (kind == TempDirKind::same_fs) n += static_cast<int>(temporary_files_in(w).size());
        if (kind == TempDirKind::other_fs)
            for (const char c : read_file(w + ".list")) n += c == '\n';
        return n;
    }
};

struct Fault {
    std::string call;
    std::string action;  // "error=EIO", "signal=SIGKILL", "signal=SIGINT"
    std::vector<std::string> also = {};  // strace options for the whole run
};

std::vector<Fault> faults() {
    // The old members are copied by the kernel (copy_file_range) where it can; refused, they
    // go by reads and writes, whose writes are failed too.
    const std::vector<std::string> no_kernel_copy = {"-e", "inject=copy_file_range:error=EXDEV"};
    std::vector<Fault> list;
    for (const char* call : {"write", "fsync", "renameat", "link", "close", "copy_file_range"})
        list.push_back({call, "error=EIO"});
    list.push_back({"write", "error=EIO", no_kernel_copy});
    for (const char* action : {"signal=SIGKILL", "signal=SIGINT"}) {
        for (const char* call : {"write", "fsync", "renameat", "link", "close", "unlink", "openat", "flock",
                                 "copy_file_range"})
            list.push_back({call, action});
        list.push_back({"write", action, no_kernel_copy});
    }
    return list;
}

void run_faults(TempDirKind kind) {
    Scene scene(kind);
    const std::set<std::string> tmp_before = temporary_files_in("/tmp");
    int runs = 0, kill_leftovers = 0;
    for (const Fault& f : faults()) {
        const int calls = scene.count(f.call, f.also);
        EXPECT_GT(calls, 0) << f.call;
        for (int n = 1; n <= calls; ++n) {
            SCOPED_TRACE(f.call + ":" + f.action + ":when=" + std::to_string(n) + (f.also.empty() ? "" : ", no kernel copy"));
            std::vector<std::string> options = {"-o", "/dev/null", "-e",
                                                "inject=" + f.call + ":" + f.action + ":when=" + std::to_string(n)};
            options.insert(options.end(), f.also.begin(), f.also.end());
            const Ran r = scene.run(scene.inner(options));
            ++runs;
            const std::string now = read_file(scene.dir / "arc.kvz");
            EXPECT_TRUE(now == scene.old_bytes || now == scene.new_bytes) << "a partial archive, " << now.size() << " bytes";
            if (f.action == "error=EIO") {
                EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
                if (r.status == 0) {
                    EXPECT_EQ(now, scene.new_bytes);
                }
                if (r.status == 1) {
                    EXPECT_EQ(now, scene.old_bytes);
                    EXPECT_EQ(r.err.rfind("Kiv: Fatal error: ", 0), 0u) << r.err;
                }
            } else if (f.action == "signal=SIGINT") {
                EXPECT_EQ(r.status, 128 + SIGINT) << "an interrupt is never ignored; " << r.err;
            } else {
                EXPECT_EQ(r.status, 128 + SIGKILL);
            }
            struct stat st;
            if (::lstat((scene.dir / "arc.bak").c_str(), &st) == 0) {
                EXPECT_EQ(read_file(scene.dir / "arc.bak"), scene.old_bytes);
            }
            const int left = scene.leftovers();
            if (f.action == "signal=SIGKILL") {
                // Nothing can clean up after SIGKILL: at most the temporary file being written,
                // and across file systems its copy beside the archive.
                EXPECT_LE(left, kind == TempDirKind::other_fs ? 2 : 1);
                kill_leftovers += left;
            } else {
                EXPECT_EQ(left, 0);
            }
            scene.reset();
        }
    }
    EXPECT_TRUE(left_in_tmp(tmp_before).empty());
    std::cout << "runs: " << runs << ", SIGKILL runs that left a temporary file: " << kill_leftovers << "\n";
}

// Tracing a trivial program, not just finding strace, also rules out systems that forbid tracing.
bool have_strace() { return tool_works("strace -qq -o /dev/null true"); }

// Skips where the faults cannot be aimed at kiv alone.
#define REQUIRE_FAULT_INJECTION()                                                                        \
    do {                                                                                                 \
        if (instrumented)                                                                                \
            GTEST_SKIP() << "the sanitizer runtime makes system calls of its own (a write probes memory) " \
                            "that the injected faults would hit";                                        \
        if (!have_strace()) GTEST_SKIP() << "strace is not installed";                                   \
    } while (0)

TEST(RebuildFaults, EveryCallBesideTheArchive) {
    // A macro, because GTEST_SKIP returns from the function it stands in; inside a helper the test
    // would go on.
    REQUIRE_FAULT_INJECTION();
    run_faults(TempDirKind::beside);
}

TEST(RebuildFaults, EveryCallWithTheTemporaryDirectoryOnTheSameFileSystem) {
    REQUIRE_FAULT_INJECTION();
    run_faults(TempDirKind::same_fs);
}

TEST(RebuildFaults, EveryCallWithTheTemporaryDirectoryOnAnotherFileSystem) {
    REQUIRE_FAULT_INJECTION();
    // Without this trial mount, each run would end with status 99 and count as a failure.
    if (!tool_works("unshare -m sh -c 'mount -t tmpfs tmpfs /mnt'"))
        GTEST_SKIP() << "no mount namespace with a tmpfs allowed here (unshare -m)";
    run_faults(TempDirKind::other_fs);
}

// Two rebuilds started together: the second waits for the first and rebuilds from its result.
TEST(RebuildRaces, TwoWritersNeverLoseAnUpdate) {
    TempDir dir;
    write_file(dir / "base", std::string(1 << 20, 'x') + "tail");
    const int rounds = 30;
    for (const bool existing : {true, false}) {
        for (int i = 0; i < rounds; ++i) {
            SCOPED_TRACE((existing ? "existing archive, round " : "new archive, round ") + std::to_string(i));
            // bool prints as 1 or 0, giving arc1_0.kvz to arc0_29.kvz. A name per round keeps an
            // earlier result from hiding a lost update.
            const std::string arc = "arc" + std::to_string(existing) + "_" + std::to_string(i) + ".kvz";
            if (existing) {
                ASSERT_EQ(run_kiv({"aq", arc, "base"}, in_dir(dir.path())).status, 0);
            }
            write_file(dir / "a", "from the first writer " + std::to_string(i));
            write_file(dir / "b", "from the second writer " + std::to_string(i));
            Ran first, second;
            // Either process may get to the archive first, so the checks below do not depend on
            // order. first belongs to the thread until join.
            std::thread t([&] { first = run_program({KIV_BINARY, "aq", arc, "a"}, dir.path()); });
            second = run_program({KIV_BINARY, "aq", arc, "b"}, dir.path());
            t.join();
            EXPECT_EQ(first.status, 0) << first.err;
            EXPECT_EQ(second.status, 0) << second.err;
            const std::string listing = run_kiv({"l", arc}, in_dir(dir.path())).out;
            EXPECT_NE(listing.find(" a\n"), std::string::npos) << listing;
            EXPECT_NE(listing.find(" b\n"), std::string::npos) << listing;
            EXPECT_EQ(listing.find(" base\n") != std::string::npos, existing) << listing;
            EXPECT_TRUE(temporary_files_in(dir.path()).empty());
        }
    }
    std::cout << "rounds: " << rounds << " with an existing archive, " << rounds << " creating one\n";
}

// A reader listing in a loop while a writer rebuilds: never a missing name or a partial archive.
TEST(RebuildRaces, ReaderNeverSeesAPartialOrMissingArchive) {
    TempDir dir;
    std::string big;
    for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    write_file(dir / "big", big);
    ASSERT_EQ(run_kiv({"aq", "arc.kvz", "big"}, in_dir(dir.path())).status, 0);
    std::atomic<bool> done{false};
    std::atomic<int> lists{0}, bad{0};
    std::string bad_output;
    std::thread reader([&] {
        while (!done) {
            const RunResult r = run_kiv({"l", "arc.kvz"}, in_dir(dir.path(), true));
            ++lists;
            if (r.status != 0 || r.out.find("big\n") == std::string::npos || r.out.find(" Total ") == std::string::npos) {
                // The old value of bad is tested, so only the first failure's output is kept. The
                // main thread reads it after join, so the string needs no lock.
                if (bad++ == 0) bad_output = r.out + r.err;
            }
        }
    });
    const int rebuilds = 40;
    for (int i = 0; i < rebuilds; ++i) {
        write_file(dir / "small", std::to_string(i));
        // EXPECT, not ASSERT: returning here with the reader still joinable would call
        // std::terminate.
        EXPECT_EQ(run_kiv({"aq", "arc.kvz", "small"}, in_dir(dir.path())).status, 0);
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << bad_output;
    // More than 40 / 4 = 10 listings, or the reader hardly ran beside the writer and zero bad ones
    // would prove little.
    EXPECT_GT(lists.load(), rebuilds / 4);
    std::cout << "rebuilds: " << rebuilds << ", listings: " << lists.load() << "\n";
}

}  // namespace
}  // namespace kiv::test

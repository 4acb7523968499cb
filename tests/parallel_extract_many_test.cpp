// Many small files, most of them made, written and stamped by the workers: on every thread
// count the lines, messages, status and tree (bytes, modes, times, owners, links) are those of
// one thread, over a fresh directory and over existing files, with and without f; a full disk
// met by a worker and an interrupt while files are put in place leave every path old or whole,
// nothing written after the failed member, and no temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "codecs/methods.h"
#include "support/block_streams.h"
#include "support/extract_fixture.h"
#include "support/faults.h"
#include "support/process.h"

namespace kiv::test {
namespace {

struct Member {
    std::string path;
    std::string data;  // a file's bytes as it must hold them after x
};

struct Fixture {
    std::string arc;
    std::vector<Member> files;  // the file members, in archive order
};

// A UNIX member of owner 1234:5678.
std::string owned_member(const std::string& name, const std::string& tag, const std::string& stored,
                         const std::string& data, unsigned mode, std::uint32_t stamp, bool damaged = false) {
    return build_packed({.name = name, .data = stored, .mode = mode, .stamp = stamp, .tag = tag, .bad_crc = damaged},
                        data, ext_record(0x51, Bytes().u16(5678).u16(1234).data()));
}

// 24 directories of 30 files of 3 KB (two of three stored and incompressible, so that the
// archive is large enough to be shared out; the third compressed), each directory a member
// after its files; links into them, absolute and dangling; in the middle a member with a wrong
// CRC, one whose compressed stream is damaged, and one of 9 KB.
const Fixture& many_files() {
    static const Fixture f = [] {
        Fixture f;
        for (int d = 0; d < 24; ++d) {
            const std::string dir = "t/d" + std::to_string(d);
            for (int i = 0; i < 30; ++i) {
                const std::string path = dir + "/f" + std::to_string(i);
                const int n = d * 30 + i;
                const unsigned mode = 0x8000u | (n % 3 == 0 ? 0755u : n % 3 == 1 ? 0644u : 0600u);
                const std::uint32_t stamp = STAMP + static_cast<std::uint32_t>(n) * 61;
                std::string data, stored, tag = "-kv0-";
                if (n % 3 == 2) {
                    data = text_of(n == 500 ? 9000 : 3072, n);  // 500: beyond a file size limit
                    stored = encode_fixed(data, dicbit_of(KV5));
                    tag = "-kv5-";
                    if (n == 362) stored[stored.size() / 2] = static_cast<char>(stored[stored.size() / 2] ^ 0x5A);
                } else {
                    data = pseudo_bytes(3072, static_cast<std::uint32_t>(n) + 1);
                    stored = data;
                }
                f.arc += owned_member(path, tag, stored, data, mode, stamp, n == 347);
                if (n != 347 && n != 362) f.files.push_back({path, data});
            }
            f.arc += build(UnixMember{.name = dir + "/", .mode = 0x41E8u, .stamp = STAMP - 86400u * static_cast<unsigned>(d),
                                      .tag = "-kvd-"});
            f.arc += owned_member(dir + "/up|../d" + std::to_string((d + 1) % 24) + "/f1", "-kvd-", "", "", 0xA1FF, STAMP);
        }
        f.arc += build(UnixMember{.name = "t/abs|/nonexistent/abs", .mode = 0xA1FF, .tag = "-kvd-"});
        f.arc += build(UnixMember{.name = "t/dangling|no/such/file", .mode = 0xA1FF, .tag = "-kvd-"});
        f.arc += '\0';
        return f;
    }();
    return f;
}

// The tree below root; every directory in t/ is a member, given its time when the run ends
// (when it does not end early: `stamped`).
std::string tree_of(const std::string& root, bool stamped = true) {
    return tree_snapshot(root, [stamped](const std::string& path) { return stamped && path != "/t"; });
}

class ParallelExtractMany : public ::testing::Test {
protected:
    void SetUp() override {
        ::umask(022);
        write_file(dir / "many.kvz", many_files().arc);
    }

    // Shell words that make `sub` afresh; with `existing`, holding what a user's tree may: old
    // files (some at the damaged members' paths), a directory where a file goes, a link where a
    // file goes, a file where a link goes.
    std::string fresh(const std::string& sub, bool existing) const {
        std::string s = "rm -rf '" + dir / sub + "' && mkdir '" + dir / sub + "'";
        if (!existing) return s;
        s += " && cd '" + dir / sub + "' && mkdir -p t/d0 t/d11 t/d23/f7 && ln -s /nonexistent t/d0/f5";
        for (const char* p : {"t/d0/f0", "t/d0/f2", "t/d11/f16", "t/d11/f2", "t/d23/f29", "t/d23/up"})
            s += std::string(" && printf old > ") + p + " && touch -d @1500000000 " + p;
        return s + " && touch -d @1500000000 t/d23/f7 && cd - >/dev/null";
    }

    // `kiv <command> ../many.kvz` in sub, after the shell words `limit`.
    RunResult x_in(const std::string& sub, const std::string& command, int threads, const std::string& limit) const {
        return run_shell("cd '" + dir / sub + "' && " + limit + " KIV_THREADS=" + std::to_string(threads) +
                             " exec " KIV_BINARY " " + command + " ../many.kvz </dev/null",
                         dir.path());
    }

    // For each file member in archive order: 'n' holding its bytes, 'o' its old ones, '-'
    // absent, '?' anything else; then whether a temporary file stands anywhere.
    std::string outcome(const std::string& sub) const {
        std::string s;
        for (const Member& m : many_files().files) {
            const std::string p = dir / (sub + "/" + m.path);
            if (!exists(p)) {
                s += '-';
                continue;
            }
            if (!S_ISREG(status(p).st_mode)) {  // a directory or link that stood there, kept
                s += 'o';
                continue;
            }
            const std::string now = read_file(p);
            s += now == m.data ? 'n' : now == "old" ? 'o' : '?';
        }
        return s;
    }

    TempDir dir;
};

TEST_F(ParallelExtractMany, EveryThreadCountShowsAndLeavesWhatOneThreadDoes) {
    struct Case {
        const char* command;
        bool existing;
        std::string limit;  // shell words before kiv
    };
    const Case cases[] = {{"x", false, ""}, {"xv", false, ""}, {"x", true, ""}, {"xf", true, ""},
                          {"xf", true, "ulimit -f 7;"}};  // 3.5 or 7 KB: a worker's write fails
    for (const Case& c : cases) {
        const std::string label = c.limit + c.command + (c.existing ? " over existing files " : " ");
        RunResult one;
        std::string tree_one;
        for (int threads : {1, 2, 3, 16}) {
            const std::string sub = "run" + std::to_string(threads);
            ASSERT_EQ(run_shell(fresh(sub, c.existing), dir.path()).status, 0);
            const RunResult r = x_in(sub, c.command, threads, c.limit);
            const std::string tree = tree_of(dir / sub, c.limit.empty());
            if (threads == 1) {
                one = r;
                tree_one = tree;
                EXPECT_NE(r.err.find("Kiv: Error: CRC error t/d11/f17\n"), std::string::npos) << label << r.err;
                EXPECT_NE(r.err.find("t/d12/f2"), std::string::npos) << label << r.err;
                if (c.limit.empty()) {
                    EXPECT_EQ(r.status, 2) << label << r.err;
                } else {
                    EXPECT_EQ(r.status, 1) << label << r.err;
                    EXPECT_TRUE(r.err.ends_with("Kiv: Fatal error: t/d16/f20: File too large\n")) << label << r.err;
                    const std::string left = outcome(sub);
                    EXPECT_EQ(left.find_first_not_of('n'), 498u) << left;  // t/d16/f20, less the two damaged
                    EXPECT_EQ(left.find('n', 498), std::string::npos) << left;
                }
                EXPECT_EQ(tree.find("/kv"), std::string::npos) << label << tree;
                continue;
            }
            EXPECT_EQ(r.status, one.status) << label << threads;
            EXPECT_EQ(r.out, one.out) << label << threads;
            EXPECT_EQ(r.err, one.err) << label << threads;
            EXPECT_EQ(tree, tree_one) << label << threads;
        }
        if (!c.existing && c.command == std::string("x")) {
            EXPECT_EQ(outcome("run1"), std::string(many_files().files.size(), 'n'));
            const struct stat st = status(dir / "run1/t/d3/f1");
            EXPECT_EQ(st.st_mtime, static_cast<time_t>(STAMP + 91 * 61));
            EXPECT_EQ(st.st_mode & 07777, 0644u);
            if (::geteuid() == 0) {
                EXPECT_EQ(st.st_uid, 1234u);
                EXPECT_EQ(st.st_gid, 5678u);
            }
            EXPECT_EQ(status(dir / "run1/t/d5").st_mtime, static_cast<time_t>(STAMP - 5 * 86400));
            EXPECT_EQ(read_file(dir / "run1/t/d5/up"), read_file(dir / "run1/t/d6/f1"));  // through the link
        }
    }
}

TEST_F(ParallelExtractMany, AFullDiskOrAnInterruptLeavesOldOrWholeFilesAndNoTemporary) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    // Each thread counts its own calls: a worker's writes are its files'; the reading thread
    // writes the messages, and the files of what it decodes itself, so the write that fails may
    // be that of the message (then none is shown).  The links and renames that put files in
    // place are the reading thread's, where an interrupt waits until the step is done.
    struct Fault {
        std::string inject;
        int status;
        std::regex err;
    };
    const std::regex full(R"(([\s\S]*Kiv: Fatal error: t/d[0-9]+/f[0-9]+: No space left on device\n)?)");
    const std::regex interrupted(R"([\s\S]*Kiv: Interrupted\n \n(Kiv: Removing t/d[0-9]+/kv[A-Za-z0-9]{6}\n)*)");
    std::vector<Fault> faults;
    for (int when : {2, 5, 40}) faults.push_back({"write:error=ENOSPC:when=" + std::to_string(when), 1, full});
    for (int when : {1, 30, 300}) faults.push_back({"linkat:signal=SIGINT:when=" + std::to_string(when), 128 + SIGINT, interrupted});
    faults.push_back({"renameat:signal=SIGINT:when=2", 128 + SIGINT, interrupted});
    for (const Fault& f : faults) {
        for (int threads : {4, 16}) {
            const std::string context = f.inject + " KIV_THREADS=" + std::to_string(threads);
            const RunResult r = run_shell(fresh("out", true) + " && cd out && " + traced(f.inject, "xfq ../many.kvz", threads),
                                          dir.path());
            if (injection_missed_kiv(r)) continue;
            EXPECT_EQ(r.status, f.status) << context << ": " << r.err;
            EXPECT_TRUE(std::regex_match(r.err, f.err)) << context << ": " << r.err;
            const std::string left = outcome("out");
            EXPECT_TRUE(whole_then_untouched(left)) << context << ": " << left;
            EXPECT_EQ(tree_of(dir / "out").find("/kv"), std::string::npos) << context;
        }
    }
}

}  // namespace
}  // namespace kiv::test

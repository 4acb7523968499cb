// Members tested and extracted on several threads show and leave exactly what one thread does:
// the same standard output, standard error and exit status, the same tree (bytes, modes,
// times), and after an interrupt no temporary file and no file that is not whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <map>
#include <sys/stat.h>

#include "codecs/methods.h"
#include "support/block_streams.h"
#include "support/adaptive_reference.h"
#include "support/extract_fixture.h"
#include "support/faults.h"
#include "support/kv3_stream.h"
#include "support/lzs_streams.h"
#include "support/process.h"

namespace kiv::test {
namespace {

// Members of every kind: many small stored ones, every compressed method, one larger than the
// reader's budget and one near it, a CRC error, an unknown method, an unsafe name, directories
// (one after its file, and a tree kept by option U at every level), a name given twice and a
// file inside a directory member.
struct Fixture {
    std::string arc;
    std::map<std::string, std::string> content;  // path: the bytes it must hold after x
};

Fixture make_fixture() {
    Fixture f;
    std::string a;
    auto add = [&](const UnixMember& m, const std::string& data) {
        a += build(m);
        f.content[m.name] = data;
    };
    for (int i = 0; i < 40; ++i) {
        const std::string data = pseudo_bytes(static_cast<std::size_t>(i * 37 % 300), 100 + i);
        add({.name = "small/f" + std::to_string(i), .data = data, .mode = 0x81A4u + (i % 2) * 0x49u,
             .stamp = STAMP + static_cast<std::uint32_t>(i) * 60},
            data);
    }
    const std::string text = text_of(60000, 3);
    auto compressed = [&](const std::string& name, const std::string& tag, const std::string& stream,
                          const std::string& data, std::uint32_t mode = 0x81A4) {
        a += build_packed({.name = name, .data = stream, .mode = mode, .stamp = STAMP + 7, .tag = tag}, data);
        f.content[name] = data;
    };
    compressed("m/by-kv2", "-kv2-", ref_encode_kv2(text), text);
    compressed("m/by-kv3", "-kv3-", kv3::encode(text), text);
    compressed("m/by-kv4", "-kv4-", encode_fixed(text, dicbit_of(KV4)), text);
    compressed("m/by-kv5", "-kv5-", encode_fixed(text, dicbit_of(KV5)), text, 0x81ED);
    compressed("m/by-kv6", "-kv6-", encode_fixed(text, dicbit_of(KV6)), text);
    compressed("m/by-lzs", "-lzs-", write_lzs(lzs_parse(text.substr(0, 9000), LZS_FORMAT).items), text.substr(0, 9000));
    compressed("m/by-lz5", "-lz5-", write_lz5(lzs_parse(text.substr(0, 9000), LZ5_FORMAT).items), text.substr(0, 9000));
    add({.name = "m/by-lz4", .data = text.substr(0, 5000), .tag = "-lz4-"}, text.substr(0, 5000));
    const std::string big = text_of(3u << 20, 5);
    compressed("big/near", "-kv6-", encode_fixed(big, dicbit_of(KV6)), big);
    const std::string huge = pseudo_bytes((16u << 20) + 4096, 9);  // beyond the budget: decoded by the reader
    add({.name = "big/huge", .data = huge}, huge);
    add({.name = "bad/crc", .data = "checked and kept\n", .bad_crc = true}, "checked and kept\n");
    a += build(UnixMember{.name = "bad/unknown", .data = "xyz", .tag = "-kvz-"});
    a += build(UnixMember{.name = "../escape", .data = "never\n"});
    a += build(UnixMember{.name = "dir/", .mode = 0x41EDu, .tag = "-kvd-"});
    add({.name = "dir/inner", .data = "inside\n", .mode = 0x8180u}, "inside\n");
    add({.name = "twice", .data = "first\n"}, "first\n");
    add({.name = "twice", .data = "second\n"}, "first\n");  // an existing file stays without f
    add({.name = "late/file", .data = "before its directory\n"}, "before its directory\n");
    a += build(UnixMember{.name = "late/", .mode = 0x41C0u, .stamp = STAMP - 86400, .tag = "-kvd-"});
    // A tree as kept by option U, its directories at levels 0, 1 and 2, each before what it
    // holds: the files are written by the threads, the directories' times given after them.
    FixtureMember top;
    top.level = 0;
    top.tag = "-kvd-";
    top.name = "tree/";
    top.attribute = 0x10;
    top.unix_ext = Bytes().u8(0).u32(STAMP - 3 * 86400).u16(0x41EDu).u16(0).u16(0).data();
    a += build_member(top);
    FixtureMember sub;
    sub.tag = "-kvd-";
    sub.extended = ext_record(0x02, "tree\xFFsub\xFF") + ext_record(0x50, Bytes().u16(0x41E8u).data()) +
                   ext_record(0x54, Bytes().u32(STAMP - 2 * 86400).data());
    a += build_member(sub);
    a += build(UnixMember{.name = "tree/sub/deep/", .mode = 0x41C0u, .stamp = STAMP - 4 * 86400, .tag = "-kvd-"});
    for (const char* name : {"tree/sub/deep/f", "tree/sub/a", "tree/sub/b", "tree/top"}) {
        const std::string data = text_of(3000 + std::strlen(name) * 100, static_cast<int>(std::strlen(name)));
        compressed(name, "-kv5-", encode_fixed(data, dicbit_of(KV5)), data);
    }
    for (int i = 40; i < 60; ++i) {
        const std::string data = text_of(static_cast<std::size_t>(200 + i * 50), i);
        compressed("small/t" + std::to_string(i), "-kv5-", encode_fixed(data, dicbit_of(KV5)), data);
    }
    f.arc = a + std::string(1, '\0');
    return f;
}

// The directories that are members, which alone have a time of their own.
const std::string STAMPED[] = {"/dir", "/late", "/tree", "/tree/sub", "/tree/sub/deep"};

// The tree below root, with the times of the directories that are members.
std::string snapshot(const std::string& root) {
    return tree_snapshot(root, [](const std::string& path) {
        const std::string member = path.rfind("/into/", 0) == 0 ? path.substr(5) : path;
        return std::find(std::begin(STAMPED), std::end(STAMPED), member) != std::end(STAMPED);
    });
}

class ParallelExtract : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture = new Fixture(make_fixture());
    }
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
    }
    void SetUp() override {
        ::umask(022);
        write_file(dir / "arc.kvz", fixture->arc);
    }

    RunResult run_in(const std::string& sub, const std::vector<std::string>& args, int threads) {
        RunOptions o;
        o.cwd = dir / sub;
        o.stdin_from_null = true;
        o.env = {"KIV_THREADS=" + std::to_string(threads)};
        return run_kiv(args, o);
    }

    static Fixture* fixture;
    TempDir dir;
};

Fixture* ParallelExtract::fixture = nullptr;

TEST_F(ParallelExtract, EveryThreadCountShowsAndLeavesWhatOneThreadDoes) {
    struct Case {
        std::vector<std::string> args;
        bool over_the_first;  // runs in the tree that the first x left (existing files)
    };
    const Case cases[] = {
        {{"t", "../arc.kvz"}, false},
        {{"tq", "../arc.kvz"}, false},
        {{"x", "../arc.kvz"}, false},
        {{"xv", "../arc.kvz"}, false},
        {{"xf", "../arc.kvz"}, true},
        {{"x", "../arc.kvz"}, true},
        {{"e", "../arc.kvz", "m/*", "small/t4*"}, false},
        {{"xq", "../arc.kvz", "-w=into"}, false},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        RunResult one;
        std::string tree_one;
        for (int threads : {1, 2, 3, 16}) {
            const std::string sub = "run" + std::to_string(threads);
            ASSERT_EQ(std::system(("rm -rf '" + dir / sub + "' && mkdir '" + dir / sub + "'").c_str()), 0);
            if (c.over_the_first) {
                const RunResult first = run_in(sub, {"xq", "../arc.kvz"}, 1);
                ASSERT_EQ(first.status, 2) << first.err;
            }
            const RunResult r = run_in(sub, c.args, threads);
            const std::string tree = snapshot(dir / sub);
            if (threads == 1) {
                one = r;
                tree_one = tree;
                continue;
            }
            EXPECT_EQ(r.status, one.status) << label << threads;
            EXPECT_EQ(r.out, one.out) << label << threads;
            EXPECT_EQ(r.err, one.err) << label << threads;
            EXPECT_EQ(tree, tree_one) << label << threads;
        }
        if (c.args[0] == "x" && !c.over_the_first) {
            for (const auto& [path, data] : fixture->content)
                EXPECT_EQ(read_file(dir / ("run1/" + path)), data) << path;
            EXPECT_EQ(one.status, 2);  // the CRC error, the unknown method, the unsafe name
            EXPECT_NE(one.err.find("Kiv: Error: CRC error bad/crc\n"), std::string::npos) << one.err;
            EXPECT_FALSE(exists(dir / "escape"));
            // Every directory's time is its member's, given after the files in it were written.
            const std::pair<const char*, std::uint32_t> stamps[] = {
                {"dir", STAMP}, {"late", STAMP - 86400}, {"tree", STAMP - 3 * 86400},
                {"tree/sub", STAMP - 2 * 86400}, {"tree/sub/deep", STAMP - 4 * 86400}};
            for (const auto& [path, stamp] : stamps) {
                const struct stat st = status(dir / ("run1/" + std::string(path)));
                EXPECT_EQ(st.st_mtime, static_cast<time_t>(stamp)) << path;
            }
            EXPECT_EQ(status(dir / "run1/tree/sub").st_mode & 07777, 0750u & ~022u);
        }
    }
}

// A fatal error in a member (an archive cut inside the large member's data) ends every run at
// the same member, with the members before it whole and none after it written.
TEST_F(ParallelExtract, AnArchiveCutShortEndsEveryRunAtTheSameMember) {
    const std::size_t at = fixture->arc.find("big/huge");
    ASSERT_NE(at, std::string::npos);
    write_file(dir / "cut.kvz", fixture->arc.substr(0, at + (1u << 20)));
    RunResult one;
    std::string tree_one;
    for (int threads : {1, 3, 16}) {
        const std::string sub = "cut" + std::to_string(threads);
        ASSERT_EQ(std::system(("mkdir '" + dir / sub + "'").c_str()), 0);
        const RunResult r = run_in(sub, {"x", "../cut.kvz"}, threads);
        const std::string tree = snapshot(dir / sub);
        if (threads == 1) {
            one = r;
            tree_one = tree;
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(tree.find("/near"), std::string::npos);
            EXPECT_EQ(tree.find("/huge"), std::string::npos);
            EXPECT_EQ(tree.find("/kv"), std::string::npos) << tree;
            continue;
        }
        EXPECT_EQ(r.status, one.status) << threads;
        EXPECT_EQ(r.out, one.out) << threads;
        EXPECT_EQ(r.err, one.err) << threads;
        EXPECT_EQ(tree, tree_one) << threads;
    }
}

// SIGINT at the Nth write of some thread of a parallel extraction over existing files: no
// temporary file stays, and every file holds its old bytes or the member's whole.
TEST_F(ParallelExtract, AnInterruptLeavesNoTemporaryFileAndOnlyWholeFiles) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    int interrupted = 0;
    for (int n : {1, 2, 3, 5, 8, 13, 40}) {
        const std::string prepare =
            "rm -rf out && mkdir -p out/small out/m && printf old > out/small/f3 && printf old > out/m/by-kv6 && cd out";
        const std::string command = prepare + " && KIV_THREADS=4 ASAN_OPTIONS=detect_leaks=0:symbolize=0 exec strace -f -o /dev/null -e inject=write:signal=SIGINT:when=" +
                                    std::to_string(n) + " " KIV_BINARY " xf ../arc.kvz >/dev/null";
        const RunResult r = run_shell(command, dir.path());
        const std::string context = "when=" + std::to_string(n) + ": " + r.err;
        if (r.status == 128 + SIGINT) ++interrupted;
        else EXPECT_EQ(r.status, 2) << context;
        const std::string tree = snapshot(dir / "out");
        EXPECT_EQ(tree.find("/kv"), std::string::npos) << context << tree;
        for (const auto& [path, data] : fixture->content) {
            const std::string p = dir / ("out/" + path);
            if (!exists(p)) continue;
            const std::string now = read_file(p);
            EXPECT_TRUE(now == data || now == "old") << context << path;
        }
    }
    EXPECT_GT(interrupted, 0);
}

// The temporary files ("kv" and six letters) anywhere below root.
int temporaries_below(const std::string& root) {
    int found = 0;
    DIR* d = ::opendir(root.c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (n.size() == 8 && n.rfind("kv", 0) == 0) ++found;
        if (S_ISDIR(status(root + "/" + n).st_mode)) found += temporaries_below(root + "/" + n);
    }
    ::closedir(d);
    return found;
}

// SIGKILL at several moments of a parallel extraction over existing files (a write of any
// thread, the link that names a finished file, its rename): the process cannot clean up, yet
// no more than one temporary file stays, and every file is old or whole.
TEST_F(ParallelExtract, AKillLeavesAtMostOneTemporaryFile) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    const std::pair<const char*, std::vector<int>> moments[] = {
        {"write", {1, 4, 16, 64, 256}}, {"linkat", {1, 9, 40}}, {"renameat", {1, 2}}};
    int killed = 0;
    for (const auto& [call, whens] : moments) {
        for (int n : whens) {
            const std::string command =
                "rm -rf out && mkdir -p out/small out/m && printf old > out/small/f3 && printf old > out/m/by-kv6 && "
                "cd out && KIV_THREADS=4 ASAN_OPTIONS=detect_leaks=0:symbolize=0 exec strace -f -o /dev/null -e inject=" +
                std::string(call) + ":signal=SIGKILL:when=" + std::to_string(n) + " " KIV_BINARY " xf ../arc.kvz >/dev/null";
            const RunResult r = run_shell(command, dir.path());
            const std::string context = std::string(call) + " when=" + std::to_string(n) + ": " + r.err;
            if (r.status == 128 + SIGKILL) ++killed;
            else EXPECT_EQ(r.status, 2) << context;
            EXPECT_LE(temporaries_below(dir / "out"), 1) << context << snapshot(dir / "out");
            for (const auto& [path, data] : fixture->content) {
                const std::string p = dir / ("out/" + path);
                if (!exists(p)) continue;
                const std::string now = read_file(p);
                EXPECT_TRUE(now == data || now == "old") << context << path;
            }
        }
    }
    EXPECT_GT(killed, 5);
}

// Where files cannot be made without a name (a file system that refuses them), or such a file
// cannot be named (no link by descriptor: its bytes are copied to a named file; a name taken
// meanwhile: another is drawn), x on several threads leaves and shows what one thread does.
TEST_F(ParallelExtract, TemporaryFilesOfEveryKindLeaveTheSameTree) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    ASSERT_EQ(std::system(("mkdir '" + dir / "one" + "'").c_str()), 0);
    const RunResult one = run_in("one", {"x", "../arc.kvz"}, 1);
    const std::string tree_one = snapshot(dir / "one");
    ASSERT_EQ(tree_one.find("/kv"), std::string::npos);
    const char* const faults[] = {
        // The first O_TMPFILE refused (the only open relative to the directory's descriptor before it).
        "-P \"$PWD/small\" -e inject=openat:error=EOPNOTSUPP:when=1",
        "-e inject=linkat:error=EXDEV",
        "-e inject=linkat:error=EEXIST:when=1",
    };
    for (const char* fault : faults) {
        const std::string command = "rm -rf out && mkdir out && cd out && KIV_THREADS=4 "
                                    "ASAN_OPTIONS=detect_leaks=0:symbolize=0 exec strace -f -o /dev/null " +
                                    std::string(fault) + " " KIV_BINARY " x ../arc.kvz >../shown";
        const RunResult r = run_shell(command, dir.path());
        EXPECT_EQ(r.status, one.status) << fault;
        EXPECT_TRUE(read_file(dir / "shown") == one.out) << fault;  // the progress lines, long
        EXPECT_EQ(r.err, one.err) << fault;
        EXPECT_EQ(snapshot(dir / "out"), tree_one) << fault;
    }
}

}  // namespace
}  // namespace kiv::test

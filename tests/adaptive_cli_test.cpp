// "-kv1-" end to end through the kiv program: option o writes level-0 "-kv1-" members whose data
// is the test-side model's stream, stores what does not shrink, and the listing, test and
// extract commands take them back.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/adaptive_reference.h"
#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TEST(FixAdaptiveCli, OptionOAddsListsTestsAndExtracts) {
    TempDir dir;
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    in_dir.stdin_from_null = true;
    std::mt19937 g(3);
    std::string random(20000, '\0');
    for (char& c : random) c = static_cast<char>(g());
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "entry " + std::to_string(i * 37 % 500) + " of the adaptive sample\n";
    const struct {
        std::string name, data, tag;
    } files[] = {
        {"text.txt", text, "-kv1-"},
        {"runs.bin", std::string(300000, 'r') + "tail", "-kv1-"},
        {"random.bin", random, "-kv0-"},  // does not shrink: stored
    };
    std::vector<std::string> args{"aqo", "arc.kvz"};
    for (const auto& f : files) {
        write_file(dir / f.name, f.data);
        args.push_back(f.name);
    }
    const RunResult add = run_kiv(args, in_dir);
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.err, "");

    const auto members = walk_archive(read_file(dir / "arc.kvz"));
    ASSERT_EQ(members.size(), 3u);
    for (const WalkedMember& m : members) {
        const auto* f = &files[0];
        while (f != std::end(files) - 1 && upper(f->name) != m.name) ++f;  // names are stored in capitals
        ASSERT_EQ(upper(f->name), m.name);
        EXPECT_EQ(m.tag, f->tag) << f->name;
        EXPECT_EQ(m.level, 0) << f->name;  // a bare o also asks for level 0
        EXPECT_EQ(m.crc, slow_crc16(f->data)) << f->name;
        const std::string data = m.bytes.substr(m.header_size);
        if (f->tag == "-kv1-")
            EXPECT_TRUE(data == ref_encode_kv1(reference_symbols(f->data, 12, 60))) << f->name;
        else
            EXPECT_TRUE(data == f->data);
    }

    const RunResult v = run_kiv({"v", "arc.kvz"}, in_dir);
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("-kv1- "), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("-kv0- "), std::string::npos) << v.out;
    const RunResult t = run_kiv({"t", "arc.kvz"}, in_dir);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    const RunResult x = run_kiv({"xqw=" + dir / "out", "arc.kvz"}, in_dir);
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    for (const auto& f : files) EXPECT_TRUE(read_file(dir / ("out/" + f.name)) == f.data) << f.name;
}

}  // namespace
}  // namespace kiv

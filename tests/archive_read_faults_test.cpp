// Reading the archive goes wrong: a read or a seek of the archive fails at each such call of every
// command that reads one.  A failure that reaches kiv ends the run with the archive's name and
// the reason and status 1, and leaves everything as it was (but for members extracted whole
// before it); a failure that the C library makes good by itself (a read ahead inside a seek)
// leaves the run as it is without one.
#include <gtest/gtest.h>

#include <cstring>

#include <dirent.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/extract_fixture.h"
#include "support/faults.h"
#include "support/process.h"

namespace kiv::test {
namespace {

// Every regular file below dir (relative name: content).
void files_below(const std::string& dir, const std::string& prefix, std::map<std::string, std::string>& found) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files_below(path, prefix + name + "/", found);
        else
            found[prefix + name] = S_ISREG(st.st_mode) ? read_file(path) : "<not a regular file>";
    }
    ::closedir(d);
}

// What a run leaves: its status, its output and every file of its directory.
struct Outcome {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> files;
};

struct Command {
    const char* label;
    const char* args;      // run in the work directory, which holds the archive and the old files
    const char* archive;   // the archive as messages name it
    bool from_stdin;       // the archive is standard input
    bool extracts;         // members may be written to files before the failure
};

const Command commands[] = {
    {"list", "lq arc.kvz", "arc.kvz", false, false},
    {"verbose_list", "vq arc.kvz", "arc.kvz", false, false},
    {"list_one_member", "lq arc.kvz d.bin", "arc.kvz", false, false},
    {"extract", "xqf arc.kvz", "arc.kvz", false, true},
    {"extract_one_member", "xqf arc.kvz d.bin", "arc.kvz", false, true},
    {"extract_flat", "eqf arc.kvz", "arc.kvz", false, true},
    {"print", "pq arc.kvz", "arc.kvz", false, false},
    {"test", "tq arc.kvz", "arc.kvz", false, false},
    {"list_stdin", "lq -", "-", true, false},
    {"extract_stdin", "xqf - d.bin", "-", true, true},
    {"test_stdin", "tq -", "-", true, false},
    {"list_self_extracting", "lq arc.exe", "arc.exe", false, false},
    {"extract_self_extracting", "xqf arc.exe", "arc.exe", false, true},
    {"delete", "dq arc.kvz b.txt", "arc.kvz", false, false},
    {"add", "aq arc.kvz new.txt", "arc.kvz", false, false},
    {"update", "uq arc.kvz", "arc.kvz", false, false},
    {"move", "mq arc.kvz new.txt", "arc.kvz", false, false},
};

// The calls on the archive that are traced (and failed one by one).
const std::string TRACED = "read,lseek,copy_file_range,pread64";

void PrintTo(const Command& c, std::ostream* os) { *os << c.label; }

class ArchiveReadFaults : public ::testing::TestWithParam<Command> {
protected:
    void SetUp() override {
        if (!have_strace()) GTEST_SKIP() << "strace is not installed";
        // Members larger than a stream buffer, so that headers and data come by reads of their own;
        // the compressed one from kiv's writer, the stored ones byte by byte.
        std::string pseudo;
        for (std::uint32_t x = 4321; pseudo.size() < 9000;) {
            x = x * 1103515245u + 12345u;
            pseudo += static_cast<char>(x >> 24);
        }
        // Text that packs to a few stream buffers, so that its decoder meets a failed read too.
        std::string text;
        for (std::uint32_t x = 99; text.size() < 80000;) {
            x = x * 1103515245u + 12345u;
            text += "row " + std::to_string(x >> 12) + " of the table\n";
        }
        members = {{"a.txt", pseudo.substr(0, 6000)}, {"b.txt", text}, {"sub/c.txt", "c\n"}, {"d.bin", pseudo}};
        write_file(dir / "b.txt", text);
        const RunResult made = run_kiv({"aq", "b.kvz", "b.txt"}, in_dir(dir.path()));
        ASSERT_EQ(made.status, 0) << made.err;
        std::string compressed = read_file(dir / "b.kvz");
        ASSERT_NE(compressed.find("-kv6-"), std::string::npos);
        ASSERT_GT(compressed.size(), 2 * 4096u);
        compressed.pop_back();  // the end byte
        const std::string arc = build({.name = "a.txt", .data = members[0].second}) + compressed +
                                build({.name = "sub/c.txt", .data = "c\n"}) +
                                build({.name = "d.bin", .data = pseudo}) + std::string(1, '\0');
        write_file(dir / "orig.kvz", arc);
        write_file(dir / "orig.exe", std::string(300, 'M') + arc);
    }

    std::string work() const { return dir / "work"; }

    // Shell words that make the work directory afresh: the archive (its time kept, which the
    // listing shows), old files where members go, a file to add; fixed times all through.
    std::string prepare() const {
        return "rm -rf work && mkdir work && cp -p orig.kvz work/arc.kvz && cp -p orig.exe work/arc.exe && cd work && "
               "printf 'old a' > a.txt && printf 'old b' > b.txt && printf 'old d' > d.bin && printf 'new' > new.txt && "
               "touch -d @1700000000 a.txt b.txt d.bin new.txt && cd ..";
    }

    std::string archive_path(const Command& c) const {
        return work() + "/" + (c.from_stdin ? "arc.kvz" : c.archive);
    }

    // Runs the command in a fresh work directory; `strace_words` (empty: none) put it under strace.
    Outcome run(const Command& c, const std::string& strace_words) const {
        const std::string command = prepare() + " && cd work && " + UNDER_PTRACE + strace_words + " '" KIV_BINARY "' " +
                                    c.args + (c.from_stdin ? " <arc.kvz" : "") + " >'" + logs / "out" + "'";
        const RunResult r = run_shell(command, dir.path());
        Outcome o;
        o.status = r.status;
        o.err = r.err;
        o.out = read_file(logs / "out");
        files_below(work(), "", o.files);
        return o;
    }

    // How many calls of `call` the command makes on the archive.
    int archive_calls(const Command& c, const std::string& call, const std::string& also) const {
        const std::string trace = logs / "trace";
        run(c, "exec strace -f -qq -o '" + trace + "' -P '" + archive_path(c) + "' -e trace=" + TRACED + also);
        const std::regex line("^([0-9]+ +)?" + call + "\\(");
        int n = 0;
        std::istringstream in(read_file(trace));
        for (std::string l; std::getline(in, l);) n += std::regex_search(l, line) ? 1 : 0;
        return n;
    }

    // After a failure: every file as it was, but that members may have been extracted whole,
    // none of them after one that was not.
    void expect_unchanged(const Command& c, const Outcome& before, const Outcome& o, const std::string& context) const {
        std::map<std::string, std::string> expected = before.files;
        bool past = false;
        for (const auto& [name, data] : members) {
            const std::string& path = name;
            const auto at = o.files.find(path);
            const bool fresh = c.extracts && at != o.files.end() && at->second == data &&
                               (!before.files.count(path) || before.files.at(path) != data);
            EXPECT_FALSE(fresh && past) << context << ": " << path << " extracted after the failure";
            past = past || !fresh;
            if (fresh) expected[path] = data;
        }
        for (const auto& [name, data] : o.files)
            EXPECT_TRUE(expected.count(name) && expected.at(name) == data) << context << ": " << name << " changed or left behind";
        for (const auto& [name, data] : expected) EXPECT_TRUE(o.files.count(name)) << context << ": " << name << " is gone";
    }

    TempDir dir, logs;
    std::vector<std::pair<std::string, std::string>> members;
};

TEST_P(ArchiveReadFaults, EveryFailedReadOrSeekEndsTheRunOrChangesNothing) {
    const Command& c = GetParam();
    const Outcome clean = run(c, "");
    ASSERT_EQ(clean.status, 0) << clean.err;
    // The fixture's members are of the UNIX form but one: generic members added beside them are
    // told so, once.
    const bool adds = std::strchr("aum", c.args[0]) != nullptr;
    ASSERT_EQ(clean.err, adds ? "Kiv: Warning: Members added in the generic form to an archive with UNIX-form "
                                "members (option U keeps the UNIX form): arc.kvz\n"
                              : "");
    Outcome before;
    run_shell(prepare(), dir.path());
    files_below(work(), "", before.files);
    const std::regex report("Kiv: Fatal error: " + std::regex_replace(c.archive, std::regex("\\."), "\\.") +
                            ": (file read error: )?Input/output error\n");
    // Members are copied by the kernel where it can (copy_file_range), else read by position
    // (pread64): the latter is reached by refusing every kernel copy.
    for (const std::string call : {"read", "lseek", "copy_file_range", "pread64"}) {
        const std::string also = call == "pread64" ? " -e inject=copy_file_range:error=EXDEV" : "";
        const int calls = archive_calls(c, call, also);
        if (call == "read") {
            ASSERT_GT(calls, 1) << "the archive is read in one go: the loop would test nothing";
        }
        if (call == "pread64" && std::strchr("daum", c.args[0])) {
            ASSERT_GT(calls, 0) << "old members are copied without positioned reads";
        }
        int failed = 0;
        for (int n = 1; n <= calls; ++n) {
            const std::string inject = call + ":error=EIO:when=" + std::to_string(n);
            SCOPED_TRACE(std::string(c.label) + " " + inject);
            const Outcome o = run(c, "exec strace -f -qq -o /dev/null -P '" + archive_path(c) +
                                         "' -e trace=" + TRACED + also + " -e inject=" + inject);
            if (o.status == 0) {
                EXPECT_EQ(o.err, clean.err);
                EXPECT_EQ(o.out, clean.out);
                EXPECT_TRUE(o.files == clean.files) << "a run that went on left what a clean one does not";
                continue;
            }
            ++failed;
            EXPECT_EQ(o.status, 1);
            EXPECT_TRUE(std::regex_match(o.err, report)) << o.err;
            expect_unchanged(c, before, o, inject);
        }
        // The first read is that of the first header (or of the prefix before it): never made good.
        if (call == "read") {
            EXPECT_GT(failed, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ArchiveReadFaults, ::testing::ValuesIn(commands),
                         [](const ::testing::TestParamInfo<Command>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kiv::test

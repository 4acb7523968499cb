// Long options in whole runs: the messages of wrong ones, "--" and a lone dash word, what
// --exclude leaves out of adding and of selection, and where --files-from takes its names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/extract_fixture.h"
#include "support/process.h"

namespace kiv::test {
namespace {

using Args = std::vector<std::string>;
using Names = std::set<std::string>;

// gtest builds a new fixture object for each test, so each starts with its own directory. The
// program runs with that directory as its current one, which lets the arguments use bare names
// such as "arc.kvz" while the checks look at the same files through `dir /`.
struct LongOptionRun : ::testing::Test {
    TempDir dir;
    RunResult kiv(const Args& args, const std::string& input = "") {
        // Empty input is passed on as having no input at all: standard input is then /dev/null,
        // not a pipe that ends at once. A case that needs a pipe must therefore give at least one
        // byte.
        RunOptions options = in_dir(dir.path(), input.empty());
        options.input = input;
        return run_kiv(args, options);
    }
    // Which of `candidates` a quiet listing of the archive shows.
    Names listed(const std::string& archive, const Names& candidates) {
        // The listing can only report names found in `candidates`. A member outside that set goes
        // unnoticed, so callers pass every name that could turn up, not just the ones they expect.
        const RunResult r = kiv({"lq", archive});
        EXPECT_EQ(r.status, 0) << r.err;
        return shown_in(r.out, candidates);
    }
    // A name counts only with a space before it and a line end or a link's arrow after it. So
    // "tree/build/" is not found in the line of "tree/build/x.c", and "tree/l" is found in "tree/l
    // -> a.c".
    static Names shown_in(const std::string& listing, const Names& candidates) {
        Names shown;
        for (const std::string& name : candidates)
            if (listing.find(" " + name + "\n") != std::string::npos ||
                listing.find(" " + name + " -> ") != std::string::npos)
                shown.insert(name);
        return shown;
    }
    // ASSERT_EQ returns from the function it stands in, which must be void. A failed shell command
    // is reported as fatal here, but the calling test still runs on.
    void tree(const std::string& shell) { ASSERT_EQ(run_shell(shell, dir.path()).status, 0) << shell; }
};

// The contents repeat the name in angle brackets, so printed data tells which member it came from.
// The CRC is taken from the data and so has to be set after it.
std::string stored(const std::string& name) {
    FixtureMember m;
    m.name = name;
    m.data = "<" + name + ">";
    m.crc = slow_crc16(m.data);
    return build_member(m);
}

TEST_F(LongOptionRun, AWrongOneIsNamedThenTheUsageWithStatusOne) {
    // The usage text comes from a run without arguments, so the cases check where it appears and
    // not its wording.
    const std::string usage = kiv({}).err;
    struct Case {
        Args args;
        std::string message;  // the line before the usage text
    };
    // A value must be joined by "=": in "--exclude a arc f" the option does not take "a" as its
    // pattern but is an error. A value can also be good in itself and wrong for the command, as
    // "--format=json" is with "x"; the message then adds the reason in brackets.
    const Case cases[] = {
        {{"--frob", "l", "arc"}, "Kiv: Unknown option '--frob'.\n"},
        {{"--frob=1", "a", "arc", "f"}, "Kiv: Unknown option '--frob=1'.\n"},
        {{"---", "l", "arc"}, "Kiv: Unknown option '---'.\n"},
        {{"--x"}, "Kiv: Unknown option '--x'.\n"},
        {{"--exclude", "a", "arc", "f"}, "Kiv: error option --exclude\n"},
        {{"--exclude=", "a", "arc", "f"}, "Kiv: error option --exclude=\n"},
        {{"--files-from", "l", "arc"}, "Kiv: error option --files-from\n"},
        {{"--exclude-from=", "l", "arc"}, "Kiv: error option --exclude-from=\n"},
        {{"--null=1", "l", "arc"}, "Kiv: error option --null=1\n"},
        {{"--version=2"}, "Kiv: error option --version=2\n"},
        {{"--format=xml", "l", "arc"}, "Kiv: error option --format=xml\n"},
        {{"--format=JSON", "v", "arc"}, "Kiv: error option --format=JSON\n"},
        {{"--format=json", "x", "arc"}, "Kiv: error option --format=json (l and v only)\n"},
        {{"--format=text", "a", "arc", "f"}, "Kiv: error option --format=text (l and v only)\n"},
        {{"--files-from=-", "x", "-"}, "Kiv: error option --files-from=- (standard input holds the archive)\n"},
        {{"--exclude-from=-", "l", "-"}, "Kiv: error option --exclude-from=- (standard input holds the archive)\n"},
        {{"--files-from=-", "--exclude-from=-", "l", "arc"},
         "Kiv: error option --exclude-from=- (standard input is read once)\n"},
        // No command word at all, or a wrong one: the usage text alone, as ever.
        {{"--exclude=a"}, ""},
        {{"--"}, ""},
        {{"--exclude=a", "k", "arc"}, ""},
    };
    // Standard error is compared whole. With an empty message the usage text must stand alone, and
    // with a message nothing may come between the two.
    for (const Case& c : cases) {
        const RunResult r = kiv(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.message + usage) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    }
    // Nothing was read or made: no archive, and "f" was never looked for.
    EXPECT_FALSE(exists(dir / "arc"));
    // Option letters after them keep their own messages.
    EXPECT_EQ(kiv({"--exclude=a", "xQ", "arc"}).err, "Kiv: Unknown option 'Q'.\n");
}

TEST_F(LongOptionRun, AfterTheDashesEveryWordIsAName) {
    // The archive itself has a name that looks like an option, so a run succeeds only if the word
    // was taken as a file name. Two members are enough to show whether an exclusion given before
    // it still applied.
    write_file(dir / "--x", archive({stored("A"), stored("B")}));
    const Names both{"A", "B"};
    const auto names = [&](const Args& args) {
        const RunResult r = kiv(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        return shown_in(r.out, both);
    };
    // With no command word the archive is listed.
    EXPECT_EQ(names({"--", "--x"}), both);
    EXPECT_EQ(names({"--exclude=B", "--", "--x"}), Names{"A"});
    // After "--" a word with a dash can still be the command: "-l" lists here, and "--x" is the
    // archive.
    EXPECT_EQ(names({"--exclude=B", "--", "-l", "--x"}), Names{"A"});
    // No "--" is needed once the command word has been seen, since long options are looked for
    // only before it.
    EXPECT_EQ(names({"l", "--x"}), both);
    // From the command word on a "--" word is a file argument, not an option.
    const RunResult r = kiv({"lq", "--x", "--exclude=A"});
    // A file argument that matches nothing gives status 2, while wrong options and fatal errors
    // give 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Kiv: Error: Not found in archive: --exclude=A\n");
}

TEST_F(LongOptionRun, ALoneDashWordThatNamesNoFilePointsToHelp) {
    struct Case {
        Args args;
        std::string err;
    };
    // The hint needs three things together: a single word, a leading dash and no such file.
    // "-x.kvz" gets it although it looks like an archive's name, and "-h" after "l" does not.
    const Case cases[] = {
        {{"-h"}, "Kiv: Fatal error: -h: No such file or directory\nTry 'kiv --help'.\n"},
        {{"-help"}, "Kiv: Fatal error: -help: No such file or directory\nTry 'kiv --help'.\n"},
        {{"-x.kvz"}, "Kiv: Fatal error: -x.kvz: No such file or directory\nTry 'kiv --help'.\n"},
        // Not alone, or no dash: the error alone.
        {{"l", "-h"}, "Kiv: Fatal error: -h: No such file or directory\n"},
        {{"h"}, "Kiv: Fatal error: h: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = kiv(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    // A word that names a file, under the name the probing finds, is that archive.
    write_file(dir / "-v.kvz", archive({stored("A")}));
    // Only "-v.kvz" exists, so the bare "-v" has to be completed with the suffix before the
    // program may decide that no file is there.
    const RunResult found = kiv({"-v"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.err, "");
    // Here the file exists but is no archive. Whatever error follows is left open; only the hint
    // must be absent.
    write_file(dir / "-d", "not an archive at all, and long enough to be looked at");
    EXPECT_EQ(kiv({"-d"}).err.find("Try"), std::string::npos);
}

// A tree with files, a directory and a file of one name ("build"), and a directory named like
// a file to leave out ("a.o").
constexpr const char* TREE =
    "mkdir -p tree/build/sub tree/src/lib tree/docs/a.o && echo 1 >tree/a.c && echo 2 >tree/a.o && "
    "echo 3 >tree/build/x.c && echo 4 >tree/build/sub/y.c && echo 5 >tree/src/build && echo 6 >tree/src/lib/z.c && "
    "echo 7 >tree/src/lib.c && echo 8 >tree/docs/a.o/inner.txt";

// What adding "tree" stores without exclusions: 8 files and 7 directories. Directories end in "/",
// which keeps the directory "tree/build/" apart from the file "tree/src/build". A change to TREE
// needs the same change here.
const Names TREE_MEMBERS = {"tree/",        "tree/a.c",         "tree/a.o",      "tree/build/",
                            "tree/build/x.c", "tree/build/sub/", "tree/build/sub/y.c", "tree/docs/",
                            "tree/docs/a.o/", "tree/docs/a.o/inner.txt", "tree/src/", "tree/src/build",
                            "tree/src/lib/", "tree/src/lib/z.c", "tree/src/lib.c"};

// Each name to take away must be present. Without that check a misspelt name in a case would
// silently change nothing, and the failure would show up only as a puzzling difference between
// sets.
Names without(Names names, const Names& gone) {
    for (const std::string& g : gone) EXPECT_EQ(names.erase(g), 1u) << g;
    return names;
}

TEST_F(LongOptionRun, ExcludeOnAddingLeavesOutMatchesAndAllBelowThem) {
    tree(TREE);
    // The blank line must not act as a pattern; the last case would lose more than it lists if it
    // did.
    write_file(dir / "patterns", "*.o\n\nbuild\n");
    struct Case {
        Args options;
        Names gone;
    };
    const Case cases[] = {
        {{}, {}},
        // A trailing part matches: files, and a directory with everything in it.
        {{"--exclude=*.o"}, {"tree/a.o", "tree/docs/a.o/", "tree/docs/a.o/inner.txt"}},
        {{"--exclude=build"},
         {"tree/build/", "tree/build/x.c", "tree/build/sub/", "tree/build/sub/y.c", "tree/src/build"}},
        {{"--exclude=src/lib"}, {"tree/src/lib/", "tree/src/lib/z.c"}},  // not src/lib.c
        {{"--exclude=lib*"}, {"tree/src/lib/", "tree/src/lib/z.c", "tree/src/lib.c"}},
        {{"--exclude=tree/build/sub"}, {"tree/build/sub/", "tree/build/sub/y.c"}},
        {{"--exclude=ub"}, {}},  // whole parts only
        {{"--exclude=*.o", "--exclude-from=patterns"},
         {"tree/a.o", "tree/docs/a.o/", "tree/docs/a.o/inner.txt", "tree/build/", "tree/build/x.c",
          "tree/build/sub/", "tree/build/sub/y.c", "tree/src/build"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        // Each case starts without an archive, so the listing shows what this run added and
        // nothing kept from the case before.
        std::remove((dir / "arc.kvz").c_str());
        Args args = c.options;
        for (const char* a : {"aqU", "arc.kvz", "tree"}) args.push_back(a);
        const RunResult r = kiv(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The full tree serves as candidates, so both a member wrongly kept and one wrongly left
        // out make the sets differ.
        EXPECT_EQ(listed("arc.kvz", TREE_MEMBERS), without(TREE_MEMBERS, c.gone));
    }
    // A path as given is matched too, and so is its base name.
    std::remove((dir / "arc.kvz").c_str());
    // The pattern "a.c" drops the argument "tree/a.c" by its last part. The other file is stored
    // alone: naming a file directly does not add the directories above it.
    ASSERT_EQ(kiv({"--exclude=a.c", "aqU", "arc.kvz", "tree/a.c", "tree/src/lib.c"}).status, 0);
    EXPECT_EQ(listed("arc.kvz", TREE_MEMBERS), Names{"tree/src/lib.c"});
}

TEST_F(LongOptionRun, AMoveLeavesWhatItExcludedOnTheDisk) {
    tree(TREE);
    const RunResult r = kiv({"--exclude=*.o", "mqU", "arc.kvz", "tree"});
    // The status stays 0 although "tree" and "tree/docs" cannot be removed while excluded files
    // lie in them. "tree/build" held nothing excluded, so it goes completely.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listed("arc.kvz", TREE_MEMBERS),
              without(TREE_MEMBERS, {"tree/a.o", "tree/docs/a.o/", "tree/docs/a.o/inner.txt"}));
    EXPECT_TRUE(exists(dir / "tree/a.o"));
    EXPECT_TRUE(exists(dir / "tree/docs/a.o/inner.txt"));
    EXPECT_FALSE(exists(dir / "tree/a.c"));
    EXPECT_FALSE(exists(dir / "tree/build"));
}

// A UNIX-form archive built byte by byte: directories, files, a link.
std::string member_archive() {
    const auto file = [](const std::string& name) { return build(UnixMember{name, "<" + name + ">"}); };
    const auto directory = [](const std::string& name) {
        return build(UnixMember{name, "", 0x41ED, STAMP, "-kvd-"});
    };
    // The link is stored as name and target joined by "|", so its member name is "tree/l" and its
    // target "a.c".
    return archive({directory("tree/"), file("tree/a.c"), file("tree/a.o"), directory("tree/build/"),
                    file("tree/build/x.c"), build(UnixMember{"tree/l|a.c", "", 0xA1FF, STAMP, "-kvd-"}),
                    file("top.o")});
}

const Names ARCHIVE_MEMBERS = {"tree/", "tree/a.c", "tree/a.o", "tree/build/", "tree/build/x.c", "tree/l", "top.o"};

TEST_F(LongOptionRun, ExcludeOnSelectingLeavesMembersOut) {
    write_file(dir / "arc.kvz", member_archive());
    struct Case {
        Args options;
        Args files;
        Names gone;  // from what the file arguments select
    };
    const Case cases[] = {
        {{"--exclude=*.o"}, {}, {"tree/a.o", "top.o"}},
        {{"--exclude=tree/build"}, {}, {"tree/build/", "tree/build/x.c"}},  // and what lies below
        {{"--exclude=a.o"}, {}, {}},                                         // whole names, as a file argument
        {{"--exclude=tree/l"}, {}, {"tree/l"}},                              // a link by its own name
        {{"--exclude=*.o", "--exclude=tree/build/*"}, {}, {"tree/a.o", "top.o", "tree/build/", "tree/build/x.c"}},
        {{"--exclude=*.o"}, {"tree"}, {"tree/a.o", "top.o"}},
        // An argument whose members are all left out selected them: no "Not found".
        {{"--exclude=*.o"}, {"top.o"}, {"tree/", "tree/a.c", "tree/a.o", "tree/build/", "tree/build/x.c", "tree/l",
                                        "top.o"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options) + testing::PrintToString(c.files));
        const Names kept = without(ARCHIVE_MEMBERS, c.gone);
        // One set of options and file arguments goes through several commands, which must all
        // agree on the members in `kept`.
        const auto run = [&](const std::string& command) {
            Args args = c.options;
            args.push_back(command);
            args.push_back("arc.kvz");
            args.insert(args.end(), c.files.begin(), c.files.end());
            const RunResult r = kiv(args);
            EXPECT_EQ(r.status, 0) << command << ": " << r.err;
            return r;
        };
        EXPECT_EQ(shown_in(run("lq").out, ARCHIVE_MEMBERS), kept);

        const RunResult t = run("t");
        const RunResult x = run("xw=out");
        for (const std::string& name : ARCHIVE_MEMBERS) {
            if (name.back() == '/' || name == "tree/l") continue;
            const bool want = kept.count(name) > 0;
            EXPECT_EQ(t.out.find(name + "\t- Tested") != std::string::npos, want) << name;
            EXPECT_EQ(exists(dir / ("out/" + name)), want) << name;
        }
        // Files extracted for this case would otherwise satisfy the existence checks of the next.
        run_shell("rm -rf out", dir.path());

        // Deleting rewrites the archive, so it works on a fresh copy and "arc.kvz" stays whole for
        // the other cases.
        write_file(dir / "copy.kvz", member_archive());
        Args d = c.options;
        for (const char* a : {"d", "copy.kvz"}) d.push_back(a);
        // The other commands take all members when no file is named; for deletion the same
        // selection is spelled out as "*".
        const Args files = c.files.empty() ? Args{"*"} : c.files;
        d.insert(d.end(), files.begin(), files.end());
        const RunResult deleted = kiv(d);
        EXPECT_EQ(deleted.status, 0) << deleted.err;
        // Deletion removes what the listing showed, so the excluded members are the ones that
        // remain. For "*.o" these are "tree/a.o" and "top.o". For "a.o" nothing was excluded,
        // nothing remains, and the archive file itself must be gone.
        const Names left = without(ARCHIVE_MEMBERS, kept);
        if (left.empty())
            EXPECT_FALSE(exists(dir / "copy.kvz"));  // nothing left to keep
        else
            EXPECT_EQ(listed("copy.kvz", ARCHIVE_MEMBERS), left);
    }
}

TEST_F(LongOptionRun, FilesFromAListAPipeOrNulSeparated) {
    tree(TREE + std::string(" && printf n >'new\nline' && printf s >'b c'"));
    write_file(dir / "list", "tree/a.c\n\ntree/build\n");
    // A directory in the list brings in everything below it, as it would on the command line, and
    // the blank line in the list adds nothing.
    const Names from_list = {"tree/a.c", "tree/build/", "tree/build/x.c", "tree/build/sub/", "tree/build/sub/y.c"};
    struct Case {
        Args args;
        std::string input;  // standard input, a pipe (empty: /dev/null)
        Names members;
    };
    // The NUL-separated inputs need explicit lengths, since a string built from a plain literal
    // ends at its first NUL. The 14 bytes take in the literal's own closing NUL, so an empty name
    // follows "b c" and must be ignored. The 17 bytes end right after "tree/a.c": the last name
    // needs no NUL behind it.
    const Case cases[] = {
        {{"--files-from=list", "aqU", "arc.kvz"}, "", from_list},
        {{"--files-from=-", "aqU", "arc.kvz"}, "tree/a.c\n\ntree/build\n", from_list},
        // Names waiting on standard input are not read when a list names the file arguments.
        {{"--files-from=list", "aqU", "arc.kvz"}, "tree/a.o\n", from_list},
        // With the command line's names.
        {{"--files-from=list", "aqU", "arc.kvz", "tree/src/lib.c"}, "", [&] {
             Names n = from_list;
             n.insert("tree/src/lib.c");
             return n;
         }()},
        {{"--files-from=list", "--exclude=sub", "aqU", "arc.kvz"}, "",
         {"tree/a.c", "tree/build/", "tree/build/x.c"}},
        // NUL-separated: a newline is part of a name; the implicit names of standard input too.
        {{"--null", "--files-from=-", "aqU", "arc.kvz"}, std::string("new\nline\0b c\0", 14), {"b c"}},
        {{"--null", "aqU", "arc.kvz"}, std::string("new\nline\0tree/a.c", 17), {"tree/a.c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::remove((dir / "arc.kvz").c_str());
        const RunResult r = kiv(c.args, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        // "new\nline" is not among the candidates, so the expected sets leave it out although it
        // is added; the run after the loop checks it by its contents.
        Names candidates = TREE_MEMBERS;
        candidates.insert("b c");
        EXPECT_EQ(listed("arc.kvz", candidates), c.members);
    }
    // The name with a newline came in whole: its one byte is there.
    std::remove((dir / "arc.kvz").c_str());
    // Split at the newline, the input would give "new" and "line", and neither is a file in the
    // directory.
    ASSERT_EQ(kiv({"--null", "--files-from=-", "aq", "arc.kvz"}, std::string("new\nline\0", 9)).status, 0);
    EXPECT_EQ(kiv({"pq", "arc.kvz"}).out, "n");
}

TEST_F(LongOptionRun, FilesFromSelectsMembersAndAnUnreadableListIsFatal) {
    write_file(dir / "arc.kvz", member_archive());
    write_file(dir / "wanted", "tree/a.c\ntop.o\n");
    write_file(dir / "none", "");
    // Quiet printing gives the contents without headings, in archive order, so the output is
    // simply the two members joined.
    EXPECT_EQ(kiv({"--files-from=wanted", "pq", "arc.kvz"}).out, "<tree/a.c><top.o>");
    // An empty list selects like no file arguments at all. The four files print as their names in
    // brackets: 10 + 10 + 16 + 7 = 43 bytes; directories and the link add nothing.
    EXPECT_EQ(kiv({"--files-from=none", "pq", "arc.kvz"}).out.size(), 43u);  // every member
    ASSERT_EQ(::mkdir((dir / "adir").c_str(), 0700), 0);
    struct Case {
        Args args;
        std::string err;
    };
    // The commands differ on purpose: adding, extracting, deleting and listing must all stop
    // before doing any work. In the last case the first list is good and names members to delete,
    // yet the second, missing one must still prevent the deletion.
    const Case cases[] = {
        {{"--files-from=nope", "aq", "new.kvz"}, "Kiv: Fatal error: nope: No such file or directory\n"},
        {{"--files-from=nope", "x", "arc.kvz"}, "Kiv: Fatal error: nope: No such file or directory\n"},
        {{"--files-from=adir", "d", "arc.kvz"}, "Kiv: Fatal error: adir: Is a directory\n"},
        {{"--exclude-from=nope", "l", "arc.kvz"}, "Kiv: Fatal error: nope: No such file or directory\n"},
        {{"--files-from=wanted", "--files-from=nope", "d", "arc.kvz"},
         "Kiv: Fatal error: nope: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const RunResult r = kiv(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    }
    // Nothing was made or changed.
    EXPECT_FALSE(exists(dir / "new.kvz"));
    // The archive is compared byte by byte with a newly built one, so even a rewrite that kept the
    // same members but changed their bytes would show.
    EXPECT_EQ(read_file(dir / "arc.kvz"), member_archive());
    EXPECT_FALSE(exists(dir / "tree"));
}

}  // namespace
}  // namespace kiv::test

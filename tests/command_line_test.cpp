// The command line: command and option letters, the usage text, names from standard input,
// and whole runs of the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/diagnostics.h"
#include "base/settings.h"
#include "cli/options.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::run_kiv;
using test::TempDir;

// Compared character for character, both with what parse() captures and with the standard error of
// whole runs, so a change of wording, spacing or version in the program's text has to be made here
// too. Being a std::string, it can follow a message in the expected values, as in the unknown long
// option case.
const std::string usage_text =
    "kiv version 0.1.0\n"
    "threads: KIV_THREADS=<n> in the environment (default: every processor it may use)\n"
    "usage: kiv [-]{axelvudmcp[q{num}][vnfodizg012]}[w=<dir>] archive_file [file...]\n"
    "commands:                           options:\n"
    " a   Add(or replace) to archive      q{num} quiet (num:quiet mode)\n"
    " x,e EXtract from archive            v  verbose\n"
    " l,v List / Verbose List             n  not execute\n"
    " u   Update newer files to archive   f  force (over write at extract)\n"
    " d   Delete from archive             t  FILES are TEXT file\n"
    " m   Move to archive (means 'ad')    o  use Pomek compatible method (a/u)\n"
    " c   re-Construct new archive        w=<dir> specify extract directory (a/u/m/x/e)\n"
    " p   Print to STDOUT from archive    d  delete FILES after (a/u/c)\n"
    " t   Test file CRC in archive        i  ignore directory path (x/e)\n"
    "                                     z  files not compress (a/u)\n"
    "                                    (g  [Generic] format (for compatibility))\n"
    "                                     0/1/2 header level (a/u)\n"
    "                                     U  UNIX form: paths, modes, times (a/u/m/c)\n"
    "                                     e  TEXT code convert from/to EUC\n"
    "                                     o5/o6 method -kv5-/-kv6- (default) (a/u)\n"
    "                                     w=<dir> temporary directory (a/u/m)\n"
    "       kiv [--long-option...] [--] {command}[options] archive_file [file...]\n"
    "long options (before the command; FILE - is standard input):\n"
    " --exclude=PATTERN    leave out files (a/u/m/c) or members (l/v/x/e/p/t/d)\n"
    " --exclude-from=FILE  the patterns to leave out, one per line\n"
    " --files-from=FILE    the file arguments, one per line\n"
    " --null               names from FILE or standard input end in NUL\n"
    " --format=text|json   listing form; json: one object per member and line (l/v)\n"
    " --help, --version    this text; the version\n"
    " --                   ends the long options\n";

// The visible outcome of one parse. The options themselves are not in here: they are left in the
// shared settings object, where the tests look after the call.
struct Parsed {
    int status;
    std::string err;
};

// What the last parse() filled in.
RunSettings settings;

// Runs the parser on `args` as if they had been typed after the program's name. The settings keep
// pointers into the strings held here, so what one call filled in has to be checked before the
// next call replaces them.
Parsed parse(std::vector<std::string> args) {
    static std::vector<std::string> storage;  // argv strings must outlive the settings
    storage = std::move(args);
    // The program's name goes in before the pointers are gathered. Inserting at the front moves
    // the other strings, and a short string may keep its characters inside the object, so pointers
    // taken earlier would no longer match.
    storage.insert(storage.begin(), "kiv");
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    // The capture starts right before the parser and is ended in the return statement, once the
    // status is known. Every start needs its matching end, or the next capture would fail.
    testing::internal::CaptureStderr();
    const int status = parse_command_line(static_cast<int>(argv.size()), argv.data(), settings);
    return {status, testing::internal::GetCapturedStderr()};
}

TEST(CommandLineOptions, CommandLetters) {
    // `also` is a callable and not a plain value because the table is built before the first
    // parse: the flags have to be read afterwards, through the reference to the shared settings.
    struct Case { const char* arg; int cmd; std::function<bool()> also; };
    const RunSettings& s = settings;
    // Several letters lead to one command and differ in their flags: u, m and c are adding with a
    // flag set, p and t are extracting with one. As a command, v means the verbose listing and
    // leaves the separate verbose option off.
    const Case cases[] = {
        {"a", CMD_ADD, [&] { return !s.update_if_newer && !s.new_archive && !s.delete_after_append; }},
        {"u", CMD_ADD, [&] { return s.update_if_newer; }},
        {"m", CMD_ADD, [&] { return s.delete_after_append; }},
        {"c", CMD_ADD, [&] { return s.new_archive; }},
        {"d", CMD_DELETE, [] { return true; }},
        {"x", CMD_EXTRACT, [&] { return !s.output_to_stdout && !s.verify_mode; }},
        {"-e", CMD_EXTRACT, [] { return true; }},
        {"p", CMD_EXTRACT, [&] { return s.output_to_stdout; }},
        {"t", CMD_EXTRACT, [&] { return s.verify_mode; }},
        {"l", CMD_LIST, [&] { return !s.verbose_listing; }},
        {"-v", CMD_LIST, [&] { return s.verbose_listing && !s.verbose; }},
    };
    for (const Case& c : cases) {
        const Parsed p = parse({c.arg, "arc", "f"});
        EXPECT_EQ(p.status, 0) << c.arg;
        EXPECT_EQ(s.cmd, c.cmd) << c.arg;
        EXPECT_TRUE(c.also()) << c.arg;
        EXPECT_EQ(s.archive_name, "arc");
    }
    // With a second argument present the first one must be a command: a letter in the wrong case,
    // a lone dash and an empty word all fail. These get the bare usage text, without a message
    // before it.
    for (const char* bad : {"k", "-", "", "X"}) {
        const Parsed p = parse({bad, "arc"});
        EXPECT_EQ(p.status, 1) << bad;
        EXPECT_EQ(p.err, usage_text) << bad;
    }
    // Before the command word, "--x" is a long option, and an unknown one.
    EXPECT_EQ(parse({"--x", "arc"}).err, "Kiv: Unknown option '--x'.\n" + usage_text);
}

TEST(CommandLineOptions, OptionLetters) {
    struct Case { const char* arg; std::function<bool()> holds; };
    const RunSettings& s = settings;
    // Letters are applied from left to right, so order decides: a2g ends at header level 0 because
    // g resets it, while ag2 ends at 2. The q forms set force as well. In aq2 the digit counts
    // twice, giving quiet and header level 2, whereas q0 and q1 leave quiet off and differ in
    // quiet_mode.
    const Case cases[] = {
        {"x", [&] { return !s.quiet && !s.force && s.quiet_mode == 0 && s.compress_method == 6 &&
                           s.header_level == 1 && s.generic_format && !s.extract_directory; }},
        {"xq0", [&] { return !s.quiet && s.quiet_mode == 0 && s.force; }},
        {"xq1", [&] { return !s.quiet && s.quiet_mode == 1 && s.force; }},
        {"aq2", [&] { return s.quiet && s.quiet_mode == 0 && s.force && s.header_level == 2; }},
        {"aq", [&] { return s.quiet && s.force; }},
        {"xf", [&] { return s.force && !s.quiet; }},
        {"xv", [&] { return s.verbose; }},
        {"an", [&] { return s.noexec; }},
        {"at", [&] { return s.text_mode && !s.euc_mode; }},
        {"ae", [&] { return s.text_mode && s.euc_mode; }},
        {"ad", [&] { return s.delete_after_append; }},
        {"xi", [&] { return s.ignore_directory; }},
        {"az", [&] { return s.compress_method == 0; }},
        {"ao5", [&] { return s.compress_method == 5 && s.header_level == 1; }},
        {"ao6", [&] { return s.compress_method == 6; }},
        {"ao", [&] { return s.compress_method == 1 && s.header_level == 0; }},
        {"ao5z", [&] { return s.compress_method == 0; }},  // a later letter wins
        {"a2g", [&] { return s.header_level == 0 && s.generic_format; }},
        {"ag2", [&] { return s.header_level == 2; }},
        {"aU", [&] { return !s.generic_format && s.header_level == 1; }},
        {"a2U", [&] { return !s.generic_format && s.header_level == 2; }},
        {"aUg", [&] { return s.generic_format && s.header_level == 0; }},  // g after U: the generic form
        {"agU0", [&] { return !s.generic_format && s.header_level == 0; }},
        {"a0", [&] { return s.header_level == 0; }},
        {"xp", [&] { return s.cmd == CMD_EXTRACT && !s.output_to_stdout; }},
        {"xw=/tmp/outv", [&] { return s.extract_directory == "/tmp/outv"; }},
        {"xw/tmp/o", [&] { return s.extract_directory == "/tmp/o"; }},
        {"xw", [&] { return s.extract_directory == ""; }},
        {"xw=", [&] { return s.extract_directory == ""; }},
        {"xwQ=z", [&] { return s.extract_directory == "Q=z"; }},  // w takes the rest
        {"xfw==", [&] { return s.force && s.extract_directory == "="; }},
    };
    // The settings object is shared by the whole table, so the cases also show that nothing is
    // carried over: xf comes after aq and still expects quiet to be off, and ao5 comes after az
    // and expects method 5.
    for (const Case& c : cases) {
        const Parsed p = parse({c.arg, "arc", "f"});
        EXPECT_EQ(p.status, 0) << c.arg;
        EXPECT_EQ(p.err, "") << c.arg;
        EXPECT_TRUE(c.holds()) << c.arg;
    }
}

TEST(CommandLineOptions, OptionMessages) {
    struct Case { const char* arg; const char* err; };
    // An o is judged together with the character after it, so the message names the pair, as in
    // "oz", while an o at the end of the word is accepted. Parsing stops at the first bad letter:
    // xvQf reports Q and nothing more.
    const Case cases[] = {
        {"aoz", "Kiv: error option oz\n"},
        {"ao1", "Kiv: error option o1\n"},
        {"aoo", "Kiv: error option oo\n"},
        {"xQ", "Kiv: Unknown option 'Q'.\n"},
        {"xvQf", "Kiv: Unknown option 'Q'.\n"},
        {"x3", "Kiv: Unknown option '3'.\n"},
        {"aq5", "Kiv: Unknown option '5'.\n"},
        {"x-", "Kiv: Unknown option '-'.\n"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse({c.arg, "arc"});
        EXPECT_EQ(p.status, 1) << c.arg;
        // Equality also shows that a bad option letter gets its one line without the usage text,
        // unlike a bad command letter or an unknown long option.
        EXPECT_EQ(p.err, c.err) << c.arg;
    }
    EXPECT_EQ(parse({}).err, usage_text);
}

TEST(CommandLineOptions, ArchiveNameAndWhereTheNamesComeFrom) {
    // What the parser decides depends on where the tests are run from, so the expected values are
    // worked out from the same question and hold both at a terminal and under a build server.
    const bool stdin_is_terminal = ::isatty(STDIN_FILENO);
    // One argument: an archive to list, never letters.
    ASSERT_EQ(parse({"-x"}).status, 0);
    EXPECT_EQ(settings.cmd, CMD_LIST);
    EXPECT_EQ(settings.archive_name, "-x");
    EXPECT_EQ(settings.get_filename_from_stdin, !stdin_is_terminal);

    ASSERT_EQ(parse({"a", "arc", "f2", "f1"}).status, 0);
    // File arguments on the command line settle the matter: standard input is then left alone,
    // even when it is a pipe.
    EXPECT_FALSE(settings.get_filename_from_stdin);
    ASSERT_EQ(settings.cmd_filev.size(), 2u);
    EXPECT_STREQ(settings.cmd_filev[0], "f2");  // sorting is the next step's

    ASSERT_EQ(parse({"l", "arc"}).status, 0);
    // A command and an archive without file arguments: names are to come from standard input
    // unless that is a terminal. The parser just sets the flag here; the list stays empty until
    // the names are read in a later step.
    EXPECT_EQ(settings.get_filename_from_stdin, !stdin_is_terminal);
    EXPECT_TRUE(settings.cmd_filev.empty());

    // "-" never takes names from standard input; adding to standard output is quiet.
    ASSERT_EQ(parse({"a", "-"}).status, 0);
    EXPECT_FALSE(settings.get_filename_from_stdin);
    // The expectation follows the real standard output of the test, which the capture of standard
    // error does not touch. At a terminal the quiet setting stays off.
    EXPECT_EQ(settings.quiet, !::isatty(STDOUT_FILENO));
    ASSERT_EQ(parse({"x", "-"}).status, 0);
    // Extracting from "-" does not turn quiet on, and the value left by the adding case before it
    // must be gone.
    EXPECT_FALSE(settings.quiet);
    ASSERT_EQ(parse({"-"}).status, 0);
    // A lone "-" is accepted as the archive of the one-argument form, although the same word in
    // front of an archive name is refused as a command.
    EXPECT_FALSE(settings.get_filename_from_stdin);
}

TEST(CommandLineOptions, LongOptionsBeforeTheCommandWord) {
    using Strings = std::vector<std::string>;
    const RunSettings& s = settings;
    // Copies the file arguments into strings, because the settings hold character pointers and
    // comparing those would compare addresses instead of names.
    const auto files = [&] { return Strings(s.cmd_filev.begin(), s.cmd_filev.end()); };
    struct Case { std::vector<std::string> args; std::function<bool()> holds; };
    // A value runs from the first equals sign to the end of the word, so --exclude=a=b gives the
    // pattern a=b. Repeated pattern and list options add up in the order given, while for a
    // repeated --format the last one wins. Taking the patterns from "-" uses up standard input, so
    // names are not read from it as well.
    const Case cases[] = {
        {{"--exclude=*.o", "--exclude=a=b", "x", "arc"},
         [&] { return s.exclude_patterns == Strings{"*.o", "a=b"} && s.cmd == CMD_EXTRACT && s.archive_name == "arc"; }},
        {{"--exclude-from=ex", "l", "arc", "f"}, [&] { return s.exclude_from == Strings{"ex"} && files() == Strings{"f"}; }},
        // A list of names: standard input is not read for names, whatever it is.
        {{"--files-from=list", "a", "arc"},
         [&] { return s.files_from == Strings{"list"} && !s.get_filename_from_stdin && files().empty(); }},
        {{"--exclude-from=-", "a", "arc"}, [&] { return !s.get_filename_from_stdin; }},
        {{"--files-from=-", "--files-from=l2", "a", "arc", "f"},
         [&] { return s.files_from == Strings{"-", "l2"} && files() == Strings{"f"}; }},
        {{"--null", "l", "arc"}, [&] { return s.null_separated && s.list_format == ListFormat::text; }},
        {{"--format=json", "v", "arc"}, [&] { return s.list_format == ListFormat::json && s.verbose_listing; }},
        {{"--format=json", "--format=text", "l", "arc"}, [&] { return s.list_format == ListFormat::text; }},
        {{"--format=json", "arc"}, [&] { return s.list_format == ListFormat::json && s.cmd == CMD_LIST; }},
        // "--" ends them: a lone word after it is an archive, whatever it looks like.
        {{"--", "--x"}, [&] { return s.cmd == CMD_LIST && s.archive_name == "--x"; }},
        {{"--null", "--", "-x"}, [&] { return s.cmd == CMD_LIST && s.archive_name == "-x" && s.null_separated; }},
        {{"--exclude=a", "--", "xq", "--exclude=b"},
         [&] { return s.exclude_patterns == Strings{"a"} && s.quiet && s.archive_name == "--exclude=b"; }},
        // From the command word on, nothing is a long option.
        {{"l", "arc", "--exclude=c", "--"},
         [&] { return s.exclude_patterns.empty() && files() == Strings{"--exclude=c", "--"}; }},
        {{"--exclude=e", "--exclude-from=x", "--files-from=f", "--null", "--format=text", "lq", "--", "n"},
         [&] {
             return s.exclude_patterns == Strings{"e"} && s.exclude_from == Strings{"x"} && s.files_from == Strings{"f"} &&
                    s.null_separated && s.archive_name == "--" && files() == Strings{"n"};
         }},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.status, 0) << testing::PrintToString(c.args);
        EXPECT_EQ(p.err, "") << testing::PrintToString(c.args);
        EXPECT_TRUE(c.holds()) << testing::PrintToString(c.args);
    }
    // Without them, nothing of theirs is set.
    ASSERT_EQ(parse({"l", "arc"}).status, 0);
    // The last case of the table set both kinds of patterns, a list file and the NUL flag, so
    // empty values here prove that a parse starts afresh and does not add to the one before.
    EXPECT_TRUE(s.exclude_patterns.empty() && s.exclude_from.empty() && s.files_from.empty() && !s.null_separated &&
                s.list_format == ListFormat::text);
}

// --- Names read from standard input.

struct StdinNames {
    std::vector<std::string> names;
    std::string err;
    // Taken from the run's error flag before read_names() clears it again. It tells a complaint
    // that lets the run go on from a clean read.
    bool error_seen;
};

// Feeds `input` to the reader through a temporary file and gathers the names, the messages and the
// error flag. It suits input that lets the reader return; a case that ends the run has to catch
// RunEnded itself.
StdinNames read_names(const std::string& input) {
    std::FILE* fp = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), fp);
    // Going back to the start is needed to read what was written, and C also demands a
    // repositioning or a flush between writing and reading one stream.
    std::rewind(fp);
    std::vector<char*> v;
    // The run object is shared between tests, so the flag is cleared before the read to make the
    // result this call's own, and again at the end to keep it from reaching later tests.
    test_run().clear_error_reported();
    testing::internal::CaptureStderr();
    read_names_from_stream(test_run(), fp, v);
    StdinNames r{{}, testing::internal::GetCapturedStderr(), test_run().error_reported()};
    std::fclose(fp);
    for (char* p : v) {
        r.names.emplace_back(p);
        // The reader hands over names allocated with malloc, and the caller has to free them. They
        // do not depend on the stream, which is already closed by now.
        std::free(p);
    }
    test_run().clear_error_reported();
    return r;
}

TEST(CommandLineStdinNames, OneNamePerLine) {
    const std::string long300(300, 'n');
    // Blank lines yield no name, a carriage return stays part of its name, and the last line
    // counts without a newline. Six newlines thus give four names.
    const StdinNames r = read_names("a\n\n\nb c\r\n" + long300 + "\nlast");
    EXPECT_EQ(r.names, (std::vector<std::string>{"a", "b c\r", long300, "last"}));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_names("").names.empty());
    EXPECT_TRUE(read_names("\n\n").names.empty());
    std::string many;
    for (int i = 0; i < 1000; ++i) many += std::to_string(i) + "\n";
    const StdinNames m = read_names(many);
    ASSERT_EQ(m.names.size(), 1000u);
    EXPECT_EQ(m.names[999], "999");
}

TEST(CommandLineStdinNames, ALineTooLongForTheNameBuffersIsRefusedWhole) {
    // One byte of the buffer is kept for the terminating NUL, so NAME_BUFFER - 1 characters is the
    // longest name that passes. The refused one is exactly one character longer, which pins the
    // limit from both sides.
    const std::string longest(NAME_BUFFER - 1, 'k');
    const std::string too_long = std::string(40, 'L') + std::string(NAME_BUFFER - 40, 'x');
    const StdinNames r = read_names("a\n" + too_long + "\n" + longest + "\nb\n");
    // The rest of the refused line must be skipped up to its newline, or its tail would turn up as
    // a name of its own. The names around it are still taken.
    EXPECT_EQ(r.names, (std::vector<std::string>{"a", longest, "b"}));
    EXPECT_EQ(r.err, "Kiv: Error: File name too long, ignored " + std::string(40, 'L') + "...\n");
    EXPECT_TRUE(r.error_seen);
}

TEST(CommandLineStdinNames, OnlyRefusedNamesEndTheRunInsteadOfSelectingEverything) {
    // An empty list would select every member: "kiv d" would then empty the archive.
    const std::string too_long(NAME_BUFFER, 'x');
    std::FILE* fp = std::tmpfile();
    std::fwrite(too_long.data(), 1, too_long.size(), fp);
    std::rewind(fp);
    std::vector<char*> v;
    testing::internal::CaptureStderr();
    // Stays 0 if the reader returns normally, so the check for 1 below fails when the run was not
    // ended.
    int status = 0;
    try {
        read_names_from_stream(test_run(), fp, v);
    } catch (const RunEnded& e) {
        status = e.status;
    }
    // Fetched after the catch, so the capture is ended on both paths.
    const std::string err = testing::internal::GetCapturedStderr();
    std::fclose(fp);
    test_run().clear_error_reported();
    EXPECT_EQ(status, 1);
    // A search and not an equality, since the complaint about the long name is printed as well.
    EXPECT_NE(err.find("Kiv: Fatal error: No usable file name on standard input\n"), std::string::npos);
}

// --- Whole runs.

TEST(CommandLineRun, UsageAndOptionErrorsEndWithStatusOne) {
    struct Case { std::vector<std::string> args; std::string err; };
    const Case cases[] = {
        {{}, usage_text},
        {{"--x", "arc"}, "Kiv: Unknown option '--x'.\n" + usage_text},
        {{"k", "arc"}, usage_text},
        {{"aoz", "arc"}, "Kiv: error option oz\n"},
        {{"xQ", "arc"}, "Kiv: Unknown option 'Q'.\n"},
    };
    for (const Case& c : cases) {
        const auto r = run_kiv(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLineRun, AMissingArchiveIsFatal) {
    TempDir dir;
    for (const char* cmd : {"x", "p", "t", "d"}) {
        const auto r = run_kiv({cmd, dir / "nothere"});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err, "Kiv: Fatal error: " + (dir / "nothere") + ": No such file or directory\n") << cmd;
    }
    // Named with a known suffix, a directory is reported as one.
    test::write_file(dir / "d.kvz.kvz", "");
    // A directory with the very name asked for, next to a file that adding the suffix once more
    // would find. The error must be about the directory and not pass on to that file.
    ASSERT_EQ(::mkdir((dir / "d.kvz").c_str(), 0700), 0);
    const auto r = run_kiv({"x", dir / "d.kvz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Kiv: Fatal error: " + (dir / "d.kvz") + ": Is a directory\n");
}

// An archive of stored members whose listing shows the names.
std::string archive_holding(std::initializer_list<const char*> names) {
    std::string archive;
    for (const char* name : names) {
        test::FixtureMember m;
        m.name = name;
        m.data = "data";
        // The checksum has to match the data for the member to be a sound one; it is computed by
        // the test support's own routine.
        m.crc = test::slow_crc16(m.data);
        archive += test::build_member(m);
    }
    // A zero byte where the next header would begin marks the end of the archive. It is built with
    // a count because a "\0" literal would convert to an empty string and add nothing.
    return archive + std::string(1, '\0');
}

struct CommandLineRunIn : ::testing::Test {
    TempDir dir;
    // Runs the program inside the temporary directory, so bare names such as "arc" are looked up
    // there. Without input, standard input is the null device, which is no terminal either: the
    // program then reads an empty list of names.
    test::RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        test::RunOptions options;
        options.cwd = dir.path();
        options.input = input;
        options.stdin_from_null = input.empty();
        return run_kiv(args, options);
    }
    // The member names that a quiet listing shows.
    std::string listed(const test::RunResult& r) {
        std::string names;
        // Names are looked for with a space before and a newline after, so "C" is not found inside
        // "IN_ARC". The result follows the order of this table, not of the archive, and each name
        // in it is followed by a space.
        for (const char* n : {"IN_ARC", "IN_KVZ", "IN_LZS", "A", "B", "C"})
            if (r.out.find(" " + std::string(n) + "\n") != std::string::npos) names += std::string(n) + " ";
        return names;
    }
};

TEST_F(CommandLineRunIn, TheOneArgumentFormProbesTheExtensionsInOrder) {
    // The files are added from the lowest rank to the highest and stay in place, so each further
    // run has one more candidate and must prefer the new one: first .lzs, then .kvz, then the
    // exact name.
    test::write_file(dir / "arc.lzs", archive_holding({"IN_LZS"}));
    EXPECT_EQ(listed(run({"arc"})), "IN_LZS ");
    test::write_file(dir / "arc.kvz", archive_holding({"IN_KVZ"}));
    EXPECT_EQ(listed(run({"arc"})), "IN_KVZ ");
    test::write_file(dir / "arc", archive_holding({"IN_ARC"}));
    const auto r = run({"arc"});
    EXPECT_EQ(listed(r), "IN_ARC ");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandLineRunIn, NamesFromStandardInputSelectMembers) {
    test::write_file(dir / "abc.kvz", archive_holding({"A", "B", "C"}));
    // The names arrive as C, then A, with a blank line that selects nothing. "A C " comes from the
    // fixed order in listed().
    EXPECT_EQ(listed(run({"lq", "abc"}, "C\n\nA\n")), "A C ");
    EXPECT_EQ(listed(run({"lq", "abc"})), "A B C ");  // an empty list selects every member
    // A refused name is no selection; the run reports it and ends with status 2.
    const auto r = run({"lq", "abc"}, std::string(2000, 'B') + "\nC\n");
    EXPECT_EQ(listed(r), "C ");
    EXPECT_EQ(r.err, "Kiv: Error: File name too long, ignored " + std::string(40, 'B') + "...\n");
    // Status 2 marks a run that did its work but reported an error; a fatal one ends with 1.
    EXPECT_EQ(r.status, 2);
}

TEST_F(CommandLineRunIn, ASelfExtractingArchiveIsReadAfterItsProgram) {
    // Puts 3002 bytes in front of the first member's header, so a listing that shows A proves that
    // the reader searched past the program.
    const std::string program = "MZ" + std::string(3000, '\x90');
    test::write_file(dir / "arc.exe", program + archive_holding({"A"}));
    auto r = run({"lq", "arc.exe"});
    EXPECT_EQ(listed(r), "A ");
    EXPECT_EQ(r.status, 0);
    // ".x" marks a self-extracting name too.
    test::write_file(dir / "sfx.x", program + archive_holding({"B"}));
    EXPECT_EQ(listed(run({"lq", "sfx.x"})), "B ");
    // Without a header in the program's first bytes, the archive is read from its beginning.
    test::write_file(dir / "plain.com", archive_holding({"C"}));
    EXPECT_EQ(listed(run({"lq", "plain.com"})), "C ");
}

}  // namespace
}  // namespace kiv

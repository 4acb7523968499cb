// The manual page: it renders without warnings, carries the program's version, and describes
// every command and option letter that the program accepts (and no letter that it refuses).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "base/settings.h"
#include "cli/options.h"

namespace kiv {
namespace {

const std::string page_path = std::string(KIV_SOURCE_DIR) + "/doc/kiv.1";

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Shell {
    int status;
    std::string output;  // standard output and standard error together
};

Shell shell(const std::string& command) {
    Shell r{-1, ""};
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.output.append(buffer, n);
    const int w = ::pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

bool have(const std::string& tool) { return shell("command -v " + tool).status == 0; }

// CI installs the tools (.ci/run); elsewhere a missing one skips with the reason.
#define REQUIRE_TOOL(tool)                                                                    \
    do {                                                                                      \
        if (!have(tool)) {                                                                    \
            if (std::getenv("CI")) FAIL() << tool << " is missing (.ci/run installs it)";     \
            GTEST_SKIP() << tool << " is not installed";                                      \
        }                                                                                     \
    } while (0)

// The program's page and the library's.
TEST(Manual, RendersWithoutWarnings) {
    for (const std::string& page : {page_path, std::string(KIV_SOURCE_DIR) + "/doc/kiv.3"}) {
        {
            SCOPED_TRACE("groff " + page);
            REQUIRE_TOOL("groff");
            const Shell r = shell("groff -man -ww -z '" + page + "'");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.output, "");
        }
        {
            SCOPED_TRACE("mandoc " + page);
            REQUIRE_TOOL("mandoc");
            const Shell r = shell("mandoc -T lint '" + page + "'");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.output, "");
        }
    }
}

TEST(Manual, CarriesTheConfiguredVersion) {
    std::string build = KIV_BINARY;
    build.erase(build.rfind('/'));
    const std::string cache = read_text(build + "/CMakeCache.txt");
    const std::string key = "CMAKE_PROJECT_VERSION:STATIC=";
    const std::size_t at = cache.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::string version = cache.substr(at + key.size(), cache.find('\n', at) - at - key.size());
    for (const std::string& path : {page_path, std::string(KIV_SOURCE_DIR) + "/doc/kiv.3"}) {
        const std::string page = read_text(path);
        const std::string title = page.substr(0, page.find('\n'));
        EXPECT_NE(title.find("\"kiv " + version + "\""), std::string::npos) << title;
    }
}

// The tags of the .TP entries in one section, font escapes removed, split at commas:
// ".BR x \", \" e" gives "x" and "e".
std::set<std::string> entry_tags(const std::string& page, const std::string& section) {
    std::set<std::string> tags;
    std::istringstream in(page);
    bool inside = false, tag_next = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0) {
            inside = line == ".SH " + section;
            continue;
        }
        if (!inside) continue;
        if (line == ".TP") {
            tag_next = true;
            continue;
        }
        if (!tag_next) continue;
        tag_next = false;
        std::string text;
        bool quoted = false;
        for (std::size_t i = line.find(' ') + 1; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && i + 1 < line.size()) {
                ++i;
                if (line[i] == 'f') ++i;  // a font change
                else text += line[i];     // "\-" and the like
            } else if (c != ' ' || quoted) {
                text += c;
            }
        }
        for (std::size_t from = 0; from <= text.size();) {
            std::size_t comma = text.find(',', from);
            if (comma == std::string::npos) comma = text.size();
            std::string item = text.substr(from, comma - from);
            while (!item.empty() && item.front() == ' ') item.erase(0, 1);
            if (!item.empty()) tags.insert(item);
            from = comma + 1;
        }
    }
    return tags;
}

// Whether the command line "kiv <first> arc" is accepted.
bool accepted(const std::string& first) {
    std::string a0 = "kiv", a1 = first, a2 = "arc";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    RunSettings settings;
    testing::internal::CaptureStderr();  // the usage text and option messages of the refusals
    const int status = parse_command_line(3, argv, settings);
    testing::internal::GetCapturedStderr();
    return status == 0;
}

// Every letter that the program accepts, and how the page names it.
const std::vector<std::string> command_letters = {"a", "u", "m", "c", "d", "x", "e", "p", "t", "l", "v"};
const std::vector<std::string> option_letters = {"q", "f", "v", "n", "t", "e", "d", "i",
                                                 "z", "g", "0", "1", "2", "o", "w", "p", "U"};
// Two-letter forms that mean more than their two letters; "w" is named as "w=dir".
const std::vector<std::string> option_forms = {"q0", "q1", "o5", "o6", "w=dir"};

TEST(Manual, TheLetterTablesAreWhatTheProgramAccepts) {
    // Checked against the parser, so that a letter added to the program fails here until the
    // page and these tables have it too.
    std::set<std::string> commands, options;
    for (int c = 0x21; c < 0x7F; ++c) {
        const std::string letter(1, static_cast<char>(c));
        if (c != '-' && accepted(letter)) commands.insert(letter);
        if (accepted("l" + letter)) options.insert(letter);
    }
    EXPECT_EQ(commands, std::set<std::string>(command_letters.begin(), command_letters.end()));
    EXPECT_EQ(options, std::set<std::string>(option_letters.begin(), option_letters.end()));
    for (const std::string& form : option_forms) EXPECT_TRUE(accepted("l" + form)) << form;
}

TEST(Manual, EveryLetterHasItsEntry) {
    const std::string page = read_text(page_path);
    const std::set<std::string> commands = entry_tags(page, "COMMANDS");
    const std::set<std::string> options = entry_tags(page, "OPTIONS");
    EXPECT_EQ(commands, std::set<std::string>(command_letters.begin(), command_letters.end()));
    std::set<std::string> expected(option_letters.begin(), option_letters.end());
    expected.erase("w");
    expected.insert(option_forms.begin(), option_forms.end());
    EXPECT_EQ(options, expected);
}

}  // namespace
}  // namespace kiv

#include "cli/options.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "base/file.h"
#include "base/run_context.h"
#include "base/settings.h"
#include "commands/commands.h"
#include "services/archive.h"

namespace kiv {
namespace {

#ifndef KIV_VERSION
#error "KIV_VERSION is set by the build"
#endif

// To standard error after a wrong command line; to standard output when asked for with --help.
void print_tiny_usage(std::FILE* to = stderr) {
    // The banner: the version, and what the command line cannot say.
    std::fputs("kiv version " KIV_VERSION "\n"
               "threads: KIV_THREADS=<n> in the environment (default: every processor it may use)\n",
               to);
    std::fputs(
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
        "                                     U  UNIX form: paths, modes, times (a/u/m/c)\n",
        to);
    std::fputs("                                     e  TEXT code convert from/to EUC\n", to);
    std::fputs("                                     o5/o6 method -kv5-/-kv6- (default) (a/u)\n"
               "                                     w=<dir> temporary directory (a/u/m)\n"
               "       kiv [--long-option...] [--] {command}[options] archive_file [file...]\n"
               "long options (before the command; FILE - is standard input):\n"
               " --exclude=PATTERN    leave out files (a/u/m/c) or members (l/v/x/e/p/t/d)\n"
               " --exclude-from=FILE  the patterns to leave out, one per line\n"
               " --files-from=FILE    the file arguments, one per line\n"
               " --null               names from FILE or standard input end in NUL\n"
               " --format=text|json   listing form; json: one object per member and line (l/v)\n"
               " --help, --version    this text; the version\n"
               " --                   ends the long options\n",
               to);
}

// The command letter; false for a letter that names no command.
bool set_command(RunSettings& s, char letter) {
    switch (letter) {
    case 'a': s.cmd = CMD_ADD; break;
    case 'u': s.cmd = CMD_ADD; s.update_if_newer = true; break;
    case 'm': s.cmd = CMD_ADD; s.delete_after_append = true; break;
    case 'c': s.cmd = CMD_ADD; s.new_archive = true; break;
    case 'd': s.cmd = CMD_DELETE; break;
    case 'x': case 'e': s.cmd = CMD_EXTRACT; break;
    case 'p': s.cmd = CMD_EXTRACT; s.output_to_stdout = true; break;
    case 't': s.cmd = CMD_EXTRACT; s.verify_mode = true; break;
    case 'l': s.cmd = CMD_LIST; break;
    case 'v': s.cmd = CMD_LIST; s.verbose_listing = true; break;
    default: return false;
    }
    return true;
}

// The option letters after the command letter; 0, or 1 after an option message.
int parse_option_letters(RunSettings& s, const char* p) {
    while (*p) {
        const char c = *p++;
        switch (c) {
        case 'q':
            if (*p == '0' || *p == '1') {
                s.quiet_mode = *p++ - '0';
            } else {
                s.quiet = true;
            }
            s.force = true;
            break;
        case 'f': s.force = true; break;
        case 'v': s.verbose = true; break;
        case 'n': s.noexec = true; break;
        case 't': s.text_mode = true; break;
        case 'e': s.text_mode = true; s.euc_mode = true; break;
        case 'd': s.delete_after_append = true; break;
        case 'i': s.ignore_directory = true; break;
        case 'z': s.compress_method = KV0; break;
        case 'g': s.generic_format = true; s.form_letter = true; s.header_level = 0; break;
        case 'U': s.generic_format = false; s.form_letter = true; break;
        case '0': case '1': case '2': s.header_level = c - '0'; break;
        case 'o':
            if (*p == '5' || *p == '6') {
                s.compress_method = *p++ == '5' ? KV5 : KV6;
            } else if (*p == '\0') {
                s.compress_method = KV1;
                s.header_level = 0;
            } else {
                std::fprintf(stderr, "Kiv: error option o%c\n", *p);
                return 1;
            }
            break;
        case 'w':
            if (*p == '=') ++p;
            s.extract_directory = std::string(p);
            return 0;
        case 'p': break;
        default:
            std::fprintf(stderr, "Kiv: Unknown option '%c'.\n", c);
            return 1;
        }
    }
    return 0;
}

enum class LongOption { taken, help, version, unknown, malformed };

// One word of the long options before the command word.  A value follows "=" and is never
// empty; a word without a value takes none.
LongOption read_long_option(RunSettings& s, const char* word) {
    enum class Key { null, help, version, exclude, exclude_from, files_from, format };
    static constexpr struct {
        std::string_view name;
        Key key;
        bool takes_value;
    } known[] = {
        {"--null", Key::null, false},
        {"--help", Key::help, false},
        {"--version", Key::version, false},
        {"--exclude", Key::exclude, true},
        {"--exclude-from", Key::exclude_from, true},
        {"--files-from", Key::files_from, true},
        {"--format", Key::format, true},
    };
    const char* const equals = std::strchr(word, '=');
    const std::string_view name(word, equals ? static_cast<std::size_t>(equals - word) : std::strlen(word));
    const char* const value = equals ? equals + 1 : nullptr;
    const auto option = std::find_if(std::begin(known), std::end(known), [&](const auto& k) { return k.name == name; });
    if (option == std::end(known)) return LongOption::unknown;
    if (option->takes_value ? value == nullptr || *value == '\0' : value != nullptr) return LongOption::malformed;
    switch (option->key) {
    case Key::help: return LongOption::help;
    case Key::version: return LongOption::version;
    case Key::null: s.null_separated = true; break;
    case Key::exclude: s.exclude_patterns.emplace_back(value); break;
    case Key::exclude_from: s.exclude_from.emplace_back(value); break;
    case Key::files_from: s.files_from.emplace_back(value); break;
    case Key::format:
        if (std::strcmp(value, "json") == 0)
            s.list_format = ListFormat::json;
        else if (std::strcmp(value, "text") == 0)
            s.list_format = ListFormat::text;
        else
            return LongOption::malformed;
        break;
    }
    return LongOption::taken;
}

// A long option that the rest of the command line makes wrong: the message, then the usage text.
int refuse_long_option(const char* word, const char* reason) {
    std::fprintf(stderr, "Kiv: error option %s (%s)\n", word, reason);
    print_tiny_usage();
    return 1;
}

void run_command(RunContext& run, const RunSettings& settings) {
    switch (settings.cmd) {
    case CMD_EXTRACT: cmd_extract(run, settings); break;
    case CMD_ADD: cmd_add(run, settings); break;
    case CMD_LIST: cmd_list(run, settings); break;
    case CMD_DELETE: cmd_delete(run, settings); break;
    default: break;
    }
}

// An archive written to standard output ("-") is bytes for a file or a pipe, never for a screen:
// such a run ends before anything is read or written.
void refuse_terminal_archive(RunContext& run, const RunSettings& settings) {
    if (settings.archive_name != "-" || (settings.cmd != CMD_ADD && settings.cmd != CMD_DELETE)) return;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    errno = 0;
    if (terminal) run.fatal_error("standard output: An archive is not written to a terminal");
}

// The name buffers hold 1023 bytes and a terminator.
constexpr std::size_t LONGEST_NAME = NAME_BUFFER - 1;
// How much of a refused name the message shows.
constexpr std::size_t SHOWN_PREFIX = 40;

// How a message names a list given as "-" or as a file.
const char* shown_list_name(const char* list) { return std::strcmp(list, "-") == 0 ? "standard input" : list; }

// Reads a --files-from or --exclude-from list, whole, into `names` (heap copies).
void read_list(RunContext& run, const std::string& list, std::vector<char*>& names, char delimiter) {
    const bool from_stdin = list == "-";
    std::FILE* const fp = from_stdin ? stdin : std::fopen(list.c_str(), "rb");
    if (!fp) run.fatal_error(list.c_str());
    const File owned(from_stdin ? nullptr : fp);
    read_names_from_stream(run, fp, names, delimiter, list.c_str());
}

}  // namespace

int parse_command_line(int argc, char** argv, RunSettings& settings) {
    init_variable(settings);
    // The long options: every word from the first that begins with "--", up to the command word
    // or a "--" of its own.  From the command word on, the words mean what they always did.
    int first = 1;
    const char* format_word = nullptr;            // the last --format, for its message
    std::vector<const char*> stdin_lists;         // the lists read from standard input ("-")
    while (first < argc && std::strncmp(argv[first], "--", 2) == 0) {
        const char* const word = argv[first++];
        if (word[2] == '\0') break;
        switch (read_long_option(settings, word)) {
        case LongOption::taken: break;
        case LongOption::help: print_tiny_usage(stdout); return 0;
        case LongOption::version: std::fputs("kiv " KIV_VERSION "\n", stdout); return 0;
        case LongOption::unknown:
            std::fprintf(stderr, "Kiv: Unknown option '%s'.\n", word);
            print_tiny_usage();
            return 1;
        case LongOption::malformed:
            std::fprintf(stderr, "Kiv: error option %s\n", word);
            print_tiny_usage();
            return 1;
        }
        if (std::strncmp(word, "--format=", 9) == 0) format_word = word;
        if (std::strcmp(word, "--files-from=-") == 0 || std::strcmp(word, "--exclude-from=-") == 0)
            stdin_lists.push_back(word);
    }
    const int words = argc - first;
    if (words == 0) {
        print_tiny_usage();
        return 1;
    }
    int first_file = first + 2;
    if (words == 1) {
        // A lone argument is the archive to list; nothing in it is read as letters.
        settings.cmd = CMD_LIST;
        settings.archive_name = argv[first];
        first_file = first + 1;
    } else {
        const char* p = argv[first];
        if (*p == '-') ++p;
        if (!set_command(settings, *p)) {
            print_tiny_usage();
            return 1;
        }
        if (parse_option_letters(settings, p + 1) != 0) return 1;
        settings.archive_name = argv[first + 1];
    }
    if (format_word && settings.cmd != CMD_LIST) return refuse_long_option(format_word, "l and v only");
    const bool archive_from_stdin =
        settings.archive_name == "-" && (settings.cmd == CMD_LIST || settings.cmd == CMD_EXTRACT);
    if (archive_from_stdin && !stdin_lists.empty())
        return refuse_long_option(stdin_lists.front(), "standard input holds the archive");
    if (stdin_lists.size() > 1) return refuse_long_option(stdin_lists[1], "standard input is read once");

    const bool no_files = argc <= first_file;
    // isatty sets errno for anything but a terminal; no later message may show that.
    if (settings.archive_name == "-") {
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        errno = 0;
        if (settings.cmd == CMD_ADD && !terminal) settings.quiet = true;
    } else if (no_files && settings.files_from.empty() && stdin_lists.empty()) {
        // Given lists, the run reads standard input only where one of them says "-".
        const bool terminal = ::isatty(STDIN_FILENO) == 1;
        errno = 0;
        if (!terminal) settings.get_filename_from_stdin = true;
    }
    if (!settings.get_filename_from_stdin)
        for (int i = first_file; i < argc; ++i) settings.cmd_filev.push_back(argv[i]);
    return 0;
}

void read_names_from_stream(RunContext& run, std::FILE* in, std::vector<char*>& names, char delimiter,
                            const char* list) {
    char* line = nullptr;
    std::size_t room = 0;
    bool refused = false;
    const std::size_t before = names.size();
    try {
        names.reserve(names.size() + 257);
        for (;;) {
            errno = 0;
            ssize_t got = ::getdelim(&line, &room, delimiter, in);
            if (got < 0) {
                if (errno == ENOMEM) run.fatal_error("Virtual memory exhausted\n");
                // A named list that cannot be read whole is no list: nothing is done with part of it.
                if (list && std::ferror(in)) run.fatal_error(shown_list_name(list));
                break;
            }
            std::size_t n = static_cast<std::size_t>(got);
            if (n > 0 && line[n - 1] == delimiter) line[--n] = '\0';
            if (n == 0) continue;
            if (n > LONGEST_NAME) {
                const std::string shown = std::string(line, SHOWN_PREFIX) + "...";
                errno = 0;
                run.error("File name too long, ignored", shown.c_str());
                refused = true;
                continue;
            }
            // A name holding a zero byte is kept up to that byte, as every later user reads it.
            char* copy = static_cast<char*>(std::malloc(n + 1));
            if (!copy) run.fatal_error("Virtual memory exhausted\n");
            std::memcpy(copy, line, n + 1);
            names.push_back(copy);
        }
    } catch (const std::bad_alloc&) {
        std::free(line);
        errno = 0;
        run.fatal_error("Virtual memory exhausted\n");
    } catch (...) {
        std::free(line);
        throw;
    }
    std::free(line);
    errno = 0;
    // An empty list selects every member: a list emptied by refusals must not become "all".
    if (refused && names.size() == before) {
        if (!list || std::strcmp(list, "-") == 0) run.fatal_error("No usable file name on standard input");
        run.fatal_error(("No usable file name in " + std::string(list)).c_str());
    }
}

namespace {

// The lists that the command line names, read before the command runs: the patterns of the
// --exclude-from files after those of --exclude, and the names from standard input or the
// --files-from lists after the command line's.
void read_lists(RunContext& run, RunSettings& settings, std::vector<char*>& names_read) {
    const char delimiter = settings.null_separated ? '\0' : '\n';
    for (const std::string& list : settings.exclude_from) {
        std::vector<char*> patterns;
        struct FreeAll {
            std::vector<char*>& v;
            ~FreeAll() { for (char* p : v) std::free(p); }
        } const free_all{patterns};
        read_list(run, list, patterns, '\n');
        settings.exclude_patterns.insert(settings.exclude_patterns.end(), patterns.begin(), patterns.end());
    }
    if (settings.get_filename_from_stdin) read_names_from_stream(run, stdin, names_read, delimiter);
    for (const std::string& list : settings.files_from) read_list(run, list, names_read, delimiter);
    settings.cmd_filev.insert(settings.cmd_filev.end(), names_read.begin(), names_read.end());
}

// A lone word like "-h" or "-help" that names no file (not even with an extension that the
// archive's probing adds) was meant as an option.
bool meant_as_an_option(const char* word) {
    if (word[0] != '-' || word[1] == '\0' || word[1] == '-') return false;
    struct stat st;
    for (const char* extension : {"", ".kvz", ".lzs"})
        if (::stat((std::string(word) + extension).c_str(), &st) == 0) return false;
    return true;
}

}  // namespace

int kiv_main(int argc, char** argv) {
    // A closed pipe or a file size limit must come back as a failed write, so that the run
    // reports it and removes what it was writing, rather than end the process on the spot.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    RunContext run;
    int status = 0;
    RunSettings settings;
    // The names read from standard input, kept for the whole run (the file list may drop some).
    std::vector<char*> names_read;
    try {
        try {
            status = parse_command_line(argc, argv, settings);
            if (status == 0) refuse_terminal_archive(run, settings);
            if (status == 0) {
                if (settings.cmd != CMD_NONE) read_lists(run, settings, names_read);
                sort_files(settings.cmd_filev);
                run_command(run, settings);
                status = run.error_reported() ? 2 : 0;
            }
        } catch (const std::bad_alloc&) {
            errno = 0;
            run.fatal_error("Not enough memory");
        }
    } catch (const RunEnded& ended) {
        status = ended.status;
        if (argc == 2 && meant_as_an_option(argv[1])) std::fputs("Try 'kiv --help'.\n", stderr);
    }
    for (char* name : names_read) std::free(name);
    // Listings, printed members and progress lines that never arrived are no success (a run
    // that ended with a fatal error has said so already).  Once the new archive is in place the
    // run has done its work (a move has removed its files too): the failure is an error then,
    // not the fatal one that promises an archive left as it was.
    if ((run.flush_output(stdout) != 0 || std::ferror(stdout)) && status != 1) {
        const int reason = run.standard_output_errno();
        errno = reason != 0 ? reason : EIO;
        if (run.archive_committed()) {
            run.error("standard output:", "");
            status = 2;
        } else {
            try {
                run.fatal_error("standard output");
            } catch (const RunEnded& ended) {
                status = ended.status;
            }
        }
    }
    return status;
}

}  // namespace kiv

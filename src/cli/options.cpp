#include "cli/options.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/types.h>
#include <unistd.h>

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

}  // namespace

int parse_command_line(int argc, char** argv, RunSettings& settings) {
    init_variable(settings);
    // A leading --format=json or --format=text chooses the listing's form.
    for (; argc > 2 && std::strncmp(argv[1], "--format=", 9) == 0; --argc, ++argv) {
        const std::string value = argv[1] + 9;
        if (value != "json" && value != "text") return print_tiny_usage(), 1;
        settings.list_format = value == "json" ? ListFormat::json : ListFormat::text;
    }
    if (argc < 2) {
        print_tiny_usage();
        return 1;
    }
    // Only the whole command line "kiv --help" or "kiv --version": the text goes to standard
    // output and the run ends with no command set (status 0).  With anything after it, or
    // spelt otherwise, the argument means what it always did.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_tiny_usage(stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("kiv " KIV_VERSION "\n", stdout);
        return 0;
    }
    int first_file = 3;
    if (argc == 2) {
        // A lone argument is the archive to list; nothing in it is read as letters.
        settings.cmd = CMD_LIST;
        settings.archive_name = argv[1];
        first_file = 2;
    } else {
        const char* p = argv[1];
        if (*p == '-') ++p;
        if (!set_command(settings, *p)) {
            print_tiny_usage();
            return 1;
        }
        if (parse_option_letters(settings, p + 1) != 0) return 1;
        settings.archive_name = argv[2];
    }
    const bool no_files = argc <= first_file;
    // isatty sets errno for anything but a terminal; no later message may show that.
    if (settings.archive_name == "-") {
        const bool terminal = ::isatty(STDOUT_FILENO) == 1;
        errno = 0;
        if (settings.cmd == CMD_ADD && !terminal) settings.quiet = true;
    } else if (no_files) {
        const bool terminal = ::isatty(STDIN_FILENO) == 1;
        errno = 0;
        if (!terminal) settings.get_filename_from_stdin = true;
    }
    if (!settings.get_filename_from_stdin)
        for (int i = first_file; i < argc; ++i) settings.cmd_filev.push_back(argv[i]);
    return 0;
}

void read_names_from_stream(RunContext& run, std::FILE* in, std::vector<char*>& names) {
    char* line = nullptr;
    std::size_t room = 0;
    bool refused = false;
    try {
        names.reserve(names.size() + 257);
        for (;;) {
            errno = 0;
            ssize_t got = ::getline(&line, &room, in);
            if (got < 0) {
                if (errno == ENOMEM) run.fatal_error("Virtual memory exhausted\n");
                break;
            }
            std::size_t n = static_cast<std::size_t>(got);
            if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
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
    if (refused && names.empty()) run.fatal_error("No usable file name on standard input");
}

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
                if (settings.get_filename_from_stdin) {
                    read_names_from_stream(run, stdin, names_read);
                    settings.cmd_filev = names_read;
                }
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

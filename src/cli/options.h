// The entry point: command line to run settings, the file list, and the one command.
#pragma once

#include <cstdio>
#include <vector>

#include "base/run_context.h"
#include "base/settings.h"

namespace kiv {

// The whole program: parses the command line, runs one command, returns the exit status
// (0, 1 after the usage text, an option message or a fatal error, 2 after a reported error).
int kiv_main(int argc, char** argv);

// Resets the settings and fills them from the command line, up to deciding whether names come
// from standard input (not read here).  Returns 0 to go on, or 1 after the usage text or an
// option message was written.  After "--help" or "--version" alone it writes the text to
// standard output and returns 0 with no command set.  The file arguments point into argv.
int parse_command_line(int argc, char** argv, RunSettings& settings);

// Appends one heap-copied name per line of `in` to `names`: one trailing newline removed, empty
// lines skipped, a line too long for the name buffers refused with an error and not split.
void read_names_from_stream(RunContext& run, std::FILE* in, std::vector<char*>& names);

}  // namespace kiv

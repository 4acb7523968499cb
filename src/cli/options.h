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
// from standard input (not read here, nor the lists that long options name).  Returns 0 to go
// on, or 1 after the usage text or an option message was written.  After "--help" or
// "--version" among the long options it writes the text to standard output and returns 0 with
// no command set.  The file arguments point into argv.
int parse_command_line(int argc, char** argv, RunSettings& settings);

// Appends one heap-copied name per line of `in` to `names`: one trailing delimiter removed,
// empty names skipped, a name too long for the name buffers refused with an error and not split.
// `list` is the name of a list given on the command line ("-" for standard input), or none for
// the names that standard input holds unasked; a named list that cannot be read is fatal.
void read_names_from_stream(RunContext& run, std::FILE* in, std::vector<char*>& names, char delimiter = '\n',
                            const char* list = nullptr);

}  // namespace kiv

// The run settings: filled in by the command line, then handed to the command as a constant.
// A value that a command changes for a span of its run is a copy of its own, never this record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/method_number.h"

namespace kiv {

enum Command : int { CMD_NONE = 0, CMD_EXTRACT = 1, CMD_ADD = 2, CMD_LIST = 3, CMD_DELETE = 4 };

// How l and v print: columns for people, or one JSON object per member for programs.
enum class ListFormat { text, json };

struct RunSettings {
    Command cmd = CMD_NONE;
    bool quiet = false;
    int quiet_mode = 0;
    bool verbose = false;
    bool noexec = false;
    bool force = false;
    bool text_mode = false;
    bool euc_mode = false;
    bool delete_after_append = false;
    MethodNumber compress_method = KV6;  // KV0 (stored), KV1, KV5 or KV6
    int header_level = 1;
    // The form of new members: generic (base names in capitals), or the UNIX form (option U:
    // whole paths, modes, ids, times in seconds, directories and links as members of their own).
    bool generic_format = true;
    // Whether a form letter (g or U) chose it; the default form says so when it meets the other.
    bool form_letter = false;
    bool ignore_directory = false;
    bool verify_mode = false;
    bool output_to_stdout = false;
    std::optional<std::string> extract_directory;  // empty string is not the same as none
    bool update_if_newer = false;
    bool new_archive = false;
    bool verbose_listing = false;
    ListFormat list_format = ListFormat::text;
    bool get_filename_from_stdin = false;
    // --exclude patterns, then those of the --exclude-from files once the run has read them: a
    // file or member that one matches is left out.
    std::vector<std::string> exclude_patterns;
    std::vector<std::string> exclude_from;  // the files to read them from ("-": standard input)
    // --files-from: where the file arguments come from besides the command line (read by the
    // run, like names from standard input); --null: the names read, from these lists or from
    // standard input, end in a zero byte, not a newline.
    std::vector<std::string> files_from;
    bool null_separated = false;
    std::string archive_name;
    // The file arguments: argv entries, heap copies of names read from standard input, or a
    // pool-backed list (update without names).  They live until the run ends.
    std::vector<char*> cmd_filev;
};

// Sets every setting to its default and lowers the clean-up flags: the start of a run.
void init_variable(RunSettings& settings);

}  // namespace kiv

// Finding and opening the archive named on the command line; names and their order.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/diagnostics.h"
#include "base/file.h"

namespace kiv {

// The archive of a run as opening it found it.
struct OldArchive {
    std::string name;      // the name given, or the one that probing opened
    mode_t file_mode = 0;  // of the file opened
    long file_gid = -1;    // -1 after a failed attempt: no old archive was opened
};

// Standard input for "-" under the extract and list commands (cmd); otherwise probes
// archive.name, then with ".kvz" and ".lzs" appended, unless its suffix is already one of the
// known ones, and keeps in archive.name the name that opened.  None when nothing opens (errno
// then tells why the name as given did not).
File open_old_archive(OldArchive& archive, int cmd);
bool open_old_archive_1(const char* name, File& fp, OldArchive& archive);
// Opens or ends the run through fatal_error(name).
File xfopen(const char* name, const char* mode);

bool archive_is_msdos_sfx1(const char* name);
bool skip_msdos_sfx1_code(std::FILE* fp);

// Copies name into the buffer with its extension replaced by ".kvz"; false when it does not fit.
bool build_standard_archive_name(char (&buffer)[NAME_BUFFER], const char* name);
// Replaces or appends the extension in place; false (buffer unchanged) when it does not fit.
bool modify_filename_extention(char (&buffer)[NAME_BUFFER], const char* extension);

int strucmp(const char* s, const char* t);  // 0 when equal ignoring ASCII case, else 1
int sort_by_ascii(const char* a, const char* b);
// Sorts the file arguments by sort_by_ascii, keeping the order of names it calls equal.
void sort_files(std::vector<char*>& names);

}  // namespace kiv

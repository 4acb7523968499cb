// Finding and opening the archive named on the command line; names and their order.
#pragma once

#include <cstdio>
#include <sys/types.h>

#include "base/diagnostics.h"

namespace kiv {

extern char expanded_archive_name[NAME_BUFFER];
extern mode_t archive_file_mode;
extern long archive_file_gid;  // -1 after a failed attempt: no old archive was opened

// Standard input for "-" (extract and list); otherwise probes the name, then with ".kvz" and
// ".lzs" appended, unless its suffix is already one of the known ones.  None when nothing opens.
std::FILE* open_old_archive();
bool open_old_archive_1(const char* name, std::FILE** fp);
// Opens or ends the run through fatal_error(name).
std::FILE* xfopen(const char* name, const char* mode);

bool archive_is_msdos_sfx1(const char* name);
bool skip_msdos_sfx1_code(std::FILE* fp);

// Copies name into the buffer with its extension replaced by ".kvz"; false when it does not fit.
bool build_standard_archive_name(char (&buffer)[NAME_BUFFER], const char* name);
// Replaces or appends the extension in place; false (buffer unchanged) when it does not fit.
bool modify_filename_extention(char (&buffer)[NAME_BUFFER], const char* extension);

int my_toupper(int c);
int strucmp(const char* s, const char* t);  // 0 when equal ignoring ASCII case, else 1
int sort_by_ascii(const char* a, const char* b);
void sort_files();

}  // namespace kiv

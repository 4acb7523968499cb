// Finding and opening the archive named on the command line; names and their order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/run_context.h"
#include "base/file.h"

namespace kiv {

// The archive of a run as opening it found it.
struct OldArchive {
    std::string name;      // the name given, or the one that probing opened
    mode_t file_mode = 0;  // of the file opened
    long file_gid = -1;    // -1 after a failed attempt: no old archive was opened
    std::int64_t file_size = -1;  // of the file opened; -1 as file_gid
    // For a rebuild: the file that the new archive replaces, the name with its symbolic links
    // followed (so that a link keeps pointing at the archive); "-" for standard output.
    std::string target = std::string();
};

// The exclusive lock that serialises the rebuilds of one archive: on the archive file, or on
// its directory while the archive does not exist yet.  Released when it ends.
class RebuildLock {
public:
    RebuildLock() = default;
    ~RebuildLock() { release(); }
    RebuildLock(const RebuildLock&) = delete;
    RebuildLock& operator=(const RebuildLock&) = delete;
    // Takes the lock on the open file fd (a descriptor of its own, so that closing the caller's
    // stream keeps it); waits for another holder.  False when the file system cannot lock.
    bool lock(int fd);
    void release();

private:
    int fd_ = -1;
};

// Standard input for "-" under the extract and list commands (cmd); otherwise probes
// archive.name, then with ".kvz" and ".lzs" appended, unless its suffix is already one of the
// known ones, and keeps in archive.name the name that opened.  None when nothing opens (errno
// then tells why the name as given did not).
File open_old_archive(OldArchive& archive, int cmd);
bool open_old_archive_1(const char* name, File& fp, OldArchive& archive);
// open_old_archive for a command that rebuilds the archive, with `lock` taken before anything
// is read and checked to be on the file the name still refers to.  Sets archive.target.  A
// name that exists but cannot be the archive (not a regular file, or not readable) ends the
// run before anything is created.  None (with the directory locked) when there is no archive.
File open_archive_for_rebuild(RunContext& run, OldArchive& archive, int cmd, RebuildLock& lock);
// Opens or ends run through fatal_error(name).
File xfopen(RunContext& run, const char* name, const char* mode);

bool archive_is_msdos_sfx1(const char* name);
// Finds the first header after a self-extracting program and leaves the stream there (at the
// start when there is none).  A read or seek that fails ends the run naming archive_name.
bool skip_msdos_sfx1_code(RunContext& run, std::FILE* fp, const char* archive_name);

// Copies name into the buffer with its extension replaced by ".kvz"; false when it does not fit.
bool build_standard_archive_name(char (&buffer)[NAME_BUFFER], const char* name);
// Replaces or appends the extension in place; false (buffer unchanged) when it does not fit.
bool modify_filename_extention(char (&buffer)[NAME_BUFFER], const char* extension);

int strucmp(const char* s, const char* t);  // 0 when equal ignoring ASCII case, else 1
int sort_by_ascii(const char* a, const char* b);
// Sorts the file arguments by sort_by_ascii, keeping the order of names it calls equal.
void sort_files(std::vector<char*>& names);

}  // namespace kiv

#include "services/tempfile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "pipeline/copyfile.h"
#include "services/archive.h"

namespace kiv {

void build_temporary_name(const std::optional<std::string>& extract_directory) {
    const char* dir = extract_directory ? extract_directory->c_str() : nullptr;
    const int n = dir ? std::snprintf(temporary_name, NAME_BUFFER, "%s/kvXXXXXX", dir)
                      : std::snprintf(temporary_name, NAME_BUFFER, "/tmp/kvXXXXXX");
    if (n < 0 || static_cast<std::size_t>(n) >= NAME_BUFFER) {
        // A cut name would point somewhere else: refuse before anything is created.
        temporary_name[0] = '\0';
        errno = 0;
        fatal_error("Temporary file name too long (option w)");
    }
    // mkstemp is the unique-name service; its file is dropped at once because the caller creates
    // the temporary archive under this name exclusively (and fails if it appeared meanwhile).
    const int fd = ::mkstemp(temporary_name);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(temporary_name);
    }
    // On failure (no such directory) the name keeps its X and the exclusive creation reports it.
    errno = 0;
}

bool build_backup_name(char (&buffer)[NAME_BUFFER], const char* archive) {
    // Too long for the buffer: refused with false and an empty buffer, never cut.
    if (!copy_name(buffer, archive) || !modify_filename_extention(buffer, ".bak")) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

void copy_old_one(std::FILE* oldfp, std::FILE* newfp, const MemberHeader& header, const char* archive_name) {
    reading_filename = archive_name;
    writting_filename = temporary_name;
    copyfile(oldfp, newfp, static_cast<std::int64_t>(header.header_length) + 2 + header.packed_size);
}

void write_archive_tail(std::FILE* fp) { std::fputc(0, fp); }

}  // namespace kiv

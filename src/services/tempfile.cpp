#include "services/tempfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "pipeline/copyfile.h"
#include "services/archive.h"

namespace kiv {

std::string directory_prefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string temporary_prefix(const std::optional<std::string>& extract_directory, const std::string& target) {
    if (extract_directory) return *extract_directory + "/";
    if (target == "-") return "/tmp/";
    return directory_prefix(target);
}

int create_temporary_file(char (&name)[NAME_BUFFER], const std::string& prefix, volatile std::sig_atomic_t& flag) {
    char candidate[NAME_BUFFER];
    const int n = std::snprintf(candidate, NAME_BUFFER, "%skvXXXXXX", prefix.c_str());
    if (n < 0 || static_cast<std::size_t>(n) >= NAME_BUFFER) {
        // A cut name would point somewhere else: refuse before anything is created.
        errno = 0;
        fatal_error("Temporary file name too long");
    }
    int fd;
    {
        const InterruptsHeld held;
        // mkostemp creates the file exclusively (never opening or following what appeared under
        // the name) with mode 0600.
        fd = ::mkostemp(candidate, O_CLOEXEC);
        if (fd >= 0) {
            std::memcpy(name, candidate, static_cast<std::size_t>(n) + 1);
            flag = 1;
        }
    }
    if (fd < 0) fatal_error(candidate);
    return fd;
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

// Rebuilding an archive.  The old archive is never changed in place: the new one is written whole
// into an exclusively created temporary file, the old one is renamed to its backup name, and the
// new one then takes the archive's name by a rename (or a copy when the rename fails or the
// destination is standard output).  The clean-up flags follow each step so that an interrupt or
// a fatal error at any moment leaves the old archive under its own name.
#include "commands/rebuild.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/settings.h"
#include "pipeline/copyfile.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/tempfile.h"

namespace kiv {

const char* new_archive_name = nullptr;
char new_archive_name_buffer[NAME_BUFFER];

namespace {

const char STANDARD_OUTPUT_NAME[] = "starndard output";

// Paths refused or skipped by the add commands; remove_one leaves them alone.
std::set<std::string>& kept_paths() {
    static std::set<std::string> paths;
    return paths;
}

// Files that became members in this run: the only files a move removes (a directory's listing
// at removal time can hold files that were never archived, such as this run's own backup).
std::set<std::string>& archived_paths() {
    static std::set<std::string> paths;
    return paths;
}

// A failure with no system reason still gets one, so that the message says why.
[[noreturn]] void fatal_io_error(const char* name) {
    if (errno == 0) errno = EIO;
    fatal_error(name);
}

// fflush, error indicator, fsync and fclose of a finished file, each checked.
void close_checked(std::FILE* fp, const char* name, bool sync) {
    if (std::fflush(fp) != 0 || std::ferror(fp)) fatal_io_error(name);
    if (sync && ::fsync(fileno(fp)) != 0) fatal_io_error(name);
    if (std::fclose(fp) != 0) fatal_io_error(name);
}

// The directory entry of a renamed file reaches the disk too (best effort: not every file
// system lets a directory be synced).
void sync_parent_directory(const char* name) {
    std::string dir(name);
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::FILE* build_temporary_file() {
    build_temporary_name();
    install_interrupt_handler();
    // Exclusive creation: fails rather than open a file or follow a link that appeared under
    // the name since it was chosen.  Owner-only permissions while it is being written.
    const mode_t old_mask = ::umask(077);
    const int fd = ::open(temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::umask(old_mask);
    if (fd < 0) fatal_error(temporary_name);
    std::FILE* fp = ::fdopen(fd, "wb");
    if (!fp) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary_name);
        errno = saved;
        fatal_error(temporary_name);
    }
    temporary_fp = fp;
    remove_temporary_at_error = 1;
    writting_filename = temporary_name;
    return fp;
}

void build_backup_file() {
    const char* archive = settings.archive_name.c_str();
    if (!build_backup_name(backup_archive_name, archive) || !copy_name(archive_name_for_recovery, archive)) {
        errno = 0;
        fatal_error(archive);
    }
    if (settings.noexec) return;
    // An archive already named ".bak" is its own backup: there is nothing to move or recover.
    if (std::strcmp(backup_archive_name, archive) == 0) return;
    ignore_interrupts();
    if (std::rename(archive, backup_archive_name) != 0) {
        install_interrupt_handler();
        fatal_error(archive);
    }
    recover_archive_when_interrupt = 1;
    install_interrupt_handler();
}

void report_archive_name_if_different() {
    if (!settings.quiet && new_archive_name == new_archive_name_buffer)
        std::printf("New archive file is \"%s\"\n", new_archive_name);
}

void temporary_to_new_archive_file(std::int64_t new_archive_size) {
    std::FILE* src = xfopen(temporary_name, "rb");
    const bool to_stdout = std::strcmp(new_archive_name, "-") == 0;
    std::FILE* dst;
    if (to_stdout) {
        dst = stdout;
        writting_filename = STANDARD_OUTPUT_NAME;
    } else {
        dst = xfopen(new_archive_name, "wb");
        writting_filename = settings.archive_name.c_str();
    }
    reading_filename = temporary_name;
    try {
        copyfile(src, dst, new_archive_size);
        if (to_stdout) {
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) fatal_io_error(STANDARD_OUTPUT_NAME);
        } else {
            close_checked(dst, new_archive_name, true);
            sync_parent_directory(new_archive_name);
        }
    } catch (const RunEnded&) {
        // A half-copied archive under a name of its own (the ".kvz" of a self-extracting
        // archive) would look complete; under the archive's name the backup replaces it.
        if (!to_stdout && new_archive_name != settings.archive_name.c_str() &&
            std::strcmp(new_archive_name, settings.archive_name.c_str()) != 0)
            std::remove(new_archive_name);
        throw;
    }
    std::fclose(src);
    recover_archive_when_interrupt = 0;
    std::remove(temporary_name);
    remove_temporary_at_error = 0;
}

void set_archive_file_mode() {
    // Standard output has no mode of its own to set.
    if (settings.noexec || std::strcmp(new_archive_name, "-") == 0) return;
    if (archive_file_gid < 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        archive_file_mode = 0666 & ~mask;
    }
    ::chmod(new_archive_name, archive_file_mode & 07777);
}

void keep_on_disk(const char* path) { kept_paths().insert(path); }

void mark_archived(const char* path) { archived_paths().insert(path); }

// Under noexec prints what it would do; otherwise removes, warning on failure.
static void remove_entry(const char* name, const char* noexec_line, int (*remove)(const char*), const char* failure) {
    if (settings.noexec)
        std::printf(noexec_line, name);
    else if (remove(name) != 0)
        warning(failure, name);
    else if (settings.verbose)
        std::printf("Removed %s.\n", name);
}

void remove_files(const std::vector<char*>& names) {
    for (const char* name : names) remove_one(name);
}

void remove_one(const char* name) {
    if (kept_paths().count(name)) return;
    struct stat st;
    if (::stat(name, &st) != 0) {
        warning("Cannot access", name);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        FileList list;
        if (!find_files(name, list)) {
            warning("Cannot open directory", name);
        } else {
            remove_files(list.names);  // depth first: the contents before the directory
            free_files(list);
        }
        remove_entry(name, "REMOVE DIRECTORY %s\n", ::rmdir, "Cannot remove directory");
    } else if (S_ISREG(st.st_mode)) {
        if (!archived_paths().count(name)) return;
        remove_entry(name, "REMOVE FILE %s.\n", ::unlink, "Cannot remove");
    } else {
        error("Cannot remove (not a file or directory)", name);
    }
}

void choose_new_archive_name(std::FILE* oldfp) {
    const char* archive = settings.archive_name.c_str();
    if (oldfp && archive_is_msdos_sfx1(archive)) {
        skip_msdos_sfx1_code(oldfp);
        if (!build_standard_archive_name(new_archive_name_buffer, archive)) {
            errno = 0;
            fatal_error(archive);
        }
        new_archive_name = new_archive_name_buffer;
    } else {
        new_archive_name = archive;
    }
}

bool read_old_header(std::FILE* fp, MemberHeader& header) {
    const HeaderRead got = read_header(fp, header);
    // Rebuilding without the rest of a damaged archive would silently drop members.
    if (got == HeaderRead::unknown) {
        errno = 0;
        fatal_error("Damaged archive, left unchanged");
    }
    return got == HeaderRead::member;
}

void skip_old_data(std::FILE* fp, const MemberHeader& header) {
    reading_filename = settings.archive_name.c_str();
    if (::fseeko(fp, static_cast<off_t>(header.packed_size), SEEK_CUR) != 0) read_error();
}

off_t tell_old_archive(std::FILE* fp) {
    const off_t pos = ::ftello(fp);
    if (pos < 0) fatal_error(settings.archive_name.c_str());
    return pos;
}

void copy_member(std::FILE* oldfp, off_t pos, std::FILE* newfp, const MemberHeader& member) {
    if (::fseeko(oldfp, pos, SEEK_SET) != 0) fatal_error(settings.archive_name.c_str());
    copy_old_one(oldfp, newfp, member);
}

std::int64_t finish_temporary_file(std::FILE* fp) {
    writting_filename = temporary_name;
    write_archive_tail(fp);
    const off_t size = ::ftello(fp);
    if (size < 0) fatal_io_error(temporary_name);
    // Cleared before the close, so that the interrupt handler never closes it a second time.
    temporary_fp = nullptr;
    close_checked(fp, temporary_name, true);
    return size;
}

void discard_temporary_file(std::FILE* fp) {
    temporary_fp = nullptr;
    std::fclose(fp);
    std::remove(temporary_name);
    remove_temporary_at_error = 0;
}

void put_new_archive_in_place(std::int64_t new_archive_size) {
    if (std::strcmp(new_archive_name, "-") == 0 || std::rename(temporary_name, new_archive_name) != 0) {
        errno = 0;  // a failed rename is not a reason for what follows
        temporary_to_new_archive_file(new_archive_size);
    } else {
        sync_parent_directory(new_archive_name);
    }
    recover_archive_when_interrupt = 0;
    remove_temporary_at_error = 0;
}

}  // namespace kiv

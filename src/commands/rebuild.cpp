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

#include "pipeline/copyfile.h"
#include "services/filelist.h"
#include "services/tempfile.h"

namespace kiv {

namespace {

const char STANDARD_OUTPUT_NAME[] = "starndard output";

// A failure with no system reason still gets one, so that the message says why.
[[noreturn]] void fatal_io_error(const char* name) {
    if (errno == 0) errno = EIO;
    fatal_error(name);
}

// fflush, error indicator, fsync and fclose of a finished file, each checked; the stream is
// closed whatever fails.
void close_checked(File file, const char* name, bool sync) {
    std::FILE* const fp = file.get();
    if (std::fflush(fp) != 0 || std::ferror(fp)) fatal_io_error(name);
    if (sync && ::fsync(fileno(fp)) != 0) fatal_io_error(name);
    if (std::fclose(file.release()) != 0) fatal_io_error(name);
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

std::FILE* ArchiveRebuild::build_temporary_file() {
    build_temporary_name(settings_.extract_directory);
    install_interrupt_handler();
    // Exclusive creation: fails rather than open a file or follow a link that appeared under
    // the name since it was chosen.  Owner-only permissions while it is being written.
    const mode_t old_mask = ::umask(077);
    const int fd = ::open(temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::umask(old_mask);
    if (fd < 0) fatal_error(temporary_name);
    File fp(::fdopen(fd, "wb"));
    if (!fp) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary_name);
        errno = saved;
        fatal_error(temporary_name);
    }
    temporary_ = std::move(fp);
    temporary_fp = temporary_.get();
    remove_temporary_at_error = 1;
    writting_filename = temporary_name;
    return temporary_.get();
}

void ArchiveRebuild::build_backup_file() {
    const char* archive = archive_name();
    if (!build_backup_name(backup_archive_name, archive) || !copy_name(archive_name_for_recovery, archive)) {
        errno = 0;
        fatal_error(archive);
    }
    if (settings_.noexec) return;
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

void ArchiveRebuild::report_archive_name_if_different() const {
    if (!settings_.quiet && new_archive_name_ == new_archive_name_buffer_)
        std::printf("New archive file is \"%s\"\n", new_archive_name_);
}

void ArchiveRebuild::temporary_to_new_archive_file(std::int64_t new_archive_size) {
    const File src = xfopen(temporary_name, "rb");
    const bool to_stdout = std::strcmp(new_archive_name_, "-") == 0;
    File dst;
    if (to_stdout) {
        dst.reset(stdout);
        writting_filename = STANDARD_OUTPUT_NAME;
    } else {
        dst = xfopen(new_archive_name_, "wb");
        writting_filename = archive_name();
    }
    reading_filename = temporary_name;
    try {
        copyfile(src.get(), dst.get(), new_archive_size);
        if (to_stdout) {
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) fatal_io_error(STANDARD_OUTPUT_NAME);
        } else {
            close_checked(std::move(dst), new_archive_name_, true);
            sync_parent_directory(new_archive_name_);
        }
    } catch (const RunEnded&) {
        // A half-copied archive under a name of its own (the ".kvz" of a self-extracting
        // archive) would look complete; under the archive's name the backup replaces it.
        if (!to_stdout && std::strcmp(new_archive_name_, archive_name()) != 0) {
            dst.reset();
            std::remove(new_archive_name_);
        }
        throw;
    }
    recover_archive_when_interrupt = 0;
    std::remove(temporary_name);
    remove_temporary_at_error = 0;
}

void ArchiveRebuild::set_archive_file_mode() const {
    // Standard output has no mode of its own to set.
    if (settings_.noexec || std::strcmp(new_archive_name_, "-") == 0) return;
    mode_t mode = archive_.file_mode;
    if (archive_.file_gid < 0) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::chmod(new_archive_name_, mode & 07777);
}

// Under noexec prints what it would do; otherwise removes, warning on failure.
static void remove_entry(const RunSettings& settings, const char* name, const char* noexec_line,
                         int (*remove)(const char*), const char* failure) {
    if (settings.noexec)
        std::printf(noexec_line, name);
    else if (remove(name) != 0)
        warning(failure, name);
    else if (settings.verbose)
        std::printf("Removed %s.\n", name);
}

void ArchiveRebuild::remove_files(const std::vector<char*>& names) {
    for (const char* name : names) remove_one(name);
}

void ArchiveRebuild::remove_one(const char* name) {
    if (kept_paths_.count(name)) return;
    struct stat st;
    if (::stat(name, &st) != 0) {
        warning("Cannot access", name);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        FileList list;
        if (!find_files(name, list, archive_name())) {
            warning("Cannot open directory", name);
        } else {
            remove_files(list.names);  // depth first: the contents before the directory
            free_files(list);
        }
        remove_entry(settings_, name, "REMOVE DIRECTORY %s\n", ::rmdir, "Cannot remove directory");
    } else if (S_ISREG(st.st_mode)) {
        if (!archived_paths_.count(name)) return;
        remove_entry(settings_, name, "REMOVE FILE %s.\n", ::unlink, "Cannot remove");
    } else {
        error("Cannot remove (not a file or directory)", name);
    }
}

void ArchiveRebuild::choose_new_archive_name(std::FILE* oldfp) {
    const char* archive = archive_name();
    if (oldfp && archive_is_msdos_sfx1(archive)) {
        skip_msdos_sfx1_code(oldfp);
        if (!build_standard_archive_name(new_archive_name_buffer_, archive)) {
            errno = 0;
            fatal_error(archive);
        }
        new_archive_name_ = new_archive_name_buffer_;
    } else {
        new_archive_name_ = archive;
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

void ArchiveRebuild::skip_old_data(std::FILE* fp, const MemberHeader& header) const {
    reading_filename = archive_name();
    if (::fseeko(fp, static_cast<off_t>(header.packed_size), SEEK_CUR) != 0) read_error();
}

off_t ArchiveRebuild::tell_old_archive(std::FILE* fp) const {
    const off_t pos = ::ftello(fp);
    if (pos < 0) fatal_error(archive_name());
    return pos;
}

void ArchiveRebuild::copy_member(std::FILE* oldfp, off_t pos, std::FILE* newfp, const MemberHeader& member) const {
    if (::fseeko(oldfp, pos, SEEK_SET) != 0) fatal_error(archive_name());
    copy_old_one(oldfp, newfp, member, archive_name());
}

std::int64_t ArchiveRebuild::finish_temporary_file() {
    std::FILE* const fp = temporary_.get();
    writting_filename = temporary_name;
    write_archive_tail(fp);
    const off_t size = ::ftello(fp);
    if (size < 0) fatal_io_error(temporary_name);
    // Cleared before the close, so that the interrupt handler never closes it a second time.
    temporary_fp = nullptr;
    close_checked(std::move(temporary_), temporary_name, true);
    return size;
}

void ArchiveRebuild::discard_temporary_file() {
    temporary_fp = nullptr;
    temporary_.reset();
    std::remove(temporary_name);
    remove_temporary_at_error = 0;
}

void ArchiveRebuild::put_new_archive_in_place(std::int64_t new_archive_size) {
    if (std::strcmp(new_archive_name_, "-") == 0 || std::rename(temporary_name, new_archive_name_) != 0) {
        errno = 0;  // a failed rename is not a reason for what follows
        temporary_to_new_archive_file(new_archive_size);
    } else {
        sync_parent_directory(new_archive_name_);
    }
    recover_archive_when_interrupt = 0;
    remove_temporary_at_error = 0;
}

}  // namespace kiv

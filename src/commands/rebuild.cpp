// Rebuilding an archive.  The old archive is never changed in place: the new one is written whole
// into an exclusively created temporary file, the old one gets its backup name as a second name,
// and the new one then takes the archive's name by one rename.  The clean-up flags follow each
// step so that an interrupt or a fatal error at any moment leaves the old archive under its own
// name and no temporary file behind.
#include "commands/rebuild.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "pipeline/copyfile.h"
#include "services/filelist.h"
#include "services/member_form.h"
#include "services/tempfile.h"

namespace kiv {

namespace {

const char STANDARD_OUTPUT_NAME[] = "starndard output";

// A failure with no system reason still gets one, so that the message says why.
[[noreturn]] void fatal_io_error(RunContext& run, const char* name) {
    if (errno == 0) errno = EIO;
    run.fatal_error(name);
}

// fflush, error indicator, fsync and fclose of a finished file, each checked; the stream is
// closed whatever fails.
void close_checked(RunContext& run, File file, const char* name, bool sync) {
    std::FILE* const fp = file.get();
    if (std::fflush(fp) != 0 || std::ferror(fp)) fatal_io_error(run, name);
    if (sync && ::fsync(fileno(fp)) != 0) fatal_io_error(run, name);
    if (std::fclose(file.release()) != 0) fatal_io_error(run, name);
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
    // In place before the name is reserved, so that no temporary file can outlive an interrupt.
    CleanupRegistry::install_interrupt_handler();
    const int fd = create_temporary_file(run_, cleanup_.temporary_name,
                                         temporary_prefix(settings_.extract_directory, new_archive_path_),
                                         cleanup_.remove_temporary_at_error);
    File fp(::fdopen(fd, "wb"));
    if (!fp) {
        ::close(fd);
        run_.fatal_error(cleanup_.temporary_name);
    }
    temporary_ = std::move(fp);
    cleanup_.temporary_fp = temporary_.get();
    run_.writing_name = cleanup_.temporary_name;
    return temporary_.get();
}

void ArchiveRebuild::build_backup_file() {
    const char* archive = archive_.target.c_str();
    if (!build_backup_name(cleanup_.backup_archive_name, archive)) {
        errno = 0;
        run_.fatal_error(archive_name());
    }
    if (settings_.noexec) return;
    // An archive already named ".bak" is its own backup: there is nothing to make.
    if (std::strcmp(cleanup_.backup_archive_name, archive) == 0) return;
    const InterruptsHeld held;
    if (::unlink(cleanup_.backup_archive_name) != 0 && errno != ENOENT) run_.fatal_error(cleanup_.backup_archive_name);
    if (::link(archive, cleanup_.backup_archive_name) == 0) return;
    // Not every file system has hard links: a copy then serves.
    if (errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP && errno != ENOTSUP) run_.fatal_error(archive_name());
    errno = 0;
    struct stat st;
    if (::stat(archive, &st) != 0) run_.fatal_error(archive_name());
    copy_into_place(archive, st.st_size, cleanup_.backup_archive_name, st.st_mode & 07777);
}

void ArchiveRebuild::report_archive_name_if_different() const {
    if (!settings_.quiet && new_archive_name_ == new_archive_name_buffer_)
        std::printf("New archive file is \"%s\"\n", new_archive_name_);
}

void ArchiveRebuild::copy_into_place(const char* src, std::int64_t size, const std::string& dest, mode_t mode) {
    const File in = xfopen(run_, src, "rb");
    const int fd = create_temporary_file(run_, cleanup_.temporary_copy_name, directory_prefix(dest),
                                         cleanup_.remove_temporary_copy_at_error);
    File out(::fdopen(fd, "wb"));
    if (!out) {
        ::close(fd);
        run_.fatal_error(cleanup_.temporary_copy_name);
    }
    run_.reading_name = src;
    run_.writing_name = cleanup_.temporary_copy_name;
    copyfile(run_, in.get(), out.get(), size);
    if (::fchmod(fileno(out.get()), mode) != 0) fatal_io_error(run_, cleanup_.temporary_copy_name);
    close_checked(run_, std::move(out), cleanup_.temporary_copy_name, true);
    if (rename_path(cleanup_.temporary_copy_name, dest.c_str()) != 0) run_.fatal_error(dest.c_str());
    cleanup_.remove_temporary_copy_at_error = 0;
    sync_parent_directory(dest.c_str());
}

void ArchiveRebuild::copy_to_standard_output(std::int64_t size) {
    const File src = xfopen(run_, cleanup_.temporary_name, "rb");
    run_.writing_name = STANDARD_OUTPUT_NAME;
    run_.reading_name = cleanup_.temporary_name;
    // A closed pipe or a file size limit is a write error like any other (SIGPIPE and SIGXFSZ
    // are ignored), so the temporary file goes with the usual clean-up.
    copyfile(run_, src.get(), stdout, size);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) fatal_io_error(run_, STANDARD_OUTPUT_NAME);
}

mode_t ArchiveRebuild::new_archive_mode() const {
    if (archive_.file_gid >= 0) return archive_.file_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Under noexec prints what it would do; otherwise removes, warning on failure.
static void remove_entry(RunContext& run, const RunSettings& settings, const char* name, const char* noexec_line,
                         int (*remove)(const char*), const char* failure) {
    if (settings.noexec)
        std::printf(noexec_line, name);
    else if (remove(name) != 0)
        run.warning(failure, name);
    else if (settings.verbose)
        std::printf("Removed %s.\n", name);
}

void ArchiveRebuild::remove_files(const std::vector<char*>& names) {
    for (const char* name : names) remove_one(name);
}

void ArchiveRebuild::remove_one(const char* name) {
    if (kept_paths_.count(name)) return;
    // The UNIX form archived links as links: such a link is removed itself, never what it leads to.
    const bool keep_links = MemberForm(settings_).link_rule() == LinkRule::keep;
    struct stat st;
    if ((keep_links ? ::lstat(name, &st) : ::stat(name, &st)) != 0) {
        run_.warning("Cannot access", name);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        FileList list;
        if (!find_files(run_, name, list, archive_name(), keep_links ? LinkRule::keep : LinkRule::follow)) {
            run_.warning("Cannot open directory", name);
        } else {
            remove_files(list.names);  // depth first: the contents before the directory
            free_files(list);
        }
        remove_entry(run_, settings_, name, "REMOVE DIRECTORY %s\n", ::rmdir, "Cannot remove directory");
    } else if (S_ISREG(st.st_mode) || (keep_links && S_ISLNK(st.st_mode))) {
        if (!archived_paths_.count(name)) return;
        remove_entry(run_, settings_, name, "REMOVE FILE %s.\n", ::unlink, "Cannot remove");
    } else {
        run_.error("Cannot remove (not a file or directory)", name);
    }
}

namespace {
// The walk over an old archive reads every header, and past every short member's data
// (skips_by_reading): through the stream's own buffer of a page, a large archive of small members
// costs a read call for every 4 KiB.  A larger buffer for archives of a megabyte or more; a
// smaller archive takes few reads either way.
constexpr std::size_t WALK_BUFFER = 64 * 1024;
constexpr std::int64_t WALK_BUFFER_FROM = 1 << 20;
}  // namespace

File ArchiveRebuild::open_old_archive(int cmd) {
    File fp = open_archive_for_rebuild(run_, archive_, cmd, lock_);
    if (fp && archive_.file_size >= WALK_BUFFER_FROM) {
        // Nothing has been read from the stream yet, so it takes the buffer; without the memory
        // it keeps its own.
        walk_buffer_.reset(new (std::nothrow) char[WALK_BUFFER]);
        if (walk_buffer_) std::setvbuf(fp.get(), walk_buffer_.get(), _IOFBF, WALK_BUFFER);
    }
    return fp;
}

void ArchiveRebuild::choose_new_archive_name(std::FILE* oldfp) {
    if (archive_.target.empty()) archive_.target = archive_.name;
    if (oldfp) old_members_.emplace(run_, oldfp, archive_name());
    if (old_members_ && old_members_->self_extracting()) {
        // Beside the file it comes from, like the backup.
        if (!build_standard_archive_name(new_archive_name_buffer_, archive_.target.c_str())) {
            errno = 0;
            run_.fatal_error(archive_name());
        }
        new_archive_name_ = new_archive_name_buffer_;
        new_archive_path_ = new_archive_name_buffer_;
    } else {
        new_archive_name_ = archive_name();
        new_archive_path_ = archive_.target;
    }
}

OwnFiles ArchiveRebuild::own_files(bool with_backup) const {
    static constexpr const char* ITSELF = "Cannot add the archive to itself:";
    OwnFiles own;
    for (const char* name : {archive_name(), archive_.target.c_str(), new_archive_path_.c_str(),
                             static_cast<const char*>(cleanup_.temporary_name),
                             static_cast<const char*>(cleanup_.temporary_copy_name)})
        own.add(name, ITSELF);
    // The backup a run before this one left: packed, the archive would grow by a copy of itself.
    char backup[NAME_BUFFER];
    if (with_backup && build_backup_name(backup, archive_.target.c_str()))
        own.add(backup, "Cannot add the archive's backup to it:");
    return own;
}

void ArchiveRebuild::refuse_damaged_archive() {
    errno = 0;
    run_.fatal_error("Damaged archive, left unchanged");
}

void ArchiveRebuild::copy_member(std::FILE* newfp, const MemberHeader& member) {
    const off_t end = old_member_pos_ + static_cast<off_t>(member.header_length) + 2 + member.packed_size;
    if (copy_into_ != newfp || copy_to_ != old_member_pos_) {
        write_copied_members();
        copy_into_ = newfp;
        copy_from_ = old_member_pos_;
    }
    copy_to_ = end;
    // The data is read by position when the part is copied; the walk goes on behind it.
    old_members_->skip_rest();
}

void ArchiveRebuild::write_copied_members() {
    if (!copy_into_) return;
    std::FILE* const newfp = copy_into_;
    copy_into_ = nullptr;
    run_.reading_name = archive_name();
    run_.writing_name = cleanup_.temporary_name;
    copy_file_part(run_, fileno(old_members_->stream()), copy_from_, newfp, copy_to_ - copy_from_);
}

std::int64_t ArchiveRebuild::finish_temporary_file() {
    std::FILE* const fp = temporary_.get();
    run_.writing_name = cleanup_.temporary_name;
    write_archive_tail(fp);
    const off_t size = ::ftello(fp);
    if (size < 0) fatal_io_error(run_, cleanup_.temporary_name);
    // The new archive appears under its name with its final bits, never with the temporary's.
    if (new_archive_path_ != "-" && ::fchmod(fileno(fp), new_archive_mode()) != 0)
        fatal_io_error(run_, cleanup_.temporary_name);
    // Cleared before the close, so that the interrupt handler never closes it a second time.
    cleanup_.temporary_fp = nullptr;
    // The data must be on the disk before the rename only when something is lost without it:
    // an old archive that the new one replaces, or files that a move removes afterwards.  A
    // brand-new archive interrupted by a crash leaves nothing behind that existed before.
    const bool sync = archive_.file_gid >= 0 || settings_.delete_after_append;
    close_checked(run_, std::move(temporary_), cleanup_.temporary_name, sync);
    return size;
}

void ArchiveRebuild::discard_temporary_file() {
    copy_into_ = nullptr;
    cleanup_.temporary_fp = nullptr;
    temporary_.reset();
    std::remove(cleanup_.temporary_name);
    cleanup_.remove_temporary_at_error = 0;
    lock_.release();
}

void ArchiveRebuild::discard_empty_archive() {
    std::remove(cleanup_.temporary_name);
    cleanup_.remove_temporary_at_error = 0;
    // The backup is the old archive's other name; an archive named ".bak" stays as it is.
    if (!settings_.noexec && std::strcmp(cleanup_.backup_archive_name, archive_.target.c_str()) != 0 &&
        ::unlink(archive_.target.c_str()) != 0)
        run_.fatal_error(archive_name());
    run_.commit_archive();
    lock_.release();
}

void ArchiveRebuild::put_new_archive_in_place(std::int64_t new_archive_size) {
    if (new_archive_path_ == "-") {
        copy_to_standard_output(new_archive_size);
        std::remove(cleanup_.temporary_name);
    } else if (rename_path(cleanup_.temporary_name, new_archive_path_.c_str()) == 0) {
        sync_parent_directory(new_archive_path_.c_str());
    } else {
        // Only another file system (a w= directory elsewhere) makes a copy worth trying; any
        // other failure would meet the copy's own rename too.
        if (errno != EXDEV) run_.fatal_error(new_archive_name_);
        errno = 0;
        copy_into_place(cleanup_.temporary_name, new_archive_size, new_archive_path_, new_archive_mode());
        std::remove(cleanup_.temporary_name);
    }
    cleanup_.remove_temporary_at_error = 0;
    run_.commit_archive();
    // A self-extracting archive is replaced by its ".kvz" name; its backup keeps it.
    if (new_archive_name_ == new_archive_name_buffer_) ::unlink(archive_.target.c_str());
    lock_.release();
}

}  // namespace kiv

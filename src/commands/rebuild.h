// Rebuilding an archive: the temporary file, the backup, putting the new archive in place, and
// the removal of moved files.  Shared by the add commands and the delete command.
//
// Phases and the clean-up flags (diagnostics.h) that an interrupt or a fatal error acts on:
//   temporary file open, old archive in place    remove_temporary_at_error
//   old archive renamed to its backup name       remove_temporary_at_error + recover_archive_when_interrupt
//   new archive in place                         neither
// Nothing touches the old archive before the temporary file has been flushed, checked, synced
// and closed without error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/diagnostics.h"
#include "base/file.h"
#include "base/settings.h"
#include "format/header.h"
#include "services/archive.h"

namespace kiv {

// One rebuild of the run's archive: created by the command after the old archive was opened,
// it owns the temporary stream and remembers which paths a move may remove.
class ArchiveRebuild {
public:
    ArchiveRebuild(const RunSettings& settings, const OldArchive& archive) : settings_(settings), archive_(archive) {}
    // A run ended early closes the temporary stream here; the handler must not see it after.
    ~ArchiveRebuild() {
        if (temporary_) temporary_fp = nullptr;
    }
    ArchiveRebuild(const ArchiveRebuild&) = delete;
    ArchiveRebuild& operator=(const ArchiveRebuild&) = delete;

    // Where the new archive goes: the archive's name, or new_archive_name_buffer (".kvz") when
    // the old archive is self-extracting; "-" is standard output.
    const char* new_archive_name() const { return new_archive_name_; }
    // The old archive's name, as opened.
    const char* archive_name() const { return archive_.name.c_str(); }

    // Sets new_archive_name; for a self-extracting old archive skips its program prefix.
    void choose_new_archive_name(std::FILE* oldfp);
    // Creates the temporary archive exclusively (owner-only permissions), installs the interrupt
    // handler, raises remove_temporary_at_error and sets temporary_fp.  The stream stays the
    // rebuild's; the pointer serves until finish_temporary_file or discard_temporary_file.
    std::FILE* build_temporary_file();
    // Writes the end-of-archive byte and closes the temporary archive, every step checked (a
    // failure is fatal and leaves the old archive untouched).  Returns the new archive size.
    std::int64_t finish_temporary_file();
    // Closes and removes the temporary archive of a command that ends without changing anything.
    void discard_temporary_file();
    // Builds backup_archive_name and (unless noexec) renames the old archive to it, with the
    // interrupts ignored until recover_archive_when_interrupt is raised.
    void build_backup_file();
    void report_archive_name_if_different() const;
    // Renames the temporary archive to new_archive_name, or copies it when that fails or the
    // destination is standard output; then lowers the clean-up flags.
    void put_new_archive_in_place(std::int64_t new_archive_size);
    // Copies the temporary archive to new_archive_name (or standard output) and removes it.
    void temporary_to_new_archive_file(std::int64_t new_archive_size);
    void set_archive_file_mode() const;

    // Moves the old stream past the member's data.
    void skip_old_data(std::FILE* fp, const MemberHeader& header) const;
    // The old stream's position (where the next header starts); a failure is fatal.
    off_t tell_old_archive(std::FILE* fp) const;
    // Seeks the old stream back to the member's header at pos and copies the member unchanged.
    void copy_member(std::FILE* oldfp, off_t pos, std::FILE* newfp, const MemberHeader& member) const;

    // Removes the named files and directories (the move command); under noexec prints instead.
    void remove_files(const std::vector<char*>& names);
    void remove_one(const char* name);
    // Marks a path that was not archived in this run, so that a move never removes it.
    void keep_on_disk(const char* path) { kept_paths_.insert(path); }
    // Marks a file that became a member in this run (or would under noexec): a move removes only these.
    void mark_archived(const char* path) { archived_paths_.insert(path); }

private:
    const RunSettings& settings_;
    const OldArchive& archive_;
    const char* new_archive_name_ = nullptr;
    char new_archive_name_buffer_[NAME_BUFFER] = {};
    File temporary_;
    // Paths refused or skipped by the add commands; remove_one leaves them alone.
    std::set<std::string> kept_paths_;
    // Files that became members in this run: the only files a move removes (a directory's
    // listing at removal time can hold files that were never archived, such as this run's own
    // backup).
    std::set<std::string> archived_paths_;
};

// get_header for a walk that rebuilds: false at the end; a damaged header ("Unknown header")
// ends the run with a fatal error instead, so that the archive is never rebuilt without it.
bool read_old_header(std::FILE* fp, MemberHeader& header);

// Returns the sign of the order of an archived name a and a new name b: bytewise as signed
// bytes, "|" (a link's name ends there) before every other byte.
int strcmp_filename(const char* a, const char* b);

}  // namespace kiv

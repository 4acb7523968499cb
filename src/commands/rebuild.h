// Rebuilding an archive: the temporary file, the backup, putting the new archive in place, and
// the removal of moved files.  Shared by the add commands and the delete command.
//
// The archive is never moved or written in place: its name holds the whole old archive until
// one rename puts the whole new one there, so that a reader (or a crash at any moment) meets
// one or the other.  The backup is a second name of the old archive (a hard link, or a copy
// where links are not allowed).  An exclusive lock serialises the rebuilds of one archive from
// the opening of the old archive to the new one's rename.
//
// Phases and the clean-up flags (the CleanupRegistry of diagnostics.h) that an interrupt or a
// fatal error acts on:
//   temporary file created                      remove_temporary_at_error
//   a copy under a second temporary name        remove_temporary_copy_at_error as well
//   new archive in place                        neither
// Nothing touches the old archive or its backup before the temporary file has been flushed,
// checked, synced and closed without error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/run_context.h"
#include "base/file.h"
#include "base/settings.h"
#include "format/header.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/member_reader.h"

namespace kiv {

// One rebuild of the run's archive: created by the command after the old archive was opened,
// it owns the temporary stream and remembers which paths a move may remove.
class ArchiveRebuild {
public:
    ArchiveRebuild(RunContext& run, const RunSettings& settings, OldArchive& archive)
        : run_(run), settings_(settings), archive_(archive) {}
    // A run ended early closes the temporary stream here; the handler must not see it after.
    ~ArchiveRebuild() {
        if (temporary_) cleanup_.temporary_fp = nullptr;
    }
    ArchiveRebuild(const ArchiveRebuild&) = delete;
    ArchiveRebuild& operator=(const ArchiveRebuild&) = delete;

    // Opens the old archive under the rebuild's lock (open_archive_for_rebuild) and keeps the
    // lock until the new archive is in place or the rebuild is given up.  A large archive's
    // stream reads through a buffer of the rebuild's (WALK_BUFFER): the caller closes the stream
    // before the rebuild ends.
    File open_old_archive(int cmd);

    // Where the new archive goes, as the user is told: the archive's name, or
    // new_archive_name_buffer (".kvz") when the old archive is self-extracting; "-" is standard
    // output.
    const char* new_archive_name() const { return new_archive_name_; }
    // The old archive's name, as opened.
    const char* archive_name() const { return archive_.name.c_str(); }

    // Starts the walk over the old archive's members (none when oldfp is none) and sets
    // new_archive_name; a self-extracting old archive is read from its first header on.
    void choose_new_archive_name(std::FILE* oldfp);
    // Installs the interrupt handler, then creates the temporary archive exclusively (owner-only
    // permissions; beside the archive, or in the w= directory), raises remove_temporary_at_error
    // and sets temporary_fp.  The stream stays the rebuild's; the pointer serves until
    // finish_temporary_file or discard_temporary_file.
    std::FILE* build_temporary_file();
    // Writes the end-of-archive byte, gives the file the new archive's permission bits and
    // closes it, every step checked and synced (a failure is fatal and leaves the old archive
    // untouched).  Returns the new archive size.
    std::int64_t finish_temporary_file();
    // Closes and removes the temporary archive of a command that ends without changing anything.
    void discard_temporary_file();
    // Builds backup_archive_name and (unless noexec) gives the old archive that second name: a
    // hard link, or a copy where the file system has none.  Interrupts are held back meanwhile.
    void build_backup_file();
    void report_archive_name_if_different() const;
    // Renames the temporary archive to the new archive's name (by way of a copy beside it when
    // the temporary directory is on another file system), or copies it to standard output; then
    // lowers the clean-up flags and releases the lock.
    void put_new_archive_in_place(std::int64_t new_archive_size);
    // The delete command's empty result: no new archive, the old one kept under its backup name
    // alone (build_backup_file made it).
    void discard_empty_archive();

    // The walk over the old archive, which choose_new_archive_name started; the caller keeps
    // the stream open while it walks.  next_old_member gives the next member (false at the
    // end); a damaged header ("Unknown header") ends the run with a fatal error instead, so that
    // the archive is never rebuilt without it.
    bool next_old_member(MemberHeader& member) {
        old_member_pos_ = old_members_->position();
        if (read_old_header(member)) return true;
        write_copied_members();  // while the old archive is open
        return false;
    }
    // Moves past the data of the member that next_old_member gave.
    void skip_old_data() { old_members_->skip_rest(); }
    // Copies that member unchanged into newfp, from its header on, and moves past its data.
    // Members that follow each other in the old archive are copied as one part, when the next
    // one is not kept, a new member is written (write_copied_members first) or the walk ends.
    void copy_member(std::FILE* newfp, const MemberHeader& member);
    // Puts the old members taken so far into newfp, before anything else is written there (the
    // end of the walk does it too).
    void write_copied_members();
    // Copies it, or under noexec only moves past it.
    void keep_old_member(std::FILE* newfp, const MemberHeader& member) {
        if (settings_.noexec)
            skip_old_data();
        else
            copy_member(newfp, member);
    }
    // Leaves the stream at that member's header again: the next next_old_member gives it anew.
    void put_back_old_member() { old_members_->seek(old_member_pos_); }
    // Gives look(member) every member from the stream's position to the end, then goes back
    // there: a look ahead before the walk.
    template <class Look>
    void scan_old_members(Look&& look) {
        const off_t start = old_members_->position();
        MemberHeader member;
        while (read_old_header(member)) {
            look(member);
            old_members_->skip_rest();
        }
        old_members_->seek(start);
    }

    // The files of this rebuild, which the files to add never include: the archive (by its name
    // and by the file a link leads to), the new archive's file, the temporary files and, when
    // with_backup (there is an old archive to keep), the backup it gets.  After
    // choose_new_archive_name and build_temporary_file.
    OwnFiles own_files(bool with_backup) const;

    // Removes the named files and directories (the move command); under noexec prints instead.
    void remove_files(const std::vector<char*>& names);
    void remove_one(const char* name);
    // Marks a path that was not archived in this run, so that a move never removes it.
    void keep_on_disk(const char* path) { kept_paths_.insert(path); }
    // Marks a file that became a member in this run (or would under noexec): a move removes only these.
    void mark_archived(const char* path) { archived_paths_.insert(path); }

private:
    bool read_old_header(MemberHeader& member) {
        const HeaderRead got = old_members_->next(member);
        if (got == HeaderRead::unknown) refuse_damaged_archive();
        return got == HeaderRead::member;
    }
    // Rebuilding without the rest of a damaged archive would silently drop members.
    [[noreturn]] void refuse_damaged_archive();
    mode_t new_archive_mode() const;
    // Copies size bytes of src under a second temporary name beside dest, then renames it to dest.
    void copy_into_place(const char* src, std::int64_t size, const std::string& dest, mode_t mode);
    void copy_to_standard_output(std::int64_t size);

    RunContext& run_;
    CleanupRegistry& cleanup_ = cleanup_registry();
    const RunSettings& settings_;
    OldArchive& archive_;
    RebuildLock lock_;
    std::unique_ptr<char[]> walk_buffer_;  // the old archive stream's, when it has one of ours
    std::optional<MemberReader> old_members_;
    off_t old_member_pos_ = -1;  // of the header that next_old_member read last
    // The old archive's bytes [copy_from_, copy_to_) still to be copied into copy_into_.
    std::FILE* copy_into_ = nullptr;
    off_t copy_from_ = 0, copy_to_ = 0;
    const char* new_archive_name_ = nullptr;
    // The file the new archive is renamed to: the archive's target, or the ".kvz" name.
    std::string new_archive_path_;
    char new_archive_name_buffer_[NAME_BUFFER] = {};
    File temporary_;
    // Paths refused or skipped by the add commands; remove_one leaves them alone.
    std::set<std::string> kept_paths_;
    // Files that became members in this run: the only files a move removes (a directory's
    // listing at removal time can hold files that were never archived, such as this run's own
    // backup).
    std::set<std::string> archived_paths_;
};

}  // namespace kiv

// The delete command: a new archive of every member except the selected ones, copied unchanged.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/types.h>

#include "base/run_context.h"
#include "commands/commands.h"
#include "commands/rebuild.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/tempfile.h"

namespace kiv {

namespace {

// Copies the members to keep into newfp (none under noexec) and reports the dropped ones.
void delete_members(RunContext& run, const RunSettings& settings, ArchiveRebuild& rebuild, std::FILE* newfp,
                    PatternUse& patterns) {
    MemberHeader member;
    while (rebuild.next_old_member(member)) {
        // Only the link's own name is matched against the patterns; its target serves the printed
        // line alone, where the explicit length means it needs no terminating null.
        const LinkName link = split_link_name(member.member_name);
        const std::string name(link.name);
        if (!patterns.select(name.c_str())) {
            rebuild.keep_old_member(newfp, member);
            continue;
        }
        // The dropped member's data must be passed over before the loop asks for the next header,
        // just as keeping a member consumes it.
        rebuild.skip_old_data();
        // A dry run prints these lines even when quiet is set.
        if (settings.noexec || !settings.quiet) {
            errno = 0;  // so that a failed write of the line is told by its own reason
            if (link.has_target)
                std::printf("delete %s -> %.*s\n", name.c_str(), static_cast<int>(link.target.size()),
                            link.target.data());
            else
                std::printf("delete %s\n", name.c_str());
            run.note_output_failure(stdout);
        }
    }
}

}  // namespace

void cmd_delete(RunContext& run, const RunSettings& settings) {
    OldArchive archive{settings.archive_name};
    ArchiveRebuild rebuild(run, settings, archive);
    File oldfp = rebuild.open_old_archive(CMD_DELETE);
    if (!oldfp) run.fatal_error(archive.name.c_str());
    errno = 0;
    // Tested after the open, so an archive that cannot be opened is fatal even without names;
    // returning here comes before any temporary file is built.
    if (settings.cmd_filev.empty()) {
        oldfp.reset();
        run.warning("No files given in argument, do nothing.", "");
        return;
    }
    rebuild.choose_new_archive_name(oldfp.get());

    std::FILE* const newfp = settings.noexec ? nullptr : rebuild.build_temporary_file();
    PatternUse patterns(settings.cmd_filev, settings.exclude_patterns);
    delete_members(run, settings, rebuild, newfp, patterns);
    // Held open until now because the loop above reads the old members from it.
    oldfp.reset();

    const std::int64_t size = settings.noexec ? 0 : rebuild.finish_temporary_file();
    rebuild.build_backup_file();
    // A dry run has size 0 without having written anything, so noexec is tested first; otherwise
    // it would be reported as an empty archive. In a real run, size 1 still counts as empty.
    if (!settings.noexec && size <= 1) {
        rebuild.discard_empty_archive();
        std::printf("New archive file \"%s\" is not created because it would be empty.\n", rebuild.new_archive_name());
        patterns.report_unused(run);
        return;
    }
    rebuild.report_archive_name_if_different();
    if (!settings.noexec) rebuild.put_new_archive_in_place(size);
    patterns.report_unused(run);
}

}  // namespace kiv

// The delete command: a new archive of every member except the selected ones, copied unchanged.
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/types.h>

#include "base/settings.h"
#include "commands/commands.h"
#include "commands/rebuild.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/tempfile.h"

namespace kiv {

namespace {

// Copies the members to keep into newfp (none under noexec) and reports the dropped ones.
void delete_members(std::FILE* oldfp, std::FILE* newfp) {
    MemberHeader member;
    for (;;) {
        const off_t pos = tell_old_archive(oldfp);
        if (!read_old_header(oldfp, member)) return;
        std::string name(member.member_name);
        const std::size_t bar = name.find('|');
        const std::string link = bar == std::string::npos ? "" : name.substr(bar + 1);
        if (bar != std::string::npos) name.resize(bar);
        if (need_file(name.c_str())) {
            skip_old_data(oldfp, member);
            if (settings.noexec || !settings.quiet) {
                if (bar != std::string::npos)
                    std::printf("delete %s -> %s\n", name.c_str(), link.c_str());
                else
                    std::printf("delete %s\n", name.c_str());
            }
        } else if (settings.noexec) {
            skip_old_data(oldfp, member);
        } else {
            copy_member(oldfp, pos, newfp, member);
        }
    }
}

}  // namespace

void cmd_delete() {
    std::FILE* oldfp = open_old_archive();
    if (!oldfp) fatal_error(settings.archive_name.c_str());
    errno = 0;
    if (settings.cmd_filev.empty()) {
        std::fclose(oldfp);
        warning("No files given in argument, do nothing.", "");
        return;
    }
    choose_new_archive_name(oldfp);
    reading_filename = settings.archive_name.c_str();

    std::FILE* newfp = settings.noexec ? nullptr : build_temporary_file();
    delete_members(oldfp, newfp);
    std::fclose(oldfp);

    const std::int64_t size = settings.noexec ? 0 : finish_temporary_file(newfp);
    build_backup_file();
    if (!settings.noexec && size <= 1) {
        std::remove(temporary_name);
        remove_temporary_at_error = 0;
        recover_archive_when_interrupt = 0;
        std::printf("New archive file \"%s\" is not created because it would be empty.\n", new_archive_name);
        return;
    }
    report_archive_name_if_different();
    if (!settings.noexec) put_new_archive_in_place(size);
    set_archive_file_mode();
}

}  // namespace kiv

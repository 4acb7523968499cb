// The form of the members a run adds, chosen once from the settings: generic (the default: base
// names in capitals, files only) or the UNIX form (option U: whole paths with their letter case,
// modes, ids, times in seconds, directories and links as members of their own).  The add
// commands ask it everything that differs between the two: what the walk of the named files
// gathers, the stored key of a file, how a file compares with an archived member, the header a
// new member starts with, and the header's bytes.
//
// The merge order.  Keys compare in the member's own form: a generic member (any OS id but 'U')
// by its name in capitals with strcmp_filename, a 'U' member by its path as unsigned bytes
// (strcmp), so that a directory's key "d/" sorts before everything in it.  An archive holding
// both keeps one order: every generic member first, then every 'U' member.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/run_context.h"
#include "base/method_number.h"
#include "base/settings.h"
#include "format/header.h"
#include "services/filelist.h"

namespace kiv {

class MemberForm {
public:
    explicit MemberForm(const RunSettings& settings)
        : form_(settings.generic_format ? HeaderForm::generic : HeaderForm::os_unix),
          level_(settings.header_level) {}

    // The gathering rule.  How the walk takes a symbolic link (the UNIX form stores it as a link),
    // and the status it takes of a path accordingly (stat or lstat; 0 or -1 with errno).
    LinkRule link_rule() const { return form_ == HeaderForm::generic ? LinkRule::follow : LinkRule::keep; }
    int take_status(const char* path, struct stat& st) const;
    // Whether a directory is a member of its own before its entries (the generic form only
    // expands it).
    bool directories_are_members() const { return form_ == HeaderForm::os_unix; }
    // Whether a named path is refused whole: the UNIX form does not store a ".." component, and
    // one left out would put the file elsewhere.
    bool refuses_path(const char* path) const;
    // The stored key of a file found at `path`: the name as its member stores and compares it.
    // Generic: the base name in capitals (at most 255 bytes).  UNIX: the plain relative path (a
    // leading "/" and "." components dropped), a directory's with "/" appended; empty for "."
    // and "/", which have no name to store.
    std::string stored_key(const char* path, bool is_directory) const;
    // Why a file cannot become a member at the run's header level (the error's subject), or
    // nullptr when its name fits.
    const char* name_refusal(const char* path, const std::string& key) const;
    // Whether a file of this status has data behind its header (the UNIX form's directories and
    // links are their header alone).
    bool has_data(const struct stat& st) const { return form_ == HeaderForm::generic || S_ISREG(st.st_mode); }

    // The sign of the order of two stored keys of this form.
    int order_keys(const char* a, const char* b) const;
    // The sign of the order of an archived member and a file's stored key, each in its own form:
    // 0 when the member is the file's.
    int compare_with_member(const MemberHeader& member, const char* key) const;

    // The header a new member starts with, for the file at `path` (its stored key and status
    // given): a link's target is read here.  A failed read leaves errno in `read_errno`; a name
    // the level cannot hold gives the error's subject in `refusal`; either leaves no header.
    struct Start {
        int read_errno = 0;
        const char* refusal = nullptr;
    };
    Start init_header(RunContext& run, const char* path, const char* key, const struct stat& st, MemberHeader& header,
                      MethodNumber compress_method) const;
    // What a member of this form and level cannot keep of the file's status as it is, each as
    // the subject of a warning that the path follows, saying what is stored instead: a user or
    // group id beyond 16 bits (the UNIX form, the low 16 bits stored), a modification time
    // outside the packed time (the generic form at levels 0 and 1) or the seconds field (the
    // generic form at level 2 and the UNIX form at every level, whose reader takes the seconds
    // whatever the packed field beside them holds).
    std::vector<std::string> not_kept(const struct stat& st) const;
    void write_header(RunContext& run, std::FILE* fp, MemberHeader& header) const {
        kiv::write_header(run, form_, fp, header);
    }
    HeaderForm header_form() const { return form_; }
    // The name as the member's progress line shows it: member_name once the header was written.
    std::string shown_name(const MemberHeader& header) const;

private:
    HeaderForm form_;
    int level_;
};

// A file's modification time as the archived member can hold it (the time test of u): packed
// local time (levels 0 and 1, but for the UNIX fields of another writer) keeps even seconds, so
// that an odd-second file is not newer than its copy.
std::int64_t stamp_as_held(std::int64_t t, const MemberHeader& member);

// Returns the sign of the order of an archived name a and a new name b: bytewise as signed
// bytes, "|" (a link's name ends there) before every other byte.
int strcmp_filename(const char* a, const char* b);

}  // namespace kiv

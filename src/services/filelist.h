// File arguments: directory listings for adding, and member selection by wildcard patterns.
#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/run_context.h"

namespace kiv {

// A growable block of zero-terminated strings, one after another (owned until finish_sp hands
// it to a list).
struct StringPool {
    std::size_t used = 0;
    std::size_t capacity = 0;
    std::size_t count = 0;
    char* buffer = nullptr;
    StringPool() = default;
    StringPool(const StringPool&) = delete;
    StringPool& operator=(const StringPool&) = delete;
    ~StringPool();
};

// A counted vector of strings whose storage is one pool buffer (owned).
struct FileList {
    char* buffer = nullptr;
    std::vector<char*> names;
    // Each name's status as find_files took it (same order), so that no caller asks again.
    std::vector<struct stat> status;
    FileList() = default;
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;
    FileList(FileList&& other) noexcept;
    FileList& operator=(FileList&& other) noexcept;
    ~FileList();
};

void init_sp(RunContext& run, StringPool& sp);
void add_sp(RunContext& run, StringPool& sp, const char* s, std::size_t length);
void finish_sp(StringPool& sp, FileList& list);
void free_sp(FileList& list);

// How a listing takes a symbolic link: as what it leads to (the generic form, which stores
// files only), or as the link itself (the UNIX form, which stores links as links).
enum class LinkRule { follow, keep };

// The files of a rebuild that no walk may pack: the archive, its backup and the temporary files.
// Each is known by its device and inode when it exists as the walk starts (its status, links
// followed: the file whose bytes it is), and otherwise by its path, for one that appears while
// the walk goes on.  Each comes with the words that refuse it when it is named itself.
class OwnFiles {
public:
    void add(const char* name, const char* refusal);
    // The refusal of the entry at `path` with status st, or nullptr when it is none of them.
    const char* find(const char* path, const struct stat& st) const;

private:
    struct ById {
        dev_t dev;
        ino_t ino;
        const char* refusal;
    };
    struct ByName {
        std::string base;   // compared first: most entries differ there
        std::string whole;  // plain and absolute
        const char* refusal;
    };
    std::vector<ById> ids_;
    std::vector<ByName> names_;
};

// Lists a directory: sorted, cleaned, without ".", "..", and the files of `own`.
bool find_files(RunContext& run, const char* name, FileList& list, const OwnFiles& own,
                LinkRule links = LinkRule::follow);
// find_files without the archive (archive_name) and the temporary archive.
bool find_files(RunContext& run, const char* name, FileList& list, const char* archive_name,
                LinkRule links = LinkRule::follow);
void free_files(FileList& list);

// Where the names of a list come from: the command line (a name that cannot be added is an
// error: it was asked for) or a directory listing (one that cannot is a warning).
enum class NamesFrom { arguments, listing };

// Drops entries that cannot be examined or archived, duplicate files, and entries inside a
// listed directory (with the "Cannot access"/"Cannot archive" notes).  Under LinkRule::keep a
// symbolic link is an entry of its own, kept like a file, and never looked through.  `status`,
// when given, holds the names' statuses already taken (same order) or, empty, is filled with the
// ones taken here; either way it ends in step with the names kept.
void cleaning_files(RunContext& run, std::vector<char*>& names, LinkRule links = LinkRule::follow,
                    std::vector<struct stat>* status = nullptr, NamesFrom from = NamesFrom::arguments);
bool include_path_p(const char* path, const char* name);

// The plain form of a path: "." components and repeated or trailing "/" dropped, so that
// "./a", "a/./b" and "a//b/" read "a", "a/b" and "a/b".  A path of "." components alone is ".",
// one of slashes alone "/"; ".." stays, since it depends on links what it leads to.
std::string plain_path(const char* path);
// Whether a "/"-separated path has a ".." component (it may climb out of where it is put).
bool has_parent_component(const char* path);
// The list in plain form, in the same order; the list owns the strings.
void plain_paths(RunContext& run, const std::vector<char*>& names, FileList& list);

// Whether the file arguments select the member; no arguments select every member.  An argument
// selects the members its pattern matches whole and, when it has no wildcards, every member
// below it taken as a directory ("docs" and "docs/" take "docs/" and "docs/a.txt").
bool need_file(const char* name, const std::vector<char*>& patterns);

// Whether an exclusion pattern leaves a file or directory out of adding: one matches its whole
// path or a trailing part of it ("c" and "b/c" of "a/b/c").  The walk never reaches what lies
// below a directory left out.
bool excluded_path(const char* path, const std::vector<std::string>& patterns);

// need_file that also notes which file arguments selected a member, so that a command can say
// at its end which of them selected none.  A member that an exclusion pattern takes (as a file
// argument would, or by a link's own name) is not selected; the arguments that match it still
// count as used, since what they name is in the archive.
class PatternUse {
public:
    explicit PatternUse(const std::vector<char*>& patterns, const std::vector<std::string>& excluded = {});
    bool select(const char* name);
    // One error per file argument that selected no member, in the arguments' order.
    void report_unused(RunContext& run) const;

private:
    bool excluded(const char* name) const;

    const std::vector<char*>& patterns_;
    std::vector<std::size_t> subtree_;  // each argument's directory length, as need_file takes it
    std::vector<bool> used_;
    std::vector<std::string> excluded_;
    std::vector<std::size_t> excluded_subtree_;
};

}  // namespace kiv

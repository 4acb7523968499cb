#include "services/filelist.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/diagnostics.h"
#include "services/archive.h"
#include "services/patmatch.h"

namespace kiv {

FileList::FileList(FileList&& other) noexcept
    : buffer(other.buffer), names(std::move(other.names)), status(std::move(other.status)) {
    other.buffer = nullptr;
    other.names.clear();
    other.status.clear();
}

FileList& FileList::operator=(FileList&& other) noexcept {
    if (this != &other) {
        free_sp(*this);
        buffer = other.buffer;
        names = std::move(other.names);
        status = std::move(other.status);
        other.buffer = nullptr;
        other.names.clear();
        other.status.clear();
    }
    return *this;
}

FileList::~FileList() { free_sp(*this); }

StringPool::~StringPool() { std::free(buffer); }

void init_sp(RunContext& run, StringPool& sp) {
    sp.capacity = 1016;
    sp.used = 0;
    sp.count = 0;
    sp.buffer = static_cast<char*>(run.xmalloc(sp.capacity));
}

void add_sp(RunContext& run, StringPool& sp, const char* s, std::size_t length) {
    while (sp.used + length > sp.capacity) sp.capacity *= 2;
    sp.buffer = static_cast<char*>(run.xrealloc(sp.buffer, sp.capacity));
    std::memcpy(sp.buffer + sp.used, s, length);
    sp.used += length;
    ++sp.count;
}

void finish_sp(StringPool& sp, FileList& list) {
    free_sp(list);
    list.buffer = sp.buffer;
    list.names.reserve(sp.count);
    char* p = sp.buffer;
    for (std::size_t i = 0; i < sp.count; ++i) {
        list.names.push_back(p);
        p += std::strlen(p) + 1;
    }
    // The list owns the buffer now.
    sp.buffer = nullptr;
    sp.used = sp.capacity = sp.count = 0;
}

void free_sp(FileList& list) {
    std::free(list.buffer);
    list.buffer = nullptr;
    list.names.clear();
    list.status.clear();
}

namespace {

struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

bool file_id(const char* name, FileId& id) {
    struct stat st;
    if (name[0] == '\0' || ::stat(name, &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

const char* base_of(const char* path) {
    const char* const slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The plain absolute form of a path, so that "./a.bak" and "/work/a.bak" compare equal.
std::string absolute_plain(const char* path) {
    if (path[0] == '/') return plain_path(path);
    char cwd[NAME_BUFFER];
    if (!::getcwd(cwd, sizeof cwd)) return plain_path(path);
    return plain_path((std::string(cwd) + "/" + path).c_str());
}

// The directories that the path passes through, itself included.  The walk of a tree follows
// links (status, not link status), so a link back to one of these would make it descend for
// ever; find_files leaves such an entry out.  Every endless walk comes back to a directory on its
// own path, so this check alone ends it, whatever mix of links leads there.
std::vector<FileId> directories_on_path(const char* name) {
    std::vector<FileId> ids;
    std::string path(name);
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        FileId id;
        const std::string prefix = i == 0 ? std::string("/") : path.substr(0, i);
        if (file_id(prefix.c_str(), id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

enum Mark : unsigned char { REMOVED, IS_FILE, IS_DIRECTORY };

}  // namespace

void OwnFiles::add(const char* name, const char* refusal) {
    if (name[0] == '\0') return;
    const int saved = errno;
    if (FileId id; file_id(name, id))
        ids_.push_back({id.dev, id.ino, refusal});
    else
        names_.push_back({base_of(name), absolute_plain(name), refusal});
    errno = saved;
}

const char* OwnFiles::find(const char* path, const struct stat& st) const {
    for (const ById& own : ids_)
        if (own.dev == st.st_dev && own.ino == st.st_ino) return own.refusal;
    if (names_.empty()) return nullptr;
    const char* const base = base_of(path);
    for (const ByName& own : names_)
        if (own.base == base && own.whole == absolute_plain(path)) return own.refusal;
    return nullptr;
}

bool find_files(RunContext& run, const char* name, FileList& list, const char* archive_name, LinkRule links) {
    OwnFiles own;
    own.add(cleanup_registry().temporary_name, "");
    own.add(archive_name, "");
    return find_files(run, name, list, own, links);
}

bool find_files(RunContext& run, const char* name, FileList& list, const OwnFiles& own, LinkRule links) {
    char path[NAME_BUFFER];
    std::size_t prefix = std::strlen(name);
    const bool add_slash = prefix > 0 && name[prefix - 1] != '/';
    if (prefix + (add_slash ? 1 : 0) >= NAME_BUFFER) {
        // Refused like a directory that cannot be opened; the caller names it.
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(path, name, prefix);
    if (add_slash) path[prefix++] = '/';
    path[prefix] = '\0';

    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(name), ::closedir);
    if (!dir) return false;

    StringPool sp;
    init_sp(run, sp);
    const std::vector<FileId> enclosing = directories_on_path(name);
    std::vector<struct stat> status;

    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_ino == 0) continue;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const std::size_t length = std::strlen(entry->d_name);
        if (prefix + length >= NAME_BUFFER) {
            const std::string whole = std::string(path) + entry->d_name;
            errno = 0;
            run.warning("Path name too long, ignored", whole.c_str());
            continue;
        }
        std::memcpy(path + prefix, entry->d_name, length + 1);
        struct stat st;
        if ((links == LinkRule::keep ? ::lstat(path, &st) : ::stat(path, &st)) != 0) continue;
        const FileId id{st.st_dev, st.st_ino};
        if (own.find(path, st)) continue;
        if (S_ISDIR(st.st_mode) && std::find(enclosing.begin(), enclosing.end(), id) != enclosing.end()) {
            errno = 0;
            run.warning("Link to an enclosing directory, ignored", path);
            continue;
        }
        add_sp(run, sp, path, prefix + length + 1);
        status.push_back(st);
    }
    finish_sp(sp, list);
    std::vector<std::size_t> order(list.names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sort_by_ascii(list.names[a], list.names[b]) < 0; });
    const std::vector<char*> listed = list.names;
    list.status.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        list.names[i] = listed[order[i]];
        list.status[i] = status[order[i]];
    }
    cleaning_files(run, list.names, links, &list.status, NamesFrom::listing);
    return true;
}

void free_files(FileList& list) { free_sp(list); }

namespace {

// Why a file of this type is not archived: members are files, directories and links alone.
std::string unarchivable_reason(mode_t mode) {
    const char* kind = S_ISFIFO(mode)  ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : "of an unknown type";
    return std::string("Not a regular file, directory or link (") + kind + ")";
}

}  // namespace

void cleaning_files(RunContext& run, std::vector<char*>& names, LinkRule links, std::vector<struct stat>* status,
                    NamesFrom from) {
    const std::size_t n = names.size();
    if (n == 0) return;
    const bool known = status && status->size() == n;
    std::vector<struct stat> taken(known ? 0 : n);
    std::vector<struct stat>& st_of = known ? *status : taken;
    std::vector<Mark> marks(n);
    for (std::size_t i = 0; i < n; ++i) {
        struct stat& st = st_of[i];
        if (!known && (links == LinkRule::keep ? ::lstat(names[i], &st) : ::stat(names[i], &st)) != 0) {
            marks[i] = REMOVED;
            // Asked for and not archived: an error, with the reason the status gave.
            const std::string subject = std::string("\"") + names[i] + "\", ignored";
            run.error("Cannot access", subject.c_str());
        } else if (S_ISREG(st.st_mode) || (links == LinkRule::keep && S_ISLNK(st.st_mode))) {
            marks[i] = IS_FILE;
        } else if (S_ISDIR(st.st_mode)) {
            marks[i] = IS_DIRECTORY;
        } else {
            marks[i] = REMOVED;
            // Named, it was asked for and is not added; met in a walk, the rest of the tree is.
            errno = 0;
            const std::string subject =
                std::string("\"") + names[i] + "\", ignored: " + unarchivable_reason(st.st_mode);
            if (from == NamesFrom::arguments)
                run.error("Cannot archive", subject.c_str());
            else
                run.warning("Cannot archive", subject.c_str());
        }
    }
    errno = 0;

    // Every entry that an entry covers has it as a byte-wise prefix, so in byte order the covered
    // ones sit in one run from the prefix on: each directory looks at that run, not at the list.
    std::vector<std::size_t> in_byte_order(n);
    for (std::size_t i = 0; i < n; ++i) in_byte_order[i] = i;
    std::sort(in_byte_order.begin(), in_byte_order.end(),
              [&](std::size_t a, std::size_t b) { return std::strcmp(names[a], names[b]) < 0; });
    // Later copies of a file are dropped; an earlier copy that a directory dropped took the later
    // ones with it, so remembering every file seen gives the same result.
    std::unordered_set<std::string_view> files_seen;

    for (std::size_t i = 0; i < n; ++i) {
        if (marks[i] == IS_FILE) {
            if (!files_seen.insert(names[i]).second) marks[i] = REMOVED;
        } else if (marks[i] == IS_DIRECTORY) {
            const char* dir = names[i];
            const std::size_t length = std::strlen(dir);
            auto k = std::lower_bound(in_byte_order.begin(), in_byte_order.end(), dir,
                                      [&](std::size_t a, const char* key) { return std::strcmp(names[a], key) < 0; });
            for (; k != in_byte_order.end() && std::strncmp(names[*k], dir, length) == 0; ++k)
                if (*k > i && marks[*k] != REMOVED && include_path_p(dir, names[*k])) marks[*k] = REMOVED;
        }
    }

    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (marks[i] == REMOVED) continue;
        st_of[kept] = st_of[i];
        names[kept++] = names[i];
    }
    names.resize(kept);
    st_of.resize(kept);
    if (status && !known) *status = std::move(taken);
}

// Without the case where a path ending in "/" would cover a name that merely differs in its last
// character ("src/" covering "srcX"): such a name is not inside the directory, and dropping it
// would lose a file the user asked for.
bool include_path_p(const char* path, const char* name) {
    const std::size_t n = std::strlen(path);
    if (std::strncmp(path, name, n) != 0) return false;
    return name[n] == '/' || (n > 0 && path[n - 1] == '/');
}

bool has_parent_component(const char* path) {
    for (const char* p = path; *p;) {
        const char* end = std::strchr(p, '/');
        const std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

std::string plain_path(const char* path) {
    std::string out;
    const bool absolute = path[0] == '/';
    for (const char* p = path; *p;) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end && *end != '/') ++end;
        const std::size_t length = static_cast<std::size_t>(end - p);
        if (length > 0 && !(length == 1 && *p == '.')) {
            if (!out.empty() || absolute) out += '/';
            out.append(p, length);
        }
        p = end;
    }
    if (out.empty()) out.push_back(absolute ? '/' : '.');
    return out;
}

void plain_paths(RunContext& run, const std::vector<char*>& names, FileList& list) {
    StringPool sp;
    init_sp(run, sp);
    for (const char* name : names) {
        const std::string plain = plain_path(name);
        add_sp(run, sp, plain.c_str(), plain.size() + 1);
    }
    finish_sp(sp, list);
}

namespace {

constexpr std::size_t NO_SUBTREE = static_cast<std::size_t>(-1);

// The length of the directory that a file argument names (its trailing "/" dropped), or
// NO_SUBTREE.  A pattern with "*" or "?" matches whole names only, as it always has; since "*"
// crosses "/", "tree/*" takes everything below tree anyway.  A name with "|" names a link, never
// a directory, and the empty name names nothing.
std::size_t subtree_length(const char* pattern) {
    if (!*pattern || std::strpbrk(pattern, "*?|")) return NO_SUBTREE;
    std::size_t length = std::strlen(pattern);
    while (length > 0 && pattern[length - 1] == '/') --length;
    return length;
}

// Whether the member lies below the directory of the argument's first `length` bytes, at a
// component boundary ("tree/doc" is not above "tree/docs/a").  The argument holds no "|", so
// the "/" found lies in the member's own name, never in a link's target.
bool below(const char* pattern, std::size_t length, const char* name) {
    return length != NO_SUBTREE && std::strncmp(pattern, name, length) == 0 && name[length] == '/';
}

}  // namespace

bool excluded_path(const char* path, const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        for (const char* part = path; *part;) {
            if (patmatch(pattern.c_str(), part, false)) return true;
            part = std::strchr(part, '/');
            if (!part) break;
            ++part;
        }
    }
    return false;
}

PatternUse::PatternUse(const std::vector<char*>& patterns, const std::vector<std::string>& excluded)
    : patterns_(patterns),
      subtree_(patterns.size()),
      used_(patterns.size(), false),
      excluded_(excluded),
      excluded_subtree_(excluded.size()) {
    for (std::size_t i = 0; i < patterns.size(); ++i) subtree_[i] = subtree_length(patterns[i]);
    for (std::size_t i = 0; i < excluded.size(); ++i) excluded_subtree_[i] = subtree_length(excluded[i].c_str());
}

bool PatternUse::excluded(const char* name) const {
    if (excluded_.empty()) return false;
    const char* const bar = std::strchr(name, '|');
    const std::string own = bar ? std::string(name, bar) : std::string();
    for (std::size_t i = 0; i < excluded_.size(); ++i) {
        const char* const pattern = excluded_[i].c_str();
        if (patmatch(pattern, name, false) || below(pattern, excluded_subtree_[i], name)) return true;
        if (bar && patmatch(pattern, own.c_str(), false)) return true;
    }
    return false;
}

bool PatternUse::select(const char* name) {
    if (patterns_.empty()) return !excluded(name);
    bool selected = false;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (selected && used_[i]) continue;  // nothing more to learn from this one
        if (patmatch(patterns_[i], name, false) || below(patterns_[i], subtree_[i], name)) {
            used_[i] = true;
            selected = true;
        }
    }
    return selected && !excluded(name);
}

void PatternUse::report_unused(RunContext& run) const {
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (used_[i]) continue;
        errno = 0;
        run.error("Not found in archive:", patterns_[i]);
    }
}

bool need_file(const char* name, const std::vector<char*>& patterns) {
    if (patterns.empty()) return true;
    for (const char* pattern : patterns)
        if (patmatch(pattern, name, false) || below(pattern, subtree_length(pattern), name)) return true;
    return false;
}

}  // namespace kiv

/*
 * Resolves the directory part of an output path to an open descriptor, one component at a time,
 * and makes missing directories on request. The walk stops at the first component it cannot open
 * and records how far it came; the silent lookup only translates that outcome, while the making
 * one carries on from the same spot or reports the reason. Both remember the last directory
 * reached in full, and the next walk starts from it if its path goes through there, so links made
 * since go unnoticed until forget() is called.
 */
#include "services/target_directory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/run_context.h"

namespace kiv {

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool ParentDirectory::status(struct stat& st) const {
    if (known_ == unknown) {
        // Testing result first matters: without a found directory dir is null and fd() would
        // dereference it. An empty base, as "dir/" gives, asks about the directory's own
        // descriptor. The answer is kept, so a file created at the name afterwards does not show
        // in this object.
        const bool there = result == found && (base.empty() ? ::fstatat(fd(), "", &st_, AT_EMPTY_PATH)
                                                            : ::fstatat(fd(), base.c_str(), &st_, AT_SYMLINK_NOFOLLOW)) == 0;
        known_ = there ? present : absent;
    }
    if (known_ == absent) {
        errno = 0;
        return false;
    }
    st = st_;
    return true;
}

namespace {

// A directory to walk through, opened for lookups alone (no read permission needed).
int open_step(int dir, const char* name, bool follow) {
    // O_PATH with O_NOFOLLOW alone would open a symbolic link itself; O_DIRECTORY makes that fail
    // instead.
    return ::openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

}  // namespace

struct TargetDirectory::Walk {
    enum End { found, missing, link, not_directory, failed };
    End end = found;
    std::shared_ptr<const Descriptor> dir;  // the deepest directory opened
    // The components of the path walked, as [start, end) in it; `done` of them were opened.
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    std::size_t done = 0;
};

TargetDirectory::Walk TargetDirectory::walk(const std::string& dirpath) {
    Walk w;
    for (std::size_t at = 0; at < dirpath.size();) {
        std::size_t end = dirpath.find('/', at);
        if (end == std::string::npos) end = dirpath.size();
        // Empty components are dropped: "a//b/" gives [0,1) and [3,4).
        if (end > at) w.parts.emplace_back(at, end);
        at = end + 1;
    }
    // From the directory found last when this path goes through it.
    if (known_ && dirpath.compare(0, known_path_.size(), known_path_) == 0 &&
        (dirpath.size() == known_path_.size() || (!known_path_.empty() && dirpath[known_path_.size()] == '/'))) {
        // With "out/a" known and "out/a/b" wanted, the parts ending at 3 and 5 count as done and
        // only "b" is opened. "out/ab" does not get here, since no "/" follows the known prefix.
        w.dir = known_;
        while (w.done < w.parts.size() && w.parts[w.done].second <= known_path_.size()) ++w.done;
    } else {
        // The working directory needs no descriptor of its own.
        const int fd = !dirpath.empty() && dirpath[0] == '/' ? open_step(AT_FDCWD, "/", true) : AT_FDCWD;
        // Compared with -1 rather than tested for below zero, because AT_FDCWD is a valid value
        // here.
        if (fd == -1) {
            w.end = Walk::failed;
            return w;
        }
        w.dir = std::make_shared<const Descriptor>(fd);
    }
    for (; w.done < w.parts.size(); ++w.done) {
        const auto [start, end] = w.parts[w.done];
        const std::string name = dirpath.substr(start, end - start);
        // With the root "out/" (length 4), "out" starts at 0 and may be a link; a component
        // starting at 4 or later may not.
        const bool follow = start < root_length_;
        const int fd = open_step(w.dir->get(), name.c_str(), follow);
        if (fd >= 0) {
            w.dir = std::make_shared<const Descriptor>(fd);
            continue;
        }
        const int reason = errno;
        struct stat st;
        if (reason == ENOENT) {
            w.end = Walk::missing;
        } else if ((reason == ENOTDIR || reason == ELOOP) &&
                   ::fstatat(w.dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // The open error alone does not tell a link from a plain file, so the entry itself is
            // examined. A followed link that leads to no directory counts as not_directory; an
            // entry that is a directory by now counts as failed.
            w.end = S_ISLNK(st.st_mode) && !follow ? Walk::link : S_ISDIR(st.st_mode) ? Walk::failed : Walk::not_directory;
        } else {
            w.end = Walk::failed;
        }
        errno = reason;
        return w;
    }
    // Reached only when every component was opened, so a walk that stops short leaves the earlier
    // pair intact.
    known_path_ = dirpath;
    known_ = w.dir;
    return w;
}

namespace {

// The directory part of an output path ("/" for a path right below the root), and its base name.
std::pair<std::string, const char*> split_path(const char* path) {
    // "a/b/c" splits into "a/b" and "c", plain "c" into "" and "c", "d/" into "d" and "". The base
    // points into path and lives no longer than it does.
    const char* slash = std::strrchr(path, '/');
    if (!slash) return {std::string(), path};
    if (slash == path) return {"/", slash + 1};
    return {std::string(path, static_cast<std::size_t>(slash - path)), slash + 1};
}

}  // namespace

ParentDirectory TargetDirectory::find_parent(const char* path) {
    const auto [dirpath, base] = split_path(path);
    const int saved = errno;
    Walk w = walk(dirpath);
    errno = saved;
    ParentDirectory p;
    p.base = base;
    // A component that is no directory, or cannot be opened, also comes out as missing here; only
    // make_parent tells these apart.
    p.result = w.end == Walk::found  ? ParentDirectory::found
               : w.end == Walk::link ? ParentDirectory::link
                                     : ParentDirectory::missing;
    if (w.end == Walk::found) p.dir = std::move(w.dir);
    return p;
}

void report_link_in_path(RunContext& run, const char* path) {
    errno = 0;
    run.error("Symbolic link in path, not extracted", path);
}

ParentDirectory TargetDirectory::make_parent(RunContext& run, const char* path, bool verbose, std::FILE* out) {
    ParentDirectory p;
    p.result = ParentDirectory::failed;
    const char* slash = std::strrchr(path, '/');
    if (!slash || slash == path) {
        run.message("Why?", "ROOT");
        return p;
    }
    const std::string dirpath(path, static_cast<std::size_t>(slash - path));
    p.base = slash + 1;
    Walk w = walk(dirpath);
    const auto level = [&](std::size_t k) { return dirpath.substr(0, w.parts[k].second); };
    const auto refuse_link = [&] {
        report_link_in_path(run, path);
        p.result = ParentDirectory::link;
        return p;
    };
    switch (w.end) {
    case Walk::found:
        p.result = ParentDirectory::found;
        p.dir = std::move(w.dir);
        return p;
    case Walk::link:
        return refuse_link();
    case Walk::not_directory:
        // The directories below it were missing, each noted as it was tried, deepest first.
        errno = 0;
        if (verbose)
            for (std::size_t k = w.parts.size() - 1; k > w.done; --k)
                std::fprintf(out, "Making directory \"%s\".", level(k).c_str());
        run.error("Not a directory", level(w.done).c_str());
        return p;
    case Walk::missing:
    case Walk::failed:
        break;
    }
    // Noted deepest first, as each was tried before the one above it existed; made from the top.
    errno = 0;
    // The component at done is still to be made, so it is noted as well: for "a/b/c" with done at
    // 1, "a/b/c" and then "a/b".
    if (verbose)
        for (std::size_t k = w.parts.size(); k-- > w.done;)
            std::fprintf(out, "Making directory \"%s\".", level(k).c_str());
    for (std::size_t k = w.done; k < w.parts.size(); ++k) {
        const auto [start, end] = w.parts[k];
        const std::string name = dirpath.substr(start, end - start);
        const bool follow = start < root_length_;
        int fd = -1;
        if (::mkdirat(w.dir->get(), name.c_str(), 0777) == 0) fd = open_step(w.dir->get(), name.c_str(), follow);
        if (fd < 0) {
            const int reason = errno;
            struct stat st;
            // A link may have taken the name since the walk, so the entry is looked at again
            // before the failure is put down to mkdirat or the open.
            if (!follow && ::fstatat(w.dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return refuse_link();
            errno = reason;
            run.message("Cannot make directory", level(k).c_str());
            return p;
        }
        w.dir = std::make_shared<const Descriptor>(fd);
    }
    errno = 0;
    known_path_ = dirpath;
    // Copied before the move below empties w.dir.
    known_ = w.dir;
    p.result = ParentDirectory::found;
    p.dir = std::move(w.dir);
    return p;
}

}  // namespace kiv

// The directory an extraction writes into, and the places of its members below it.
//
// A member's path is never handed to the system whole: its directories are opened one
// component at a time from the one above, each with O_NOFOLLOW, so that no symbolic link (one
// that stood in the tree before the run, or one the run made) can lead a member anywhere else.
// The part of the path that the user named (the w= directory) is taken as given, links and all.
// What the command then does to a member's file (create, name, stamp, chmod, chown) it does
// relative to the descriptor of the directory found here, or through the file's own.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace kiv {

class RunContext;

// A descriptor that closes itself (shared by the files in flight in one directory); AT_FDCWD
// stands for the working directory.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    const int fd_;
};

// The directory that holds a path's last component, as a lookup found it.
struct ParentDirectory {
    enum Found { found, missing, link, failed };
    Found result = missing;
    std::shared_ptr<const Descriptor> dir;  // when found
    std::string base;                       // the last component ("" for "dir/")
    int fd() const { return dir->get(); }
    // The status of what stands at the base name, never through a link; false when nothing
    // does (errno cleared) or the directory was not found.  Asked of the system once: the rules
    // on an existing file ask it several times of one place.
    bool status(struct stat& st) const;

private:
    enum Known : unsigned char { unknown, absent, present };
    mutable Known known_ = unknown;
    mutable struct stat st_ {};
};

// The error of a member whose path meets a symbolic link ("Symbolic link in path, not
// extracted", naming path).
void report_link_in_path(RunContext& run, const char* path);

class TargetDirectory {
public:
    // Every output path starts with the first root_length bytes (the w= directory and its "/",
    // or nothing for the working directory).
    explicit TargetDirectory(std::size_t root_length) : root_length_(root_length) {}

    // Looks up the directory holding path's last component, making nothing and saying nothing.
    ParentDirectory find_parent(const char* path);
    // The same, making the directories that are missing (mode 0777 under the umask; under
    // verbose a note "Making directory" for each, the deepest first) and reporting to run why it
    // cannot: a path without a directory ("Why?"), a component that is not a directory, one
    // that cannot be made, or a symbolic link on the way ("Symbolic link in path, not
    // extracted", naming path).
    ParentDirectory make_parent(RunContext& run, const char* path, bool verbose, std::FILE* out);
    // The directories found are no longer taken as known (links may have been made since).
    void forget() { known_.reset(); }

private:
    struct Walk;
    Walk walk(const std::string& dirpath);

    const std::size_t root_length_;
    // The directory found last and its path: consecutive members mostly share one.
    std::string known_path_;
    std::shared_ptr<const Descriptor> known_;
};

}  // namespace kiv

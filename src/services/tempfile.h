// Temporary and backup names, and the archive tail.
#pragma once

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "base/run_context.h"
#include "format/header.h"

namespace kiv {

// The directory part of a path with its "/", or "" for a bare name: where a file beside it goes.
std::string directory_prefix(const std::string& path);
// Where the temporary archive of a rebuild is written: in the w= directory when there is one,
// else beside the file it will replace (target), so that a rename puts it in place; /tmp when
// the new archive goes to standard output ("-").
std::string temporary_prefix(const std::optional<std::string>& extract_directory, const std::string& target);
// Reserves the unique name "<prefix>kvXXXXXX" in `name` and creates the file under it
// exclusively (owner-only permissions), raising `flag` once the name is recorded.  Interrupts
// are held back meanwhile, so that the handler knows of every file created.  Returns the
// descriptor; a failure ends run through fatal_error.
int create_temporary_file(RunContext& run, char (&name)[NAME_BUFFER], const std::string& prefix,
                          volatile std::sig_atomic_t& flag);
// Unnamed temporary files, and what one run has learnt of them on this system: whether they can
// be had at all, and how a descriptor gets its name.  One per run that makes them.
class UnnamedFiles {
public:
    // An unnamed file in the directory open as dir (O_TMPFILE, owner-only permissions, open for
    // reading and writing), so that nothing of it stays behind when the process dies; link()
    // gives it its name.  -1 (errno set) where it cannot be made: from then on, once the file system has
    // said that it makes none, every call answers -1 at once and the caller keeps to named
    // temporary files.
    int open(int dir);
    // Gives the unnamed file open on fd the name `name` in the directory open as dir, never
    // replacing what stands there (false with EEXIST: try another name).  Any other failure (no
    // /proc, no right to link by descriptor, another file system) is false too, and ends the use
    // of unnamed files.
    bool link(int fd, int dir, const char* name);

private:
    // How a descriptor gets its name: through /proc (any user), or by the descriptor itself
    // (AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH); set by the first link that works.
    enum LinkForm : int { LINK_UNKNOWN, LINK_BY_PROC, LINK_BY_DESCRIPTOR };
    std::atomic<bool> refused_{false};  // unnamed files proved impossible here
    std::atomic<int> link_form_{LINK_UNKNOWN};
};
// The temporaries' names: "kv" and six letters.
constexpr char TEMPORARY_PATTERN[] = "kvXXXXXX";
constexpr std::size_t TEMPORARY_LETTERS = 6;  // the X's
// Writes six letters of a fresh unique name ("kvXXXXXX") at `six`.
void fill_unique_letters(char* six);
// Runs make() with fresh letters at `letters` until it succeeds (a result of 0 or more) or fails
// otherwise than on a name that is taken, at most 100 times; its last result, -1 (EEXIST) when
// every name tried was taken.
template <typename Make>
int under_fresh_name(char* letters, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fill_unique_letters(letters);
        const int result = make();
        if (result >= 0 || errno != EEXIST) return result;
    }
    return -1;
}
bool build_backup_name(char (&buffer)[NAME_BUFFER], const char* archive);
void write_archive_tail(std::FILE* fp);

}  // namespace kiv

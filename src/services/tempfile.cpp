/*
 * Creates the files that output goes into before it has its final name: either a named temporary
 * file, or an unnamed one that is linked to a name later. What the system turns out to support for
 * unnamed files is remembered in atomics shared by all callers of one object, so a way that failed
 * is not tried again and again. Smaller helpers choose the directory prefix, supply random
 * letters, form the backup name and end the archive.
 */
#include "services/tempfile.h"

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "base/text.h"
#include "services/archive.h"

namespace kiv {

std::string directory_prefix(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // The slash stays in the prefix: "a/b" gives "a/", while a bare "b" gives an empty prefix,
    // meaning the working directory.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string temporary_prefix(const std::optional<std::string>& extract_directory, const std::string& target) {
    if (extract_directory) return *extract_directory + "/";
    if (target == "-") return "/tmp/";
    return directory_prefix(target);
}

int create_temporary_file(RunContext& run, char (&name)[NAME_BUFFER], const std::string& prefix,
                          volatile std::sig_atomic_t& flag) {
    char candidate[NAME_BUFFER];
    const std::size_t n = join_into(candidate, NAME_BUFFER, {prefix, TEMPORARY_PATTERN});
    if (n >= NAME_BUFFER) {
        // A cut name would point somewhere else: refuse before anything is created.
        errno = 0;
        run.fatal_error("Temporary file name too long");
    }
    int fd;
    {
        // Creation, name and flag belong together: an interrupt taken between them would find a
        // file on disk that the flag does not yet announce.
        const InterruptsHeld held;
        // Created exclusively (never opening or following what appeared under the name), owner
        // only, as mkostemp would, without the C library's name maker and its pages.
        fd = under_fresh_name(candidate + n - TEMPORARY_LETTERS, [&] {
            return ::open(candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (fd >= 0) {
            // The length check above leaves room for the terminator that n + 1 includes. The flag
            // is set last, so whoever sees it set finds the full name.
            std::memcpy(name, candidate, n + 1);
            flag = 1;
        }
    }
    if (fd < 0) run.fatal_error(candidate);
    return fd;
}

namespace {
std::uint64_t name_seed() {
    std::uint64_t seed = 0;
    // Without blocking, the call can fail while the system's random pool is not ready; clock and
    // process id then serve, as a seed here only has to differ between runs and threads.
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
               (static_cast<std::uint64_t>(::getpid()) << 40);
    }
    return seed;
}
}  // namespace

int UnnamedFiles::open(int dir) {
    // Relaxed order is enough, since the flag guards no other data: a thread that misses it merely
    // makes one more attempt.
    if (refused_.load(std::memory_order_relaxed)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // O_EXCL is left out on purpose of the later link(): with it, an O_TMPFILE file could never be
    // given a name.
    const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // A kernel without O_TMPFILE opens the directory itself (EISDIR) or refuses the flags.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        refused_.store(true, std::memory_order_relaxed);
    return fd;
}

bool UnnamedFiles::link(int fd, int dir, const char* name) {
    const int form = link_form_.load(std::memory_order_relaxed);
    // Until one form has succeeded both are tried, this one first; afterwards only the form that
    // worked is used.
    if (form != LINK_BY_DESCRIPTOR) {
        static constexpr char PROC_FD[] = "/proc/self/fd/";
        char proc[40];
        std::memcpy(proc, PROC_FD, sizeof PROC_FD - 1);
        *std::to_chars(proc + sizeof PROC_FD - 1, proc + sizeof proc - 1, fd).ptr = '\0';
        // The /proc entry is itself a symbolic link, so it must be followed to reach the open
        // file.
        if (::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) {
            link_form_.store(LINK_BY_PROC, std::memory_order_relaxed);
            return true;
        }
        // EEXIST concerns the name, not the method, so it never marks unnamed files as refused;
        // errno is left for the caller to see.
        if (errno == EEXIST || form == LINK_BY_PROC) {
            if (errno != EEXIST) refused_.store(true, std::memory_order_relaxed);
            return false;
        }
    }
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) {
        link_form_.store(LINK_BY_DESCRIPTOR, std::memory_order_relaxed);
        return true;
    }
    if (errno != EEXIST) refused_.store(true, std::memory_order_relaxed);
    return false;
}

void fill_unique_letters(char* six) {
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::uint64_t state = name_seed();
    for (int i = 0; i < 6; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The low bits of such a generator repeat quickly, so the upper 31 are used. The divisor
        // is 62, leaving out the terminator: 27 picks "b". Exactly six characters are written,
        // with no terminator.
        six[i] = LETTERS[(state >> 33) % (sizeof LETTERS - 1)];
    }
}

bool build_backup_name(char (&buffer)[NAME_BUFFER], const char* archive) {
    // Too long for the buffer: refused with false and an empty buffer, never cut.
    if (!copy_name(buffer, archive) || !modify_filename_extention(buffer, ".bak")) {
        // The copy may have succeeded before the new ending failed, which would leave the
        // archive's own name in the buffer.
        buffer[0] = '\0';
        return false;
    }
    return true;
}

void write_archive_tail(std::FILE* fp) { std::fputc(0, fp); }

}  // namespace kiv

#include "services/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/ascii.h"
#include "base/settings.h"
#include "format/crc16.h"

namespace kiv {

namespace {

// Suffixes that mark a name as already complete: it is opened as given, never probed.
constexpr const char* known_suffixes[] = {".KVZ", ".LZS", ".COM", ".EXE", ".X", ".BAK"};
constexpr const char* probed_extensions[] = {".kvz", ".lzs"};

constexpr long SFX_WINDOW = 40000;
// The shortest candidate: the header bytes up to and including the level byte, and one more.
constexpr std::size_t SFX_CANDIDATE = 22;

bool has_known_suffix(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (!dot) return false;
    for (const char* suffix : known_suffixes)
        if (strucmp(dot, suffix) == 0) return true;
    return false;
}

bool ends_with_folded(const char* name, std::size_t length, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return length >= n && strucmp(name + length - n, suffix) == 0;
}

}  // namespace

bool open_old_archive_1(const char* name, File& fp, OldArchive& archive) {
    fp.reset();
    archive.file_gid = -1;
    archive.file_size = -1;
    struct stat st;
    if (::stat(name, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        // Present but not a regular file: say what it is, never a stale system error.
        errno = S_ISDIR(st.st_mode) ? EISDIR : 0;
        return false;
    }
    File f(std::fopen(name, "rb"));
    if (!f) return false;
    // Checked again on the open stream: the name may have changed hands since the stat.
    if (::fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = 0;
        return false;
    }
    archive.file_mode = st.st_mode;
    archive.file_gid = static_cast<long>(st.st_gid);
    archive.file_size = static_cast<std::int64_t>(st.st_size);
    fp = std::move(f);
    return true;
}

File open_old_archive(OldArchive& archive, int cmd) {
    const std::string name = archive.name;
    if (name == "-") {
        if (cmd == CMD_EXTRACT || cmd == CMD_LIST) return File(stdin);
        return nullptr;
    }
    File fp;
    if (has_known_suffix(name.c_str())) {
        open_old_archive_1(name.c_str(), fp, archive);
        return fp;
    }
    if (open_old_archive_1(name.c_str(), fp, archive)) return fp;
    const int first_errno = errno;
    for (const char* extension : probed_extensions) {
        // A name that would not fit with its extension is not probed under the longer name.
        if (name.size() + std::strlen(extension) >= NAME_BUFFER) break;
        const std::string expanded_archive_name = name + extension;
        if (open_old_archive_1(expanded_archive_name.c_str(), fp, archive)) {
            archive.name = expanded_archive_name;
            return fp;
        }
    }
    // The name as given is what the caller reports, so its own failure is the one to explain.
    errno = first_errno;
    return nullptr;
}

bool RebuildLock::lock(int fd) {
    release();
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int got;
    while ((got = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (got != 0) {
        release();
        return false;
    }
    return true;
}

void RebuildLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// The name with its symbolic links followed to the file they end at (which need not exist: a
// dangling link names the archive to create).  A relative link is read from the link's directory.
std::string follow_links(const std::string& name) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string link(NAME_BUFFER, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return path;
        link.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    return path;  // a loop: the open or the rename reports it
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The directory a new archive will be created in, open for locking; -1 when it cannot be opened
// (the creation of the temporary file then says why).
int open_directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

File open_archive_for_rebuild(RunContext& run, OldArchive& archive, int cmd, RebuildLock& lock) {
    const std::string given = archive.name;
    // Each new turn follows another writer's rename; a name that keeps changing hands this often
    // is taken as it stands at the last turn.
    for (int turns = 0;; ++turns) {
        archive.name = given;
        File fp = open_old_archive(archive, cmd);
        if (archive.name == "-") {
            archive.target = archive.name;
            return fp;
        }
        archive.target = follow_links(archive.name);
        struct stat locked, now;
        if (fp) {
            // Another writer may hold the lock and replace the archive meanwhile: what it leaves
            // under the name is what this run must rebuild.
            if (!lock.lock(fileno(fp.get()))) return fp;  // no locking here: go on unserialised
            if (::fstat(fileno(fp.get()), &locked) == 0 && ::stat(archive.target.c_str(), &now) == 0 &&
                same_file(locked, now))
                return fp;
            lock.release();
            continue;
        }
        const int saved = errno;
        // The name as the system follows it: a link of /proc (/dev/stdin) reads as no path at all.
        if (::stat(archive.name.c_str(), &now) == 0 || ::stat(archive.target.c_str(), &now) == 0) {
            // Replacing it would destroy what the name holds (a FIFO, a device, a directory, an
            // archive this user cannot read).
            if (!S_ISREG(now.st_mode)) {
                errno = 0;
                run.fatal_error((archive.name + ": not a regular file").c_str());
            }
            // Created by another writer between the failed open and now: rebuild from that.
            if (saved == ENOENT && turns < 1000) continue;
            errno = saved != 0 ? saved : EACCES;
            run.fatal_error(archive.name.c_str());
        }
        // No archive yet: creators of archives in one directory take turns on the directory.
        const int dir = open_directory_of(archive.target);
        if (dir >= 0) {
            const bool locked_dir = lock.lock(dir);
            ::close(dir);
            if (locked_dir && ::stat(archive.target.c_str(), &now) == 0) {
                lock.release();  // created by the writer waited for: rebuild from that
                continue;
            }
        }
        errno = saved;  // why there is no archive, for a command that needs one
        return nullptr;
    }
}

File xfopen(RunContext& run, const char* name, const char* mode) {
    File fp(std::fopen(name, mode));
    if (!fp) run.fatal_error(name);
    return fp;
}

bool archive_is_msdos_sfx1(const char* name) {
    const std::size_t n = std::strlen(name);
    return ends_with_folded(name, n, ".COM") || ends_with_folded(name, n, ".EXE") ||
           ends_with_folded(name, n, ".x");
}

bool skip_msdos_sfx1_code(RunContext& run, std::FILE* fp, const char* archive_name) {
    const off_t start = ::ftello(fp);
    // Without a position to come back to, reading ahead would lose the archive's first bytes.
    // Any failure but that of a stream that cannot seek leaves no place to read the headers from.
    if (start < 0) {
        if (errno == ESPIPE) return false;
        run.read_failed(archive_name);
    }
    std::vector<std::uint8_t> buffer(SFX_WINDOW);
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), fp);
    if (n < buffer.size() && std::ferror(fp)) run.read_failed(archive_name);
    const std::uint8_t* b = buffer.data();
    std::size_t found = 0;
    bool accepted = false;
    for (std::size_t i = 0; !accepted && i + SFX_CANDIDATE <= n; ++i) {
        if (b[i + 2] != '-' || b[i + 6] != '-' || (b[i + 3] != 'k' && b[i + 3] != 'l')) continue;
        const unsigned size = b[i];
        const unsigned level = b[i + 20];
        if (level == 0 || level == 1) {
            // A checksum range that runs past the bytes read is rejected: nothing beyond is read.
            accepted = size > 20 && i + 2 + size <= n &&
                       calc_sum(b + i + 2, size) == static_cast<int>(b[i + 1]);
        }
        if (!accepted && level == 2) accepted = size > 25;
        if (accepted) found = i;
    }
    if (::fseeko(fp, start + static_cast<off_t>(found), SEEK_SET) != 0) run.read_failed(archive_name);
    return accepted;
}

bool modify_filename_extention(char (&buffer)[NAME_BUFFER], const char* extension) {
    std::size_t dot = 0;
    bool have_dot = false;
    std::size_t length = 0;
    for (; length < NAME_BUFFER && buffer[length]; ++length) {
        if (buffer[length] == '.') {
            dot = length;
            have_dot = true;
        } else if (buffer[length] == '/') {
            have_dot = false;
        }
    }
    const std::size_t at = have_dot ? dot : length;
    const std::size_t ext = std::strlen(extension);
    if (length == NAME_BUFFER || at + ext >= NAME_BUFFER) return false;
    std::memcpy(buffer + at, extension, ext + 1);
    return true;
}

bool build_standard_archive_name(char (&buffer)[NAME_BUFFER], const char* name) {
    if (copy_name(buffer, name) && modify_filename_extention(buffer, ".kvz")) return true;
    buffer[0] = '\0';
    return false;
}

int strucmp(const char* s, const char* t) {
    for (; *s && *t; ++s, ++t)
        if (ascii_upper(*s) != ascii_upper(*t)) return 1;
    return (*s || *t) ? 1 : 0;
}

int sort_by_ascii(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int ca = static_cast<unsigned char>(ascii_upper(*a));
        const int cb = static_cast<unsigned char>(ascii_upper(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

void sort_files(std::vector<char*>& v) {
    if (v.size() < 2) return;
    std::stable_sort(v.begin(), v.end(), [](const char* a, const char* b) { return sort_by_ascii(a, b) < 0; });
}

}  // namespace kiv

// copyfile: moves a member's bytes between streams in blocks, with the CRC and text conversion
// its mode asks for.  Blocks are larger than the classic 2048 bytes for speed; nothing
// observable depends on the block size (the progress marks follow the byte count).
#include "pipeline/copyfile.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

namespace {
constexpr std::size_t COPY_BLOCK = 32768;
// A file stored in the archive (modes 1 and 3) is read beside the encoder's working memory, so
// its block is smaller: the time goes to compressing, not to these few more system calls.
constexpr std::size_t STORE_BLOCK = 8192;
// A part copied by reads and writes goes in pieces this large; one the kernel copies, in calls
// this large, so that none runs for long.
constexpr std::size_t PART_BLOCK = 256 * 1024;
constexpr std::size_t KERNEL_CHUNK = 16 << 20;

// Archive data (modes 0 and 2) that could not be read: named, with the system's reason, or as
// an early end when the stream simply ended.
[[noreturn]] void archive_read_failed(RunContext& run, const char* name, bool failed) {
    std::string text = name && name[0] ? std::string(name) + ": file read error" : "file read error";
    if (failed) {
        if (errno == 0) errno = EIO;
    } else {
        errno = 0;
        text += ": Unexpected end of file";
    }
    run.fatal_error(text.c_str());
}

[[noreturn]] void write_failed(RunContext& run) {
    if (errno == 0) errno = EIO;
    run.fatal_error(run.writing_name);
}

bool regular_file(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::int64_t copyfile(RunContext& run, ByteSource& src, ByteSink* dst, std::int64_t size, int mode, CrcIo& io) {
    // Modes 1 and 3 read a file being archived: a read error names it, and a file that ends
    // early is copied as far as it goes (the caller compares the count with the size it saw).
    const bool from_file = mode == 1 || mode == 3;
    const std::size_t block = from_file ? STORE_BLOCK : COPY_BLOCK;
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[block]);
    if (!buf) run.fatal_error("virtual memory exhausted.\n");
    io.crc = 0;
    const bool convert = mode != 0 && io.text_mode;
    if (convert) io.init_code_cache();
    std::int64_t copied = 0;
    while (size > 0) {
        std::size_t n;
        if (mode == 3 && convert) {
            n = io.fread_txt(buf.get(), block, src);  // a read error is fatal in there
            if (n == 0) break;
        } else {
            n = size < static_cast<std::int64_t>(block) ? static_cast<std::size_t>(size) : block;
            const std::size_t got = src.try_read({buf.get(), n});
            if (got != n) {
                if (!from_file) archive_read_failed(run, src.name(), src.failed());
                if (src.failed()) src.fail();
                size = n = got;  // the last block
            }
            io.bytes_in += static_cast<std::int64_t>(got);
            if (n == 0) break;
        }
        if (dst) {
            // A failed write names the file being written and the reason.
            errno = 0;
            if (!(mode == 2 && convert ? io.fwrite_txt(buf.get(), n, *dst) : dst->put({buf.get(), n}))) dst->fail();
        }
        if (mode != 0) io.calccrc(buf.get(), n);
        copied += static_cast<std::int64_t>(n);
        if (!(mode == 3 && convert)) size -= static_cast<std::int64_t>(n);
    }
    return copied;
}

void copy_file_part(RunContext& run, int src_fd, off_t at, std::FILE* dst, std::int64_t size) {
    // What the stream holds back goes first; from here on the descriptor is written directly.
    errno = 0;
    if (std::fflush(dst) != 0) write_failed(run);
    const int out = fileno(dst);
    // Where the stream stands afterwards, told to it in the end (a pipe has no position).
    off_t end = -1;
    if (regular_file(out)) {
        const off_t start = ::ftello(dst);
        if (start < 0) write_failed(run);
        end = start + static_cast<off_t>(size);
    }
    std::int64_t left = size;
    if (end >= 0 && out != STDOUT_FILENO && src_fd != STDIN_FILENO && regular_file(src_fd)) {
        // Any failure (no support between these files, or a real fault) leaves the rest to the
        // reads and writes below, which tell a failed read from a failed write.
        while (left > 0) {
            const ssize_t n = ::copy_file_range(src_fd, &at, out, nullptr,
                                                static_cast<std::size_t>(std::min<std::int64_t>(left, KERNEL_CHUNK)), 0);
            if (n <= 0) break;
            left -= n;
        }
    }
    if (left > 0) {
        const std::size_t block = static_cast<std::size_t>(std::min<std::int64_t>(left, PART_BLOCK));
        std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[block]);
        if (!buf) run.fatal_error("virtual memory exhausted.\n");
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, block));
            errno = 0;
            const ssize_t got = ::pread(src_fd, buf.get(), want, at);
            if (got <= 0) archive_read_failed(run, run.reading_name, got < 0);
            at += got;
            left -= got;
            for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
                errno = 0;
                const ssize_t put = ::write(out, buf.get() + done, static_cast<std::size_t>(got) - done);
                if (put <= 0) write_failed(run);
                done += static_cast<std::size_t>(put);
            }
        }
    }
    if (end >= 0 && ::fseeko(dst, end, SEEK_SET) != 0) write_failed(run);
}

std::int64_t copyfile(RunContext& run, std::FILE* src, std::FILE* dst, std::int64_t size) {
    // A file is copied by position, and its stream then moved behind the part in one seek.
    if (const off_t at = regular_file(fileno(src)) ? ::ftello(src) : -1; at >= 0) {
        copy_file_part(run, fileno(src), at, dst, size);
        if (::fseeko(src, at + static_cast<off_t>(size), SEEK_SET) != 0) run.read_failed(run.reading_name);
        return size;
    }
    FileSource in(run, src, run.reading_name);
    FileSink out(run, dst, run.writing_name);
    CrcIo io;
    return copyfile(run, in, &out, size, 0, io);
}

}  // namespace kiv

// copyfile: moves a member's bytes between streams in blocks, with the CRC and text conversion
// its mode asks for.  Blocks are larger than the classic 2048 bytes for speed; nothing
// observable depends on the block size (the progress marks follow the byte count).
#include "pipeline/copyfile.h"

#include <cerrno>
#include <memory>
#include <new>
#include <string>

namespace kiv {

namespace {
constexpr std::size_t COPY_BLOCK = 32768;

// Archive data (modes 0 and 2) that could not be read: named, with the system's reason, or as
// an early end when the stream simply ended.
[[noreturn]] void archive_read_failed(RunContext& run, const ByteSource& src) {
    std::string text = src.name()[0] ? std::string(src.name()) + ": file read error" : "file read error";
    if (src.failed()) {
        if (errno == 0) errno = EIO;
    } else {
        errno = 0;
        text += ": Unexpected end of file";
    }
    run.fatal_error(text.c_str());
}
}  // namespace

std::int64_t copyfile(RunContext& run, ByteSource& src, ByteSink* dst, std::int64_t size, int mode, CrcIo& io) {
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[COPY_BLOCK]);
    if (!buf) run.fatal_error("virtual memory exhausted.\n");
    io.crc = 0;
    const bool convert = mode != 0 && io.text_mode;
    if (convert) io.init_code_cache();
    // Modes 1 and 3 read a file being archived: a read error names it, and a file that ends
    // early is copied as far as it goes (the caller compares the count with the size it saw).
    const bool from_file = mode == 1 || mode == 3;
    std::int64_t copied = 0;
    while (size > 0) {
        std::size_t n;
        if (mode == 3 && convert) {
            n = io.fread_txt(buf.get(), COPY_BLOCK, src);  // a read error is fatal in there
            if (n == 0) break;
        } else {
            n = size < static_cast<std::int64_t>(COPY_BLOCK) ? static_cast<std::size_t>(size) : COPY_BLOCK;
            const std::size_t got = src.try_read({buf.get(), n});
            if (got != n) {
                if (!from_file) archive_read_failed(run, src);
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

std::int64_t copyfile(RunContext& run, std::FILE* src, std::FILE* dst, std::int64_t size) {
    FileSource in(run, src, run.reading_name);
    FileSink out(run, dst, run.writing_name);
    CrcIo io;
    return copyfile(run, in, &out, size, 0, io);
}

}  // namespace kiv

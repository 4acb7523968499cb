// decode_kvzuf: one member's stored data back to the file's bytes, with the progress line.
#include "pipeline/member_decode.h"

#include <cassert>
#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <sys/stat.h>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "pipeline/copyfile.h"
#include "pipeline/parallel_decode.h"

namespace kiv {

MemberDecoder::MemberDecoder(RunContext& run, Indicator& indicator, TextOptions text, bool verify_mode)
    : run_(run), indicator_(&indicator), text_(text), verify_mode_(verify_mode) {}

MemberDecoder::~MemberDecoder() = default;

bool MemberDecoder::reserve(int method) {
    if (!methods[static_cast<std::size_t>(method)].decoder.make) return true;  // stored, directory, or not built
    if (workspace_) return workspace_->ready(method);
    std::unique_ptr<DecoderWorkspace> made(new (std::nothrow) DecoderWorkspace(std::nothrow));
    if (!made || !made->ready(method)) return false;
    workspace_ = std::move(made);
    return true;
}

// Only a test: where the bytes are written (x, p), each stretch would hold its bytes until its
// turn (tens of MB on all cores), which was measured slower on 2 threads and no faster on 15;
// their large members go to the pool's workers whole instead.
bool MemberDecoder::decodes_on_threads(int method, std::int64_t original, std::int64_t packed) const {
    return verify_mode_ && threads_ > 1 && ParallelDecoder::takes(method, original, packed, stretch_bytes_);
}

std::uint16_t MemberDecoder::decode_kvzuf(std::FILE* in, std::FILE* out, std::int64_t original, std::int64_t packed,
                                          const char* name, int method, std::int64_t* taken) {
    FileSink sink(run_, out, run_.writing_name);
    // A member wholly inside a file on disk may be read at positions by several threads.
    if (decodes_on_threads(method, original, packed)) {
        const int fd = ::fileno(in);
        const off_t at = ::ftello(in);
        struct stat st;
        if (fd >= 0 && at >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at + packed <= st.st_size) {
            errno = 0;
            return decode_parallel(in, fd, at, out ? &sink : nullptr, original, packed, name, method, taken);
        }
        errno = 0;
    }
    FileSource source(run_, in, run_.reading_name);
    return decode_kvzuf(source, out ? &sink : nullptr, original, packed, name, method, taken);
}

std::uint16_t MemberDecoder::decode_parallel(std::FILE* in, int fd, off_t at, ByteSink* out, std::int64_t original,
                                             std::int64_t packed, const char* name, int method, std::int64_t* taken) {
    if (!parallel_) parallel_ = std::make_unique<ParallelDecoder>(threads_);
    parallel_->set_stretch_bytes(stretch_bytes_);
    FileSource source(run_, in, run_.reading_name);  // read only by a decode from the start
    const Runner runner = [&](const CodingInterface& job, CrcIo& io) {
        const DecodeResult result = parallel_->decode(job, io, fd, at, [&] {
            if (::fseeko(in, at, SEEK_SET) != 0) run_.read_error();
            return decode(job, io, *workspace_);
        });
        // The stream stands after what was read, as after a decode from it.
        if (result.taken == packed && ::fseeko(in, at + packed, SEEK_SET) != 0) run_.read_error();
        return result;
    };
    return decode_member(source, out, original, packed, name, method, taken, &runner);
}

std::uint16_t MemberDecoder::decode_kvzuf(ByteSource& in, ByteSink* out, std::int64_t original, std::int64_t packed,
                                          const char* name, int method, std::int64_t* taken) {
    return decode_member(in, out, original, packed, name, method, taken, nullptr);
}

std::uint16_t MemberDecoder::decode_member(ByteSource& in, ByteSink* out, std::int64_t original, std::int64_t packed,
                                           const char* name, int method, std::int64_t* taken, const Runner* runner) {
    assert(method >= 0 && method < static_cast<int>(methods.size()));
    CrcIo io(text_, verify_mode_, indicator_);
    const char* word = verify_mode_ ? "Testing " : "Melting ";
    std::int64_t read = 0;
    switch (method) {
    case KV0:
    case LZ4:
        indicator_->start_indicator(name, original, word, 2048);
        copyfile(run_, in, verify_mode_ ? nullptr : out, original, 2, io);
        read = original;
        break;
    case KVD:
        indicator_->start_indicator(name, original, word, 2048);
        io.crc = 0;  // a directory has no data
        break;
    default: {
        const MethodRow& row = methods[static_cast<std::size_t>(method)];
        // An empty member decodes to nothing whatever its method (an empty file keeps its
        // provisional tag).
        assert(is_decodable(method) || original == 0);
        indicator_->start_indicator(name, original, word, std::int64_t{1} << row.dicbit);
        if (original == 0) {
            io.crc = 0;
            break;
        }
        const CodingInterface job = decoding_job(&in, out, original, packed, method);
        // Taken with the first compressed member, kept for the rest of the run.
        if (!workspace_) {
            workspace_ = std::make_unique<DecoderWorkspace>(std::nothrow);
            if (!workspace_->has_buffers()) run_.fatal_error("Not enough memory for the decoder");
        }
        const DecodeResult result = runner ? (*runner)(job, io) : decode(job, io, *workspace_);
        read = result.taken;
        // The coders report a damaged table as a count; each gets its message here.
        if (result.bad_tables > 0) {
            // The member as the run names it, and the archive it is read from.
            const char* const archive = run_.reading_name;
            const std::string shown = archive[0] ? std::string(name) + " in " + archive : std::string(name);
            for (int i = 0; i < result.bad_tables; ++i) {
                errno = 0;
                run_.error("Bad table (5)", shown.c_str());
            }
        }
        break;
    }
    }
    indicator_->finish_indicator(name, verify_mode_ ? "Tested  " : "Melted  ");
    if (taken) *taken = read;
    return io.crc;
}

}  // namespace kiv

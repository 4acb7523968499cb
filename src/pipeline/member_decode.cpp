// decode_kvzuf: one member's stored data back to the file's bytes, with the progress line.
#include "pipeline/member_decode.h"

#include <cassert>
#include <cerrno>
#include <new>
#include <string>
#include <sys/stat.h>

#include "codecs/coding.h"
#include "codecs/methods.h"
#include "codecs/slide_decode.h"
#include "pipeline/copyfile.h"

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

std::uint16_t MemberDecoder::decode_kvzuf(std::FILE* in, std::FILE* out, std::int64_t original, std::int64_t packed,
                                          const char* name, int method, std::int64_t* taken) {
    FileSource source(run_, in, run_.reading_name);
    FileSink sink(run_, out, run_.writing_name);
    return decode_kvzuf(source, out ? &sink : nullptr, original, packed, name, method, taken);
}

std::uint16_t MemberDecoder::decode_kvzuf(ByteSource& in, ByteSink* out, std::int64_t original, std::int64_t packed,
                                          const char* name, int method, std::int64_t* taken) {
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
        if (!verify_mode_) ::mkdir(name, 0777);  // the outcome is not examined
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
        const DecodeResult result = decode(job, io, *workspace_);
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

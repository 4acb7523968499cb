// The member encoder driver: compresses one file with the method kept for the run, or copies
// it, and frames the work with the progress line.
#include "pipeline/member_encode.h"

#include <cstring>
#include <new>

#include "codecs/block_encode.h"
#include "codecs/methods.h"
#include "codecs/slide_encode.h"
#include "pipeline/copyfile.h"

namespace kiv {

// Takes no memory yet: run and indicator are kept by reference and must outlive this object, and
// kept_method_ stays -1 until prepare or try_prepare succeeds.
MemberEncoder::MemberEncoder(RunContext& run, Indicator& indicator, TextOptions text, int compress_method)
    : run_(run), indicator_(indicator), text_(text), compress_method_(compress_method) {}

// Defined here because the header only declares SlideEncoder, and the unique_ptr needs the
// complete type to delete it.
MemberEncoder::~MemberEncoder() = default;

void MemberEncoder::prepare() {
    // A successful try_prepare counts too, so encode_kvzuf can call this for each member at no
    // cost.
    if (kept_method_ >= 0) return;
    if (compress_method_ > 0) {
        encoder_ = std::make_unique<SlideEncoder>();
        if (!encoder_->try_alloc(compress_method_)) run_.fatal_error("Not enough memory for the encoder");
        kept_method_ = compress_method_;
    } else {
        kept_method_ = compress_method_;
    }
}

bool MemberEncoder::try_prepare() {
    if (kept_method_ >= 0) return true;
    if (compress_method_ > 0) {
        // The nothrow form covers the object's own storage, giving null instead of an exception;
        // its buffers are taken by try_alloc, which reports by its result.
        encoder_.reset(new (std::nothrow) SlideEncoder());
        if (!encoder_ || !encoder_->try_alloc(compress_method_)) {
            encoder_.reset();
            return false;
        }
    }
    // Set last: a failed attempt leaves kept_method_ at -1 and no encoder, so either function can
    // try again.
    kept_method_ = compress_method_;
    return true;
}

unsigned MemberEncoder::block_size() const {
    // The order matters: kept_method_ is checked before it indexes the table. Comparing the make
    // function shows that encode_set is a BlockEncoder, which the static_cast below relies on.
    // Method 0 has no encoder and stops at the first test.
    if (!encoder_ || kept_method_ < 0 || methods[static_cast<std::size_t>(kept_method_)].encoder.make != &make_block_encoder ||
        !encoder_->encode_set)
        return 0;
    return static_cast<const BlockEncoder&>(*encoder_->encode_set).bufsiz;
}

std::uint16_t MemberEncoder::encode_kvzuf(std::FILE* in, std::FILE* out, std::int64_t size,
                                          std::int64_t* original_size, std::int64_t* packed_size, const char* name,
                                          char method_tag[5]) {
    // The names are read from run at this point, so the caller sets reading_name and writing_name
    // before the call.
    FileSource source(run_, in, run_.reading_name);
    FileSink sink(run_, out, run_.writing_name);
    return encode_kvzuf(source, sink, size, original_size, packed_size, name, method_tag);
}

std::uint16_t MemberEncoder::encode_stored_crc(std::FILE* in, std::FILE* out, std::int64_t size,
                                               std::int64_t* original_size, std::int64_t* packed_size) {
    FileSource source(run_, in, run_.reading_name);
    FileSink sink(run_, out, run_.writing_name);
    return encode_stored_crc(source, sink, size, original_size, packed_size);
}

std::uint16_t MemberEncoder::encode_kvzuf(ByteSource& in, ByteSink& out, std::int64_t size,
                                          std::int64_t* original_size, std::int64_t* packed_size, const char* name,
                                          char method_tag[5]) {
    // Must come first: the code below indexes by kept_method_ and reads encoder_->dicbit.
    prepare();
    // The coder's remarks go where the caller's stream for them goes; on standard error, after
    // the progress lines held back for standard output.
    struct Remarks final : ByteSink {
        Remarks(RunContext& run, std::FILE* fp) : ByteSink(&run, ""), run(run), file(run, fp, "") {}
        bool put(std::span<const std::uint8_t> bytes) override {
            if (file.file() == stderr) run.flush_output(stdout);
            return file.put(bytes);
        }
        RunContext& run;
        FileSink file;
    } remarks(run_, notes);
    CrcIo io(text_, false, &indicator_);
    if (kept_method_ > 0) {
        CodingInterface interface;
        interface.method = kept_method_;
        interface.in = &in;
        interface.out = &out;
        interface.original = size;
        // Without a notes stream the coder gets a null sink, and remarks, though built, is not
        // handed to it.
        interface.notes = notes ? &remarks : nullptr;
        // The last argument is the window size in bytes: a dicbit of 13 gives 8192.
        indicator_.start_indicator(name, size, "Freezing", std::int64_t{1} << encoder_->dicbit);
        encoder_->encode(interface, io);
        *original_size = interface.original;
        *packed_size = interface.packed;
    } else {
        // A file that ended early gives fewer bytes; the sizes are what was copied.
        *original_size = *packed_size = copyfile(run_, in, &out, size, 1, io);
    }
    bytes_read_ = io.bytes_in;
    // A tag such as "-kv5-" fills all five bytes, so method_tag gets no terminator and is not a C
    // string.
    std::memcpy(method_tag, methods[static_cast<std::size_t>(kept_method_)].tag, 5);
    // A file that yielded no byte has no ratio; it shows 100, as a member that did not shrink.
    const int percent =
        *original_size > 0 ? static_cast<int>(*packed_size * 100 / *original_size) : 100;
    // The percentage is rounded down: 1999 packed bytes of 3000 show as 66.
    indicator_.finish_indicator2(name, "Frozen", percent);
    return io.crc;
}

// Uses neither the encoder nor kept_method_, so it works before prepare and leaves the run's
// method alone; it does replace bytes_read_.
std::uint16_t MemberEncoder::encode_stored_crc(ByteSource& in, ByteSink& out, std::int64_t size,
                                               std::int64_t* original_size, std::int64_t* packed_size) {
    CrcIo io(text_, false, nullptr);
    const std::int64_t copied = copyfile(run_, in, &out, size, 3, io);
    bytes_read_ = io.bytes_in;
    *original_size = *packed_size = copied;
    return io.crc;
}

}  // namespace kiv

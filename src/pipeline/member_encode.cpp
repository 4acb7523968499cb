// The member encoder driver: compresses one file with the method kept for the run, or copies
// it, and frames the work with the progress line.
#include "pipeline/member_encode.h"

#include <cstring>

#include "base/settings.h"
#include "codecs/slide_encode.h"
#include "pipeline/copyfile.h"
#include "stream/crcio.h"
#include "stream/indicator.h"

namespace kiv {

namespace {

// -1 until the first member of the run chooses it; every later member uses the same method.
int kept_method = -1;

SlideEncoder& run_encoder() {
    static SlideEncoder encoder;
    return encoder;
}

}  // namespace

void reset_kept_method() { kept_method = -1; }

std::uint16_t encode_kvzuf(std::FILE* in, std::FILE* out, std::int64_t size, std::int64_t* original_size,
                           std::int64_t* packed_size, const char* name, char method_tag[5]) {
    if (kept_method < 0) {
        const int method = settings.compress_method;
        kept_method = method > 0 ? run_encoder().encode_alloc(method) : method;
    }
    CrcIo io;
    CodingInterface interface;
    interface.method = kept_method;
    if (kept_method > 0) {
        SlideEncoder& encoder = run_encoder();
        interface.infile = in;
        interface.outfile = out;
        interface.original = size;
        indicator.start_indicator(name, size, "Freezing", std::int64_t{1} << encoder.dicbit);
        encoder.encode(interface, io);
        *original_size = interface.original;
        *packed_size = interface.packed;
    } else {
        copyfile(in, out, size, 1, io);
        *original_size = *packed_size = size;
    }
    std::memcpy(method_tag, "-kv -", 5);
    method_tag[3] = static_cast<char>('0' + kept_method);
    // A file that yielded no byte has no ratio; it shows 100, as a member that did not shrink.
    const int percent =
        *original_size > 0 ? static_cast<int>(*packed_size * 100 / *original_size) : 100;
    indicator.finish_indicator2(name, "Frozen", percent);
    return io.crc;
}

std::uint16_t encode_stored_crc(std::FILE* in, std::FILE* out, std::int64_t size, std::int64_t* original_size,
                                std::int64_t* packed_size) {
    // The member's progress line is finished already; the copy must not add marks to it.
    struct QuietGuard {
        bool saved = settings.quiet;
        QuietGuard() { settings.quiet = true; }
        ~QuietGuard() { settings.quiet = saved; }
    } guard;
    CrcIo io;
    const std::int64_t copied = copyfile(in, out, size, 3, io);
    *original_size = *packed_size = copied;
    return io.crc;
}

}  // namespace kiv

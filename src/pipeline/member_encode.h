// The member encoder driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "stream/byte_io.h"
#include "stream/crcio.h"
#include "stream/indicator.h"

namespace kiv {

class SlideEncoder;

// Compresses the members of one run, one at a time.  The method is chosen with the first member
// and kept for the run; the encoder's working memory is taken then and reused by every later
// member.  Several can exist at once (each with its own memory).
class MemberEncoder {
public:
    // compress_method: the run's method number (0 stores, 1, 5 or 6 compress).
    // Failures end run.
    MemberEncoder(RunContext& run, Indicator& indicator, TextOptions text, int compress_method);
    ~MemberEncoder();
    MemberEncoder(const MemberEncoder&) = delete;
    MemberEncoder& operator=(const MemberEncoder&) = delete;

    // Chooses the run's method and takes the encoder's memory now rather than on the first
    // member (a worker thread must not be the one to end the run when memory is short).
    void prepare();
    // The same, false when the memory cannot be had (nothing is said; a pool's worker that gets
    // none leaves its work to the others).
    bool try_prepare();
    // The block coder's buffer size once prepared for method 5 or 6 (it places the blocks, so
    // encoders that are to write one run's bytes must agree on it); 0 otherwise.
    unsigned block_size() const;

    // Compresses `size` bytes of `in` into `out` with the run's method; fills the five-byte
    // method field and the two sizes; returns the data CRC-16.
    std::uint16_t encode_kvzuf(ByteSource& in, ByteSink& out, std::int64_t size, std::int64_t* original_size,
                               std::int64_t* packed_size, const char* name, char method_tag[5]);

    // Stores `size` bytes (converted in text mode) and returns their CRC-16; both sizes get the
    // count.  Adds nothing to the progress line (the member's line is finished already).
    std::uint16_t encode_stored_crc(ByteSource& in, ByteSink& out, std::int64_t size, std::int64_t* original_size,
                                    std::int64_t* packed_size);

    // Both between streams: a read error names the run's reading_name, a failed write its
    // writing_name.
    std::uint16_t encode_kvzuf(std::FILE* in, std::FILE* out, std::int64_t size, std::int64_t* original_size,
                               std::int64_t* packed_size, const char* name, char method_tag[5]);
    std::uint16_t encode_stored_crc(std::FILE* in, std::FILE* out, std::int64_t size, std::int64_t* original_size,
                                    std::int64_t* packed_size);

    // The match finder of a compressing run, once prepared (none for method 0).  Free between
    // members: a pool's worker parses segments of a large file on it.
    SlideEncoder* slide_encoder() const { return encoder_.get(); }

    // The bytes the last call took from its input, before text conversion.
    std::int64_t bytes_read() const { return bytes_read_; }

    // Where the coder's remarks go (standard error unless a worker records them).
    std::FILE* notes = stderr;

private:
    RunContext& run_;
    Indicator& indicator_;
    TextOptions text_;
    int compress_method_;
    int kept_method_ = -1;  // -1 until the first member chooses it
    std::int64_t bytes_read_ = 0;
    std::unique_ptr<SlideEncoder> encoder_;
};

}  // namespace kiv

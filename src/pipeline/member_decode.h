// The member decoder driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "stream/byte_io.h"
#include "stream/crcio.h"
#include "stream/indicator.h"

namespace kiv {

class DecoderWorkspace;
struct DecodeResult;
struct CodingInterface;
class ParallelDecoder;

// Decodes the members of one run, one at a time, with the run's text conversion and mode, and
// moves the run's progress line.  The coders' working memory is taken with the first member
// that needs it and kept for the next ones.
class MemberDecoder {
public:
    // verify_mode: members are tested, nothing is written.  A directory entry decodes to nothing
    // (the command makes its directory).  Failures and messages go to run.
    MemberDecoder(RunContext& run, Indicator& indicator, TextOptions text, bool verify_mode);
    ~MemberDecoder();
    MemberDecoder(const MemberDecoder&) = delete;
    MemberDecoder& operator=(const MemberDecoder&) = delete;

    // The progress line of the next members (each thread that decodes shows its own).
    void set_indicator(Indicator& indicator) { indicator_ = &indicator; }

    // Large block-coded members read from a file and tested may be decoded on this many threads
    // (the reading thread's decoder; 1: never).
    void allow_threads(unsigned threads) { threads_ = threads; }
    // Whether a member of this method and sizes is decoded on several threads when it can be.
    bool decodes_on_threads(int method, std::int64_t original, std::int64_t packed) const;
    // For tests: the packed bytes of each stretch a member is cut into (0: the built-in choice).
    void set_stretch_bytes(std::uint64_t bytes) { stretch_bytes_ = bytes; }

    // Takes the working memory that members of `method` need, ahead of the first of them; false,
    // with nothing reported, when it cannot be had (decode_kvzuf would end the run for it).
    bool reserve(int method);

    // Decodes one member whose data are the source's next bytes and returns its CRC-16.
    // method is the member's method number (0..10); no sink writes nothing.  When `taken` is
    // given it receives the number of bytes read from `in` (so a caller on a pipe can read past
    // the rest of the member).
    std::uint16_t decode_kvzuf(ByteSource& in, ByteSink* out, std::int64_t original, std::int64_t packed,
                               const char* name, int method, std::int64_t* taken = nullptr);
    // The same between streams: a read error names the run's reading_name, a failed write its
    // writing_name.
    std::uint16_t decode_kvzuf(std::FILE* in, std::FILE* out, std::int64_t original, std::int64_t packed,
                               const char* name, int method, std::int64_t* taken = nullptr);

private:
    using Runner = std::function<DecodeResult(const CodingInterface&, CrcIo&)>;
    // decode_kvzuf, the coder's run given by runner (none: decode in the workspace).
    std::uint16_t decode_member(ByteSource& in, ByteSink* out, std::int64_t original, std::int64_t packed,
                                const char* name, int method, std::int64_t* taken, const Runner* runner);
    std::uint16_t decode_parallel(std::FILE* in, int fd, off_t at, ByteSink* out, std::int64_t original,
                                  std::int64_t packed, const char* name, int method, std::int64_t* taken);

    RunContext& run_;
    Indicator* indicator_;
    TextOptions text_;
    bool verify_mode_;
    std::unique_ptr<DecoderWorkspace> workspace_;
    unsigned threads_ = 1;
    std::uint64_t stretch_bytes_ = 0;
    std::unique_ptr<ParallelDecoder> parallel_;
};

}  // namespace kiv

// The member decoder driver.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "stream/byte_io.h"
#include "stream/crcio.h"
#include "stream/indicator.h"

namespace kiv {

class DecoderWorkspace;

// Decodes the members of one run, one at a time, with the run's text conversion and mode, and
// moves the run's progress line.  The coders' working memory is taken with the first member
// that needs it and kept for the next ones.
class MemberDecoder {
public:
    // verify_mode: members are tested, nothing is written (a directory entry is not made).
    // Failures and messages go to run.
    MemberDecoder(RunContext& run, Indicator& indicator, TextOptions text, bool verify_mode);
    ~MemberDecoder();
    MemberDecoder(const MemberDecoder&) = delete;
    MemberDecoder& operator=(const MemberDecoder&) = delete;

    // The progress line of the next members (each thread that decodes shows its own).
    void set_indicator(Indicator& indicator) { indicator_ = &indicator; }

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
    RunContext& run_;
    Indicator* indicator_;
    TextOptions text_;
    bool verify_mode_;
    std::unique_ptr<DecoderWorkspace> workspace_;
};

}  // namespace kiv

// Writing one new member into an archive being built: the header, the data compressed (or
// stored when that does not pay), and the header again with the final tag, sizes and CRC.
// The add commands and the library's writer both write their members this way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

#include "base/run_context.h"
#include "format/header.h"
#include "pipeline/encode_pool.h"
#include "pipeline/member_encode.h"
#include "services/member_form.h"

namespace kiv {

constexpr std::int64_t MEMBER_SIZE_LIMIT = std::int64_t{1} << 32;  // sizes on disk are 32-bit

// whole: the member holds the file; changed: it holds what was read of a file that changed
// meanwhile; too_large: text conversion made it too large, and nothing of it stays in newfp.
enum class NewMember { whole, changed, too_large };

// Writes the member of the file read from fp (at its start; none when it could not be opened)
// at newfp's position, named newname in failures.  `st` is the status the header was built
// from.  A job compressed ahead gives its record instead of the encoder; one its worker built
// whole (header and data) is written as it is.  Unless quiet, a link of the UNIX form is
// announced on standard output.  Failures end the run.
NewMember write_new_member(RunContext& run, const MemberForm& form, MemberEncoder& encoder, std::FILE* fp,
                           std::FILE* newfp, const char* newname, MemberHeader& header, const char* path,
                           const struct stat& st, EncodeJob* job, bool quiet);

}  // namespace kiv

// The archive fuzz entry: arbitrary bytes as a whole archive, walked header by header as the
// test command walks it (every member of a method that decodes is decoded in verify mode).
// Shared by the libFuzzer target, its replay runner and the test suite.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

#include "base/diagnostics.h"
#include "base/settings.h"
#include "codecs/methods.h"
#include "format/header.h"
#include "pipeline/member_decode.h"

namespace kiv::fuzz {

// Members larger than this are walked but not decoded, so that one input stays quick.
constexpr std::int64_t FUZZ_DECODE_LIMIT = std::int64_t{1} << 20;

// Returns the number of members walked; the run may end early through a fatal error.
inline int fuzz_archive(const std::uint8_t* data, std::size_t size) {
    settings.quiet = true;
    settings.verify_mode = true;
    settings.text_mode = settings.euc_mode = false;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    bytes.push_back('\0');  // fmemopen wants a non-empty buffer; a zero byte also ends an archive
    std::FILE* fp = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!fp) return 0;
    int members = 0;
    try {
        MemberHeader h;
        while (get_header(fp, h)) {
            ++members;
            const off_t data_start = ::ftello(fp);
            const int method = find_method(h.method_tag);
            if (method >= 0 && is_decodable(method) &&
                h.original_size <= FUZZ_DECODE_LIMIT)
                decode_kvzuf(fp, stdout, h.original_size, h.packed_size, h.member_name, method);
            if (::fseeko(fp, data_start + static_cast<off_t>(h.packed_size), SEEK_SET) != 0) break;
        }
    } catch (const RunEnded&) {
    }
    std::fclose(fp);
    error_reported = false;
    return members;
}

}  // namespace kiv::fuzz

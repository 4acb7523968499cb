// The listing for programs: JSON Lines, one object per listed member and nothing else (no
// heading, no totals), the same for l and v.  Keys, in this order:
//
//   name         the member's name ("path|target" split for a link: its own name alone)
//   name_bytes   only when the name is not valid UTF-8: the name's bytes in lowercase hex
//   form         "unix" for a member of OS id 'U', else "generic"
//   os           the OS id as a one-character string ("U", "M"), null for 0 (none recorded)
//   level        0, 1 or 2
//   method       the method tag, "-kv6-"
//   packed, original   sizes in bytes
//   crc          the data CRC as an integer, null when the header holds none
//   mtime        "2023-11-14T22:13:20Z" (UTC), null for no stamp (where v shows blanks)
//   mode         the UNIX mode as an integer, null when the header holds none
//   uid, gid     integers, null when the header holds none
//   kind         "file", "directory" or "symlink"
//   target       a link's target, null for a link without one and for anything else
//   target_bytes as name_bytes, for the target
//
// Why a companion key for names that are not UTF-8: a name may hold any bytes, and JSON text is
// Unicode.  Mapping stray bytes to code points of their own (private-use or surrogate-like) would
// make a valid name that holds those very code points read back as a different one; a replacement
// character plus the raw bytes keeps `name` a plain string in the common case, shows where the
// damage is, and loses nothing.  Every string value follows the same rule (os, method too).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/run_context.h"
#include "commands/list_row.h"

namespace kiv {

// Appends bytes as the inside of a JSON string.  Valid UTF-8 passes as it is, but for what JSON
// requires escaped (quote, backslash, bytes below 0x20) and the other control characters a
// terminal acts on (DEL, U+0080 to U+009F), which become escapes too; each byte that starts no
// valid sequence (overlong forms, surrogates and code points past U+10FFFF included) becomes
// U+FFFD.  Returns false when any byte was replaced.
bool append_json_chars(std::string& out, std::string_view bytes);

// The JSON object of one row, without the line's end.
std::string json_row(const ListRow& row);

class JsonListing {
public:
    // A failed write to standard output is kept in run.
    JsonListing(RunContext& run, std::FILE* out) : run_(run), out_(out) {}

    void row(const ListRow& row);

private:
    RunContext& run_;
    std::FILE* out_;
};

}  // namespace kiv

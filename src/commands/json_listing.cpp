// JSON Lines for the list commands.  Every value comes from the row (list_row.h), so the objects
// tell the same facts as the text columns; only the time is UTC here, where the columns use local
// time.
#include "commands/json_listing.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

namespace kiv {

namespace {

// Builds one JSON object per listed member in a string, then hands that string and its newline to
// the stream in a single write. json_row opens the brace and adds the keys in a fixed order; the
// append helpers extend the same string, and append_key tells from its last character whether a
// comma is due, so each value must be finished before the next key. Text goes through
// append_json_chars, which relies on utf8_length to tell whole sequences from stray bytes. A value
// with stray bytes gets a second key that holds all of its bytes in hex.
constexpr char hex_digits[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at the start of s, or 0.  The second byte's range
// depends on the first: it rules out overlong forms (E0, F0), surrogates (ED) and code points
// past U+10FFFF (F4).
std::size_t utf8_length(std::string_view s) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise widen to a huge
    // value and miss every range below. s must not be empty, as byte 0 is read before any size
    // check.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned c = at(0);
    if (c < 0x80) return 1;
    std::size_t length;
    unsigned low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        // Bytes 80 to BF only continue a sequence, C0 and C1 could only begin overlong forms, and
        // F5 to FF begin nothing.
        return 0;
    }
    // The size is tested first, so a sequence cut short by the end of the text is refused before
    // its second byte is read.
    if (s.size() < length || at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    return length;
}

void append_unicode_escape(std::string& out, unsigned code) {
    out += "\\u00";
    out += hex_digits[code >> 4];
    out += hex_digits[code & 0xF];
}

void append_hex(std::string& out, std::string_view bytes) {
    for (const char b : bytes) {
        const unsigned c = static_cast<unsigned char>(b);
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0xF];
    }
}

// out must not be empty. No finished value ends in an opening brace (it ends in a quote, a digit
// or the l of null), so that character marks the first key, which takes no comma. The key is
// written unescaped and must need no escaping.
void append_key(std::string& out, const char* key) {
    if (out.back() != '{') out += ',';
    out += '"';
    out += key;
    out += "\":";
}

// "key":"text", and "key_bytes":"hex" after it when the text is not valid UTF-8.
void append_text(std::string& out, const char* key, std::string_view bytes) {
    append_key(out, key);
    out += '"';
    const bool valid = append_json_chars(out, bytes);
    out += '"';
    if (valid) return;
    append_key(out, (std::string(key) + "_bytes").c_str());
    out += '"';
    append_hex(out, bytes);
    out += '"';
}

void append_integer(std::string& out, const char* key, std::int64_t value) {
    append_key(out, key);
    out += std::to_string(value);
}

void append_null(std::string& out, const char* key) {
    append_key(out, key);
    out += "null";
}

void append_integer_or_null(std::string& out, const char* key, std::optional<std::int64_t> value) {
    if (value)
        append_integer(out, key, *value);
    else
        append_null(out, key);
}

// Zero means no stamp, and a time that gmtime_r cannot convert is null as well. For 1700000000 the
// fields are year 123 and month 10, written as 2023 and 11. The quotes are part of the format.
void append_stamp(std::string& out, const char* key, std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (t == 0 || gmtime_r(&tt, &tm) == nullptr) return append_null(out, key);
    char text[64];
    std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02dZ\"", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    append_key(out, key);
    out += text;
}

const char* kind_name(ListKind kind) {
    switch (kind) {
    case ListKind::directory: return "directory";
    case ListKind::link: return "symlink";
    case ListKind::file: break;
    }
    return "file";
}

}  // namespace

bool append_json_chars(std::string& out, std::string_view bytes) {
    bool valid = true;
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned c = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = utf8_length(bytes.substr(i));
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            valid = false;
            // Only one byte is skipped, so that valid text right after a broken sequence survives:
            // 61 E2 82 62 gives a, two replacement characters and b.
            ++i;
            continue;
        }
        if (length == 1) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    append_unicode_escape(out, c);
                else
                    out += static_cast<char>(c);
            }
        } else if (c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) {
            append_unicode_escape(out, static_cast<unsigned char>(bytes[i + 1]));  // U+0080 to U+009F
        } else {
            out.append(bytes.substr(i, length));
        }
        i += length;
    }
    return valid;
}

std::string json_row(const ListRow& row) {
    std::string out = "{";
    append_text(out, "name", row.name);
    append_text(out, "form", row.form == ListForm::unix_mode ? "unix" : "generic");
    // The view covers the first byte of os_id inside row. An id of 0x80 or above is not valid
    // UTF-8 alone, so it also produces os_bytes.
    if (row.os_id != 0)
        append_text(out, "os", std::string_view(reinterpret_cast<const char*>(&row.os_id), 1));
    else
        append_null(out, "os");
    append_integer(out, "level", row.level);
    append_text(out, "method", row.method);
    append_integer(out, "packed", row.packed);
    append_integer(out, "original", row.original);
    using Held = std::optional<std::int64_t>;
    // Held gives both branches of the conditional a common type, which a plain integer and nullopt
    // lack. A stored CRC of 0 stays 0 and does not turn into null.
    append_integer_or_null(out, "crc", row.crc ? Held(*row.crc) : std::nullopt);
    append_stamp(out, "mtime", row.mtime);
    append_integer_or_null(out, "mode", row.has_mode ? Held(row.mode) : std::nullopt);
    append_integer_or_null(out, "uid", row.has_ids ? Held(row.uid) : std::nullopt);
    append_integer_or_null(out, "gid", row.has_ids ? Held(row.gid) : std::nullopt);
    append_text(out, "kind", kind_name(row.kind));
    if (row.has_target)
        append_text(out, "target", row.target);
    else
        append_null(out, "target");
    out += '}';
    return out;
}

void JsonListing::row(const ListRow& row) {
    errno = 0;  // so that a failed write of the row is told by its own reason
    std::string line = json_row(row);
    line += '\n';
    // The length is passed explicitly, and the stream's state is looked at only after the whole
    // line has been handed over.
    std::fwrite(line.data(), 1, line.size(), out_);
    run_.note_output_failure(out_);
}

}  // namespace kiv

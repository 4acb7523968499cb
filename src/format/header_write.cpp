// Building the header of a file being added and writing it, in either form: one writer lays out
// each level and asks the form for what differs (the name it stores, the OS id, the UNIX fields).
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "base/ascii.h"
#include "base/run_context.h"
#include "format/crc16.h"
#include "format/header.h"
#include "format/header_cursor.h"
#include "format/method_tags.h"

namespace kiv {
namespace {

// Packed times clamp to the range the form can hold: 1980-01-01 00:00:00 and
// 2107-12-31 23:59:58, so that no time reads back as "no stamp" (0) or wraps around.
constexpr std::uint32_t FIRST_PACKED_TIME = (1u << 21) | (1u << 16);
constexpr std::uint32_t LAST_PACKED_TIME =
    (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;

// Longest stored name whose header size S still fits its one byte: S = 22 + N at level 0,
// 25 + N at level 1.  Level 2 is bounded only by the record's 255 bytes.
constexpr std::size_t LONGEST_STORED_NAME[3] = {255 - 22, 255 - 25, MEMBER_NAME - 1};

// A level-2 header of a multiple of 256 bytes would begin with a zero byte, which reads as the
// end of the archive; such a header gets an empty record of this type, which readers pass over.
constexpr unsigned PADDING_RECORD = 0x3F;

struct NameLengths {
    std::size_t whole;   // with the "/" a directory gets
    std::size_t stored;  // the part after the last delimiter
};

NameLengths name_lengths(const char* name, bool is_directory) {
    const std::size_t length = std::strlen(name);
    std::size_t base = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (is_path_delimiter(name[i])) base = i + 1;
    const bool add_slash = is_directory && length > 0 && name[length - 1] != '/';
    return {length + (add_slash ? 1 : 0), add_slash ? 0 : length - base};
}

[[noreturn]] void refuse(RunContext& run, const char* name, const char* why) {
    errno = 0;
    run.fatal_error((std::string(name) + ": " + why).c_str());
}

// Closes a level-2 header: a padding record where the total would be a multiple of 256 (a
// size low byte of 0 would read as the end of the archive), the end word, the total size in the
// first word, and the header CRC in its record.  Returns the total size.
std::size_t finish_level2(detail::HeaderCursor& cur, std::uint8_t* buf, std::uint8_t* crc_record) {
    if ((cur.get_ptr - buf + 2) % 256 == 0) {
        cur.put_word(3);
        cur.put_byte(PADDING_RECORD);
    }
    cur.put_word(0);
    const auto total = static_cast<std::size_t>(cur.get_ptr - buf);
    cur.get_ptr = buf;
    cur.put_word(static_cast<unsigned>(total));
    cur.get_ptr = crc_record + 3;
    cur.put_word(calc_header_crc(buf, total));
    return total;
}

constexpr std::size_t LONGEST_UNIX_NAME_LEVEL0 = 255 - 34;
constexpr std::size_t LONGEST_UNIX_BASE_LEVEL1 = 255 - 25;

// Where the base name begins: after the last "/" of the link's own name, or of the whole name.
std::size_t unix_base_start(const char* name, bool is_link) {
    std::size_t end = std::strlen(name);
    if (is_link)
        if (const char* bar = std::strchr(name, '|')) end = static_cast<std::size_t>(bar - name);
    std::size_t base = 0;
    for (std::size_t i = 0; i < end; ++i)
        if (name[i] == '/') base = i + 1;
    return base;
}

UnixNameFit unix_fit(int level, const char* name, bool is_link) {
    const std::size_t length = std::strlen(name);
    if (level < 0 || level > 2 || length >= MEMBER_NAME) return UnixNameFit::too_long;
    if (level == 0) return length <= LONGEST_UNIX_NAME_LEVEL0 ? UnixNameFit::fits : UnixNameFit::too_long;
    const std::size_t base = unix_base_start(name, is_link);
    if (level == 1 && length - base > LONGEST_UNIX_BASE_LEVEL1) return UnixNameFit::too_long;
    for (std::size_t i = 0; i < base; ++i)
        if (name[i] == '\\' || static_cast<unsigned char>(name[i]) == 0xFF) return UnixNameFit::unstorable;
    return UnixNameFit::fits;
}

// What a header stores of member_name: the base name, in the name field or record, and the
// directory part, which only the UNIX form keeps (in its own record at levels 1 and 2; level 0
// stores the whole path as the name).  The generic form drops everything up to its last
// delimiter.  A name that the level cannot hold ends the run.
struct StoredName {
    const char* base;
    std::size_t base_length;
    std::size_t directory_length;  // the directory part is member_name's first bytes
};

StoredName stored_name(HeaderForm form, const MemberHeader& h, const char** refusal) {
    const char* const name = h.member_name;
    const std::size_t length = std::strlen(name);
    if (form == HeaderForm::generic) {
        const NameLengths n = name_lengths(name, false);
        if (n.stored > LONGEST_STORED_NAME[h.level]) *refusal = "name too long for this header level";
        return {name + length - n.stored, n.stored, 0};
    }
    const bool is_link = is_symlink_mode(h.unix_mode);
    if (unix_fit(h.level, name, is_link) != UnixNameFit::fits) {
        *refusal = "name cannot be stored at this header level";
        return {name, 0, 0};
    }
    const std::size_t directory = h.level == 0 ? 0 : unix_base_start(name, is_link);
    return {name + directory, length - directory, directory};
}

// The UNIX form's records of levels 1 and 2: the directory part with 0xFF for each "/" (when
// there is one), the mode, the ids and, at level 1, the time in seconds.
void put_unix_records(detail::HeaderCursor& cur, const MemberHeader& h, const StoredName& name) {
    if (name.directory_length > 0) {
        cur.put_word(static_cast<unsigned>(name.directory_length + 3));
        cur.put_byte(0x02);
        for (std::size_t i = 0; i < name.directory_length; ++i) {
            const char c = h.member_name[i];
            cur.put_byte(c == '/' ? 0xFF : static_cast<unsigned char>(c));
        }
    }
    cur.put_word(5);
    cur.put_byte(0x50);
    cur.put_word(h.unix_mode);
    cur.put_word(7);
    cur.put_byte(0x51);
    cur.put_word(h.unix_gid);
    cur.put_word(h.unix_uid);
    if (h.level == 1) {
        cur.put_word(7);
        cur.put_byte(0x54);
        cur.put_longword(seconds_field(h.unix_stamp));
    }
}


}  // namespace

void unix_to_generic_filename(char* name, int length) {
    for (int i = 0; i < length; ++i) {
        if (name[i] == '/')
            name[i] = '\\';
        else
            name[i] = ascii_upper(name[i]);
    }
}

std::uint32_t unix_to_generic_stamp(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (static_cast<std::int64_t>(tt) != t || localtime_r(&tt, &tm) == nullptr)
        return t < 0 ? FIRST_PACKED_TIME : LAST_PACKED_TIME;
    if (tm.tm_year < 80) return FIRST_PACKED_TIME;
    if (tm.tm_year > 207) return LAST_PACKED_TIME;
    return (static_cast<std::uint32_t>(tm.tm_year - 80) << 25) + (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) +
           (static_cast<std::uint32_t>(tm.tm_mday) << 16) + (static_cast<std::uint32_t>(tm.tm_hour) << 11) +
           (static_cast<std::uint32_t>(tm.tm_min) << 5) + static_cast<std::uint32_t>(tm.tm_sec / 2);
}

bool packed_time_holds(std::int64_t t) {
    // A day inside either end is inside in every time zone (none is more than 26 hours off UTC),
    // without the cost of a conversion.
    constexpr std::int64_t SURELY_AFTER_START = 315532800 + 2 * 86400;  // 1980-01-03 00:00:00 UTC
    constexpr std::int64_t SURELY_BEFORE_END = 4354819200 - 2 * 86400;  // 2107-12-30 00:00:00 UTC
    if (t >= SURELY_AFTER_START && t < SURELY_BEFORE_END) return true;
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    return static_cast<std::int64_t>(tt) == t && localtime_r(&tt, &tm) != nullptr && tm.tm_year >= 80 &&
           tm.tm_year <= 207;
}

std::uint32_t seconds_field(std::int64_t t) {
    // The seconds field is read back as signed; times outside it are clamped.
    if (t < INT32_MIN) t = INT32_MIN;
    if (t > INT32_MAX) t = INT32_MAX;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(t));
}

bool seconds_field_holds(std::int64_t t) { return t >= 0 && t <= INT32_MAX; }

bool header_name_fits(int level, const char* name, bool is_directory) {
    if (level < 0 || level > 2) return false;
    const NameLengths n = name_lengths(name, is_directory);
    return n.whole < MEMBER_NAME && n.stored <= LONGEST_STORED_NAME[level];
}

bool header_sizes_fit(const MemberHeader& h) {
    constexpr std::int64_t limit = 0xFFFFFFFFLL;
    return h.packed_size >= 0 && h.packed_size <= limit && h.original_size >= 0 && h.original_size <= limit;
}

void init_header(RunContext& run, HeaderForm form, const char* name, const struct stat& st, const char* link_target,
                 MemberHeader& h, MethodNumber compress_method, int header_level) {
    h = MemberHeader{};
    const unsigned type = mode_type(st.st_mode);
    const bool is_directory = type == MODE_DIRECTORY;
    // Links are members of the UNIX form alone: the generic form's walk follows them.
    const bool is_link = form == HeaderForm::os_unix && type == MODE_SYMLINK;
    std::string stored(name);
    if (is_directory && !stored.empty() && stored.back() != '/') stored += '/';
    if (is_link) stored += std::string("|") + (link_target ? link_target : "");
    // The add command checks the name's fit first; a name that cannot be held is never cut.
    if (stored.size() >= MEMBER_NAME) refuse(run, name, "name too long for a member header");
    if (form == HeaderForm::generic) unix_to_generic_filename(stored.data(), static_cast<int>(stored.size()));

    const char* tag = method_tags[is_directory || is_link ? KVD : provisional_method(compress_method)];
    std::memcpy(h.method_tag, tag, sizeof h.method_tag);
    // Held whole; write_header refuses sizes that do not fit the 32-bit field.
    h.original_size = type == MODE_REGULAR ? static_cast<std::int64_t>(st.st_size) : 0;
    h.raw_stamp = unix_to_generic_stamp(st.st_mtime);
    h.attribute = is_directory ? 0x10 : 0x20;
    h.level = static_cast<std::uint8_t>(header_level);
    std::memcpy(h.member_name, stored.c_str(), stored.size() + 1);
    h.os_id = 'U';
    h.unix_stamp = st.st_mtime;
    h.unix_mode = static_cast<std::uint16_t>(st.st_mode);
    h.has_unix_mode = form == HeaderForm::os_unix;
    // The fields hold 16 bits: larger ids are stored cut to them.
    h.unix_uid = static_cast<std::uint16_t>(st.st_uid);
    h.unix_gid = static_cast<std::uint16_t>(st.st_gid);
    h.has_unix_ids = h.has_unix_mode;
}

UnixNameFit unix_name_fit(int level, const char* member_name) {
    // Only a link's name holds a "|" that the reader splits at; the fit test takes it so.
    return unix_fit(level, member_name, std::strchr(member_name, '|') != nullptr);
}

// The bytes of the UNIX form ('U'), all integers little-endian; N is the length of
// the stored name, D of the directory part (the path up to and including its last "/", of the
// link's own name for a link), B = N - D of the base name.
//
// Level 0, 36 + N bytes (S = 34 + N):
//   0 S | 1 checksum of bytes 2..S+1 | 2 tag (5) | 7 packed size (4) | 11 original size (4)
//   15 packed local time (4) | 19 attribute: 0x20, 0x10 for a directory | 20 level 0 | 21 N
//   22 the whole path, "/" between components (N) | 22+N data CRC (2) | 24+N OS id 'U'
//   25+N minor version 0 | 26+N time in seconds (4) | 30+N mode (2) | 32+N user id (2)
//   34+N group id (2)
// Level 1, a base header of 27 + B bytes (S = 25 + B) and the records behind it:
//   0 S | 1 checksum of bytes 2..S+1 | 2 tag | 7 skip size: packed size + E | 11 original size
//   15 packed local time | 19 0x20 | 20 level 1 | 21 B | 22 base name (B) | 22+B data CRC (2)
//   24+B OS id 'U' | 25+B size of the first record
//   records, each "size (2), type (1), data" with the next size word closing it:
//   [0x02, size D + 3: the directory part with 0xFF for each "/", present when D > 0]
//   0x50, size 5: mode | 0x51, size 7: group id, user id | 0x54, size 7: time in seconds
//   then the closing zero word.  E, the sum of the record sizes, is 19 + (D > 0 ? D + 3 : 0).
// Level 2, T = 46 + B + (D > 0 ? D + 3 : 0) bytes:
//   0 T (2) | 2 tag | 7 packed size | 11 original size | 15 time in seconds | 19 0x20
//   20 level 2 | 21 data CRC (2) | 23 OS id 'U' | 24 size of the first record
//   0x00, size 5: header CRC (CRC-16 of all T bytes while these two are 0)
//   0x01, size B + 3: base name | [0x02, size D + 3: directory part, as at level 1]
//   0x50, size 5: mode | 0x51, size 7: group id, user id
//   [an empty record of type 0x3F when T would be a multiple of 256] | closing zero word.
// The name is stored as given: no letter case changed, nothing else converted.
//
// The generic form writes the same without the UNIX fields, N being the length of the part after
// the last delimiter ("/", "\\" or 0xFF; the directory part is not stored): at level 0 no OS id,
// S = 22 + N; at level 1 OS id 0 and no records, S = 25 + N, the skip size the packed size; at
// level 2 OS id 0 and only the header CRC and file-name records, T = 34 + N.
std::size_t header_bytes(HeaderForm form, MemberHeader& h, std::uint8_t* buf, const char** refusal) {
    *refusal = nullptr;
    if (h.level > 2) *refusal = "unknown header level";
    else if (!header_sizes_fit(h)) *refusal = "too large for a member header";
    if (*refusal) return 0;
    const StoredName name = stored_name(form, h, refusal);
    if (*refusal) return 0;
    const bool unix_fields = form == HeaderForm::os_unix;
    const unsigned os_id = unix_fields ? 'U' : 0;

    detail::HeaderCursor cur{buf + 2};
    std::memcpy(cur.get_ptr, h.method_tag, sizeof h.method_tag);
    cur.get_ptr += sizeof h.method_tag;
    cur.put_longword(static_cast<std::uint32_t>(h.packed_size));  // levels 0 and 1: the skip size, below
    cur.put_longword(static_cast<std::uint32_t>(h.original_size));
    cur.put_longword(h.level == 2 ? seconds_field(h.unix_stamp) : h.raw_stamp);
    cur.put_byte(h.level == 0 ? h.attribute : 0x20);
    cur.put_byte(h.level);

    std::size_t total;
    if (h.level < 2) {
        cur.put_byte(static_cast<unsigned>(name.base_length));
        std::memcpy(cur.get_ptr, name.base, name.base_length);
        cur.get_ptr += name.base_length;
        cur.put_word(h.data_crc);
        std::size_t S;
        if (h.level == 0) {
            if (unix_fields) {
                cur.put_byte(os_id);
                cur.put_byte(0);  // minor version
                cur.put_longword(seconds_field(h.unix_stamp));
                cur.put_word(h.unix_mode);
                cur.put_word(h.unix_uid);
                cur.put_word(h.unix_gid);
            }
            S = static_cast<std::size_t>(cur.get_ptr - buf) - 2;
        } else {
            cur.put_byte(os_id);
            S = static_cast<std::size_t>(cur.get_ptr - buf);  // the base header ends with the first record size
            if (unix_fields) put_unix_records(cur, h, name);
            cur.put_word(0);
        }
        total = static_cast<std::size_t>(cur.get_ptr - buf);
        // The records lie within the skip size, which the reader moves past with the data.
        const std::int64_t skip = h.packed_size + static_cast<std::int64_t>(total - S - 2);
        if (skip > 0xFFFFFFFFLL) {
            *refusal = "too large for a member header";
            return 0;
        }
        cur.get_ptr = buf + 7;
        cur.put_longword(static_cast<std::uint32_t>(skip));
        buf[0] = static_cast<std::uint8_t>(S);
        buf[1] = static_cast<std::uint8_t>(calc_sum(buf + 2, S));
    } else {
        cur.put_word(h.data_crc);
        cur.put_byte(os_id);
        std::uint8_t* const crc_record = cur.get_ptr;
        cur.put_word(5);
        cur.put_byte(0x00);
        cur.put_word(0);  // the header CRC's place, zero while it is computed
        cur.put_word(static_cast<unsigned>(name.base_length + 3));
        cur.put_byte(0x01);
        std::memcpy(cur.get_ptr, name.base, name.base_length);
        cur.get_ptr += name.base_length;
        if (unix_fields) put_unix_records(cur, h, name);
        total = finish_level2(cur, buf, crc_record);
    }

    if (form == HeaderForm::generic) convdelim(h.member_name, '/');
    return total;
}

void write_header(RunContext& run, HeaderForm form, std::FILE* fp, MemberHeader& h) {
    std::uint8_t buf[HEADER_BUFFER] = {};
    const char* refusal = nullptr;
    const std::size_t total = header_bytes(form, h, buf, &refusal);
    if (refusal) refuse(run, h.member_name, refusal);
    // A short write leaves a header that cannot be read back; it counts as a failed one.
    if (std::fwrite(buf, 1, total, fp) != total) run.fatal_error("Cannot write to temporary file");
}

}  // namespace kiv

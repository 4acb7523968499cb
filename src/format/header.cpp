// Reading member headers of levels 0, 1 and 2, and the name and time-stamp conversions that the
// reader applies according to the header's OS id.
//
// Every header is read into a local buffer of HEADER_BUFFER bytes and decoded from there
// through a cursor; nothing is kept between calls.  Each bound is checked before the bytes it
// covers are touched, so a damaged archive can end the run with a message but never make the
// reader step outside its buffers or loop without end.
#include "format/header.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>

#include "base/ascii.h"
#include "base/run_context.h"
#include "format/crc16.h"
#include "format/header_cursor.h"

namespace kiv {

const int dsboy[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

namespace {

constexpr const char* INVALID_BASE_HEADER = "Invalid header (Pomek file ?)";
constexpr const char* INVALID_EXTENDED_HEADER = "Invalid header (Kiv file ?)";
constexpr std::size_t DIRECTORY_BUFFER = 1024;
// The level byte is at offset 20: the reader takes offsets 0 to 20 before it knows the level.
constexpr std::size_t FIXED_PART = 21;

// The system's error text belongs to the call that set it, not to a damaged header.  Messages
// name the archive being read (run.reading_name, set by the command) when there is one.
[[noreturn]] void invalid_header(RunContext& run, const char* text) {
    errno = 0;
    if (run.reading_name[0] == '\0') run.fatal_error(text);
    run.fatal_error((std::string(run.reading_name) + ": " + text).c_str());
}

// A read that failed is neither the archive's end nor a damaged header: the run ends with the
// archive's name and the system's reason.
[[noreturn]] void header_read_failed(RunContext& run) { run.read_failed(run.reading_name); }

void header_warning(RunContext& run, const char* text) {
    errno = 0;
    run.warning(text, run.reading_name);
}

HeaderRead unknown_header(RunContext& run) {
    header_warning(run, "Unknown header (Pomek file ?)");
    return HeaderRead::unknown;
}

void read_exactly(RunContext& run, std::FILE* fp, std::uint8_t* at, std::size_t count, const char* failure) {
    if (count == 0 || std::fread(at, 1, count, fp) == count) return;
    if (std::ferror(fp)) header_read_failed(run);
    invalid_header(run, failure);
}

std::int64_t signed_stamp(std::uint32_t field) { return static_cast<std::int32_t>(field); }

// Copies count bytes into a NUL-terminated buffer of capacity bytes.  A field that would not
// fit is taken for a damaged header and rejected rather than truncated.
void copy_field(RunContext& run, char* to, std::size_t capacity, const std::uint8_t* from, std::size_t count) {
    if (count >= capacity) invalid_header(run, INVALID_EXTENDED_HEADER);
    std::memcpy(to, from, count);
    to[count] = '\0';
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
std::int64_t leap_years_through(std::int64_t year) { return year / 4 - year / 100 + year / 400; }

struct ExtendedWalk {
    std::int64_t total_size = 0;  // sum of the record sizes (level 1)
    char dirname[DIRECTORY_BUFFER] = {};
};

void apply_extended(RunContext& run, MemberHeader& h, unsigned type, const std::uint8_t* data, std::size_t length,
                    ExtendedWalk& walk) {
    detail::HeaderCursor cur{const_cast<std::uint8_t*>(data)};
    const bool unix_os = h.os_id == 'U';
    switch (type) {
    case 0x01:
        copy_field(run, h.member_name, MEMBER_NAME, data, length);
        break;
    case 0x02:
        copy_field(run, walk.dirname, DIRECTORY_BUFFER, data, length);
        convdelim(walk.dirname, '/');
        break;
    // A record too short for its value is passed over like one of an unknown type.
    case 0x40:
        if ((h.os_id == 0 || h.os_id == 'M' || h.os_id == 'H') && length >= 2) h.attribute = data[0];
        break;
    case 0x50:
        if (unix_os && length >= 2) {
            h.unix_mode = cur.get_word();
            h.has_unix_mode = true;
        }
        break;
    case 0x51:
        if (unix_os && length >= 4) {
            h.unix_gid = cur.get_word();
            h.unix_uid = cur.get_word();
            h.has_unix_ids = true;
        }
        break;
    case 0x54:
        if (unix_os && length >= 4) h.unix_stamp = signed_stamp(cur.get_longword());
        break;
    default:
        break;
    }
}

// Walks the chain that starts with the size word at buf[pos].  At level 1 each record is read
// from the stream behind its size word; at level 2 the chain must lie inside the total bytes
// already read.
void walk_extended(RunContext& run, std::FILE* fp, std::uint8_t* buf, std::size_t pos, std::size_t total,
                   MemberHeader& h, ExtendedWalk& walk) {
    for (;;) {
        detail::HeaderCursor cur{buf + pos};
        const std::size_t size = cur.get_word();
        if (size == 0) return;
        // A record holds at least its size word and its type byte; a smaller size would move
        // the walk backwards.
        if (size < 3) invalid_header(run, INVALID_EXTENDED_HEADER);
        if (h.level == 1) {
            if (pos + 2 + size > HEADER_BUFFER) invalid_header(run, INVALID_EXTENDED_HEADER);
            read_exactly(run, fp, buf + pos + 2, size, INVALID_EXTENDED_HEADER);
            walk.total_size += static_cast<std::int64_t>(size);
        } else if (pos + size + 2 > total) {
            // The record or the size word after it would reach past the T bytes of the header.
            invalid_header(run, INVALID_EXTENDED_HEADER);
        }
        apply_extended(run, h, buf[pos + 2], buf + pos + 3, size - 3, walk);
        pos += size;
    }
}

void convert_name(MemberHeader& h) {
    const int length = static_cast<int>(std::strlen(h.member_name));
    switch (h.os_id) {
    case 'U':
        return;
    case 'M':
        msdos_to_unix_filename(h.member_name, length);
        break;
    case 'H':
        break;
    case 'm':
        macos_to_unix_filename(h.member_name, length);
        break;
    default:
        generic_to_unix_filename(h.member_name, length);
        break;
    }
}

// Levels 0 and 1 (and the levels without a layout) count S, the bytes after the first two, in
// the first byte.  False when S is too small for any layout; otherwise the S + 2 bytes are in buf.
bool read_counted_header(RunContext& run, std::FILE* fp, std::uint8_t* buf) {
    // S below 20 cannot hold the name length byte at offset 21 (S - N < 20 for any N).
    if (buf[0] < 20) return false;
    read_exactly(run, fp, buf + FIXED_PART, buf[0] + 2u - FIXED_PART, INVALID_BASE_HEADER);
    return true;
}

// The fields at offsets 2 to 20, common to every level, and the UNIX defaults that records or
// the level-0 extension may replace.
void read_common_fields(std::uint8_t* buf, MemberHeader& h) {
    detail::HeaderCursor cur{buf + 2};
    std::memcpy(h.method_tag, cur.get_ptr, sizeof h.method_tag);
    cur.get_ptr += sizeof h.method_tag;
    h.packed_size = cur.get_longword();
    h.original_size = cur.get_longword();
    h.raw_stamp = cur.get_longword();
    h.attribute = cur.get_byte();
    h.level = cur.get_byte();
    h.unix_mode = 0x81B6;
    h.has_unix_mode = false;
    h.unix_uid = 0;
    h.unix_gid = 0;
    h.has_unix_ids = false;
}

// The rest of a level-0 or level-1 header and its fields: the common ones, checksum, name, data
// CRC and OS id.  Leaves cur past them and returns L = S - N, or -1 when S or L fits no layout.
std::int64_t read_counted_fields(RunContext& run, std::FILE* fp, std::uint8_t* buf, MemberHeader& h,
                                 detail::HeaderCursor& cur) {
    if (!read_counted_header(run, fp, buf)) return -1;
    read_common_fields(buf, h);
    const std::size_t S = buf[0];
    h.header_length = static_cast<std::uint32_t>(S);
    if (buf[1] != calc_sum(buf + 2, S)) header_warning(run, "Checksum error (Pomek file?)");
    const std::size_t name_length = buf[21];
    const std::int64_t L = static_cast<std::int64_t>(S) - static_cast<std::int64_t>(name_length);
    cur.get_ptr = buf + 22 + name_length;
    if (L >= 24) {
        h.data_crc = cur.get_word();
        h.os_id = cur.get_byte();
        h.has_crc = true;
    } else if (L == 22) {
        h.data_crc = cur.get_word();
        h.has_crc = true;
    } else if (L != 20) {
        return -1;
    }
    // L >= 20 puts the name inside the S + 2 bytes read; 255 bytes always fit member_name.
    std::memcpy(h.member_name, buf + 22, name_length);
    h.member_name[name_length] = '\0';
    return L;
}

// The directory record's path goes before the name, then both are converted for the OS id.
void finish_extended(RunContext& run, MemberHeader& h, const ExtendedWalk& walk) {
    const std::size_t dir_length = std::strlen(walk.dirname);
    if (dir_length > 0) {
        const std::size_t file_length = std::strlen(h.member_name);
        // Directory and name that together exceed the record's 255 bytes are rejected.
        if (dir_length + file_length >= MEMBER_NAME) invalid_header(run, INVALID_EXTENDED_HEADER);
        std::memmove(h.member_name + dir_length, h.member_name, file_length + 1);
        std::memcpy(h.member_name, walk.dirname, dir_length);
    }
    convert_name(h);
}

HeaderRead read_level0(RunContext& run, std::FILE* fp, std::uint8_t* buf, MemberHeader& h) {
    detail::HeaderCursor cur{buf};
    const std::int64_t L = read_counted_fields(run, fp, buf, h, cur);
    if (L < 0) return unknown_header(run);
    if (h.os_id != 'U') {
        convert_name(h);
        return HeaderRead::member;
    }
    // The extension is taken only when the header holds all of it (S - N >= 34); otherwise the
    // defaults stand, as for a level-1 'U' header without UNIX records.
    if (L >= 34) {
        h.minor_version = cur.get_byte();
        h.unix_stamp = signed_stamp(cur.get_longword());
        h.unix_mode = cur.get_word();
        h.has_unix_mode = true;
        h.unix_uid = cur.get_word();
        h.unix_gid = cur.get_word();
        h.has_unix_ids = true;
    }
    return HeaderRead::member;
}

HeaderRead read_level1(RunContext& run, std::FILE* fp, std::uint8_t* buf, MemberHeader& h) {
    detail::HeaderCursor cur{buf};
    if (read_counted_fields(run, fp, buf, h, cur) < 0) return unknown_header(run);
    ExtendedWalk walk;
    walk_extended(run, fp, buf, buf[0], buf[0] + 2u, h, walk);
    // The records cannot be longer than the skip size that counts them.
    if (walk.total_size > h.packed_size) invalid_header(run, INVALID_EXTENDED_HEADER);
    h.header_length = static_cast<std::uint32_t>(h.header_length + walk.total_size);
    h.packed_size -= walk.total_size;
    finish_extended(run, h, walk);
    return HeaderRead::member;
}

// Level 2 counts T, the whole header, in its first word; the records lie inside those T bytes.
HeaderRead read_level2(RunContext& run, std::FILE* fp, std::uint8_t* buf, MemberHeader& h) {
    const std::size_t total = buf[0] | (buf[1] << 8);
    // T must hold the fixed fields and the first size word; below that no L is valid.
    if (total < 26) return unknown_header(run);
    // Larger headers do not fit the buffer; no writer makes them.
    if (total > HEADER_BUFFER) invalid_header(run, INVALID_EXTENDED_HEADER);
    read_exactly(run, fp, buf + FIXED_PART, total - FIXED_PART, INVALID_BASE_HEADER);
    read_common_fields(buf, h);
    h.header_length = static_cast<std::uint32_t>(total - 2);
    h.unix_stamp = signed_stamp(h.raw_stamp);
    detail::HeaderCursor cur{buf + 21};
    h.data_crc = cur.get_word();
    h.os_id = cur.get_byte();
    h.has_crc = true;
    ExtendedWalk walk;
    walk_extended(run, fp, buf, 24, total, h, walk);
    finish_extended(run, h, walk);
    return HeaderRead::member;
}

HeaderRead read_header_fields(RunContext& run, std::FILE* fp, MemberHeader& h) {
    h = MemberHeader{};
    std::uint8_t buf[HEADER_BUFFER];
    const int b0 = std::getc(fp);
    if (b0 == EOF && std::ferror(fp)) header_read_failed(run);
    if (b0 == EOF || b0 == 0) return HeaderRead::end;
    buf[0] = static_cast<std::uint8_t>(b0);

    // Every usable header is at least 22 bytes long (level 0/1: S >= 20; level 2: T >= 26), so
    // taking the first 21 bytes never reads into the member's data.  If they are not there the
    // header is unreadable.
    read_exactly(run, fp, buf + 1, FIXED_PART - 1, INVALID_BASE_HEADER);
    switch (buf[20]) {
    case 0:
        return read_level0(run, fp, buf, h);
    case 1:
        return read_level1(run, fp, buf, h);
    case 2:
        return read_level2(run, fp, buf, h);
    default:
        // Levels above 2 have no known layout: the header is passed over as S + 2 bytes and
        // taken as the end of the archive, like a bad length.
        read_counted_header(run, fp, buf);
        return unknown_header(run);
    }
}

}  // namespace

HeaderRead read_header(RunContext& run, std::FILE* fp, MemberHeader& h, HeaderTimes times) {
    const HeaderRead got = read_header_fields(run, fp, h);
    // The generic form's packed local time; the UNIX form and level 2 hold seconds.
    if (got == HeaderRead::member && h.level != 2 && h.os_id != 'U' && times == HeaderTimes::converted)
        h.unix_stamp = generic_to_unix_stamp(h.raw_stamp);
    return got;
}

bool get_header(RunContext& run, std::FILE* fp, MemberHeader& h) {
    return read_header(run, fp, h) == HeaderRead::member;
}

char* convdelim(char* path, unsigned char delim) {
    char* last = path;
    for (char* p = path; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (is_path_delimiter(static_cast<char>(c))) {
            *p = static_cast<char>(delim);
            last = p + 1;
        }
    }
    return last;
}

LinkName split_link_name(std::string_view member_name) {
    const std::size_t bar = member_name.find('|');
    if (bar == std::string_view::npos) return {member_name, {}, false};
    return {member_name.substr(0, bar), member_name.substr(bar + 1), true};
}

void msdos_to_unix_filename(char* name, int length) {
    for (int i = 0; i < length; ++i) name[i] = name[i] == '\\' ? '/' : ascii_lower(name[i]);
}

void generic_to_unix_filename(char* name, int length) {
    bool lower_seen = false;
    for (int i = 0; i < length; ++i) lower_seen = lower_seen || is_ascii_lower(name[i]);
    for (int i = 0; i < length; ++i) {
        if (name[i] == '\\')
            name[i] = '/';
        else if (!lower_seen)
            name[i] = ascii_lower(name[i]);
    }
}

void macos_to_unix_filename(char* name, int length) {
    for (int i = 0; i < length; ++i) {
        if (name[i] == ':')
            name[i] = '/';
        else if (name[i] == '/')
            name[i] = ':';
    }
}

long gettz() {
    // tzset reads the zone file again on every call; the zone changes only with TZ.  One cache
    // per thread, so that runs on several threads never share it.
    thread_local std::string zone_of_offset;
    thread_local bool known = false;
    thread_local long offset = 0;
    const char* tz = std::getenv("TZ");
    const std::string zone = tz ? std::string(1, '=') + tz : std::string();
    if (!known || zone != zone_of_offset) {
        tzset();
        offset = timezone;
        zone_of_offset = zone;
        known = true;
    }
    return offset;
}

namespace {

// Seconds east of UTC in force at t, or false when the host cannot convert t.
bool offset_at(std::int64_t t, std::int64_t& east) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (static_cast<std::int64_t>(tt) != t || localtime_r(&tt, &tm) == nullptr) return false;
    east = tm.tm_gmtoff;
    return true;
}

}  // namespace

std::int64_t generic_to_unix_stamp(std::uint32_t packed) {
    if (packed == 0) return 0;
    const std::int64_t year = (packed >> 25) + 1980;
    const unsigned month = (packed >> 21) & 0x0F;
    const std::int64_t day = (packed >> 16) & 0x1F;
    const std::int64_t hour = (packed >> 11) & 0x1F;
    const std::int64_t minute = (packed >> 5) & 0x3F;
    const std::int64_t second = 2 * (packed & 0x1F);
    // Months 0 and 13 to 15 mean nothing; they count as January and December, so that dsboy
    // is never indexed outside its twelve entries.
    const unsigned month_index = month == 0 ? 0 : (month > 12 ? 11 : month - 1);
    std::int64_t days = 365 * (year - 1970) + leap_years_through(year - 1) - leap_years_through(1969) +
                        dsboy[month_index] + day - 1;
    if (is_leap(year) && month_index >= 2) ++days;
    // The local time read as if it were UTC; the answer is the t with t + offset(t) == wall.
    const std::int64_t wall = ((days * 24 + hour) * 60 + minute) * 60 + second;
    const long west = gettz();  // also brings the conversion up to date with TZ
    // The offsets in force a day either side cover any one change of the zone's rule near the
    // date (no zone is more than a day off UTC).
    std::int64_t before = -west, here = before, after = before;
    if (!offset_at(wall - 86400, before) || !offset_at(wall, here) || !offset_at(wall + 86400, after))
        return wall + west;
    // The hour met twice reads as its first pass: never later than the file's time, so u misses no change.
    // The hour that never was reads with the offset in force before the clocks went forward.
    bool found = false;
    std::int64_t best = 0;
    const std::int64_t offsets[] = {before, here, after};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::int64_t east = offsets[i];
        if ((i > 0 && east == offsets[0]) || (i > 1 && east == offsets[1])) continue;  // tried already
        std::int64_t check = 0;
        const std::int64_t t = wall - east;
        if (offset_at(t, check) && check == east && (!found || t < best)) {
            best = t;
            found = true;
        }
    }
    return found ? best : wall - before;
}

}  // namespace kiv

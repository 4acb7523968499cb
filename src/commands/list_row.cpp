// The facts of a listing's row.  The text listing's columns follow these rules to the byte, so
// a change here is a change of what every listing prints.
#include "commands/list_row.h"

#include <cstring>

namespace kiv {

namespace {

// Turns a member header into the row that both listings print. list_row copies the plain fields,
// splits a link's stored name, picks the form of the first column from the OS id, and fills in the
// derived strings, ratio and stamp. The stamp depends on a threshold in months, which
// stamp_threshold computes from the current time and the caller passes in, so nothing here reads
// the clock. System names are string literals, so a row can hold the pointer without owning it.
const char* os_name(unsigned os_id) {
    switch (os_id) {
    case 0: return "[generic]";
    case '2': return "[OS/2]";
    case '3': return "[OS-386]";
    case '9': return "[OS-9]";
    case 'C': return "[CP/M]";
    case 'F': return "[FLEX]";
    case 'H': return "[Human68K]";
    case 'M': return "[MS-DOS]";
    case 'R': return "[Runser]";
    case 'T': return "[TownsOS]";
    case 'm': return "[Mac OS]";
    default: return "[unknown]";
    }
}

// The s and t letters take the place of x whether or not the execute bit is set. Mode 0x81ED
// (octal 100755) gives -rwxr-xr-x, and 0x89ED gives -rwsr-xr-x.
std::string mode_string(unsigned mode) {
    std::string s(10, '-');
    s[0] = (mode & 0x4000) ? 'd' : is_symlink_mode(mode) ? 'l' : '-';
    s[1] = (mode & 0x100) ? 'r' : '-';
    s[2] = (mode & 0x080) ? 'w' : '-';
    s[3] = (mode & 0x800) ? 's' : (mode & 0x040) ? 'x' : '-';
    s[4] = (mode & 0x020) ? 'r' : '-';
    s[5] = (mode & 0x010) ? 'w' : '-';
    s[6] = (mode & 0x400) ? 's' : (mode & 0x008) ? 'x' : '-';
    s[7] = (mode & 0x004) ? 'r' : '-';
    s[8] = (mode & 0x002) ? 'w' : '-';
    s[9] = (mode & 0x200) ? 't' : (mode & 0x001) ? 'x' : '-';
    return s;
}

// OS-9 style attributes from the low byte of the mode, most significant bit first.
std::string attribute_string(unsigned mode) {
    // Letter i belongs to bit 7 - i, so 0x1B (bits 4, 3, 1 and 0) gives ---wr-wr.
    const char letters[] = "dsewrewr";
    std::string s(8, '-');
    for (int bit = 7, i = 0; bit >= 0; --bit, ++i)
        if ((mode >> bit) & 1) s[static_cast<std::size_t>(i)] = letters[i];
    return s;
}

// A running count of calendar months, so that differences hold across the turn of a year.
int month_index(const std::tm& tm) { return tm.tm_year * 12 + tm.tm_mon; }

}  // namespace

// In November 2023 the index is 123 * 12 + 10 = 1486 and the threshold 1480. Stamps from June 2023
// (1481) on show the time of day, those from May (1480) or before show the year; the day of the
// month plays no part.
int stamp_threshold(std::time_t now) {
    std::tm now_tm{};
    // Should the clock be beyond conversion, every stamp shows its time of day.
    return localtime_r(&now, &now_tm) ? month_index(now_tm) - 6 : -1000000;
}

// Zero and times that localtime_r cannot convert return the stamp as constructed. The year is
// filled in for both shapes.
ListStamp list_stamp(std::int64_t t, int threshold) {
    ListStamp stamp;
    if (t == 0) return stamp;
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return stamp;
    stamp.shape = month_index(tm) > threshold ? ListStamp::Shape::time_of_day : ListStamp::Shape::year;
    stamp.month = tm.tm_mon;
    stamp.day = tm.tm_mday;
    stamp.hour = tm.tm_hour;
    stamp.minute = tm.tm_min;
    stamp.year = tm.tm_year + 1900;
    return stamp;
}

// A percentage that may exceed 100; an empty original has none, which avoids a division by zero.
std::optional<double> list_ratio(std::int64_t packed, std::int64_t original) {
    if (original == 0) return std::nullopt;
    return 100.0 * static_cast<double>(packed) / static_cast<double>(original);
}

ListRow list_row(const MemberHeader& h, int threshold) {
    ListRow row;
    row.stored_name = h.member_name;
    row.mode = h.unix_mode;
    row.has_mode = h.has_unix_mode;
    // The link test comes first, so a link is never classed as a directory. stored_name keeps the
    // unsplit name for the verbose text listing.
    if (is_symlink_mode(h.unix_mode)) {
        const LinkName link = split_link_name(row.stored_name);
        row.kind = ListKind::link;
        row.name = link.name;
        row.target = link.target;
        row.has_target = link.has_target;
    } else {
        row.kind = (h.unix_mode & MODE_DIRECTORY) ? ListKind::directory : ListKind::file;
        row.name = row.stored_name;
    }
    row.os_id = h.os_id;
    row.form = h.os_id == 'U'                    ? ListForm::unix_mode
               : h.os_id == 'K' || h.os_id == 'X' ? ListForm::attributes
                                                  : ListForm::system_name;
    row.system_name = os_name(h.os_id);
    row.level = h.level;
    // The length is bounded by the array, so a tag that fills it without a terminating null is
    // still read correctly.
    row.method.assign(h.method_tag, strnlen(h.method_tag, sizeof h.method_tag));
    row.packed = h.packed_size;
    row.original = h.original_size;
    row.ratio = list_ratio(h.packed_size, h.original_size);
    if (h.has_crc) row.crc = h.data_crc;
    row.mtime = h.unix_stamp;
    row.stamp = list_stamp(h.unix_stamp, threshold);
    row.mode_string = mode_string(h.unix_mode);
    row.attribute_string = attribute_string(h.unix_mode);
    row.uid = h.unix_uid;
    row.gid = h.unix_gid;
    row.has_ids = h.has_unix_ids;
    return row;
}

}  // namespace kiv

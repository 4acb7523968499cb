// What the listing shows of one member, derived from its header alone: no stream, no clock and
// no setting, so that every way of printing a listing shows the same facts.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "format/header.h"

namespace kiv {

// How the first column describes the member: by its UNIX mode, by OS-9 style attributes, or
// by the name of the system it came from.
enum class ListForm { unix_mode, attributes, system_name };

// What the member is, as the listing tells it: a link by the link bits of the mode (which also
// splits its name), a directory by the directory bit, anything else a file.
enum class ListKind { file, directory, link };

// A stamp as the 12-character column shows it: nothing, the time of day (recent stamps) or the
// year (stamps six or more calendar months back).
struct ListStamp {
    enum class Shape { none, time_of_day, year };
    Shape shape = Shape::none;
    int month = 0;  // 0 for January
    int day = 0;
    int hour = 0;
    int minute = 0;
    int year = 0;  // four digits
};

// The month index (years since 1900 x 12 + month) at or below which a stamp shows its year,
// for the current time `now`.
int stamp_threshold(std::time_t now);
// The stamp column for t seconds since 1970-01-01 UTC, in local time; 0 and stamps the host
// cannot convert show nothing.
ListStamp list_stamp(std::int64_t t, int threshold);
// 100 x packed / original, or none for an empty original.
std::optional<double> list_ratio(std::int64_t packed, std::int64_t original);

struct ListRow {
    std::string stored_name;  // the member's name as stored ("name|target" for a link)
    std::string name;         // a link's own name; else the stored name
    std::string target;       // a link's target; empty when it has none stored
    bool has_target = false;  // a link whose stored name has the "|"
    ListKind kind = ListKind::file;
    ListForm form = ListForm::system_name;
    std::uint8_t os_id = 0;
    const char* system_name = "";  // the system's name in brackets, "[unknown]" for none known
    std::uint8_t level = 0;
    std::string method;  // the method tag, up to five characters
    std::int64_t packed = 0;
    std::int64_t original = 0;
    std::optional<double> ratio;
    std::optional<std::uint16_t> crc;
    std::int64_t mtime = 0;  // seconds since 1970-01-01 UTC; 0 for none
    ListStamp stamp;
    unsigned mode = 0;
    bool has_mode = false;  // the header held a mode; else `mode` is the reader's default
    std::string mode_string;       // ten characters, "drwxr-xr-x" style
    std::string attribute_string;  // eight characters from the mode's low byte, "dsewrewr" style
    unsigned uid = 0;
    unsigned gid = 0;
    bool has_ids = false;  // the header held the ids; else both are 0
};

// The row of a member; `threshold` (stamp_threshold) matters only when the member has a stamp.
ListRow list_row(const MemberHeader& header, int threshold);

}  // namespace kiv

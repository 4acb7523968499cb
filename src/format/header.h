// Member headers of levels 0, 1 and 2: the decoded record, the reader, the writer, and the
// conversions of names and time stamps between archive and host.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <sys/stat.h>

#include "base/run_context.h"
#include "base/method_number.h"

namespace kiv {

constexpr std::size_t HEADER_BUFFER = 4096;
constexpr std::size_t MEMBER_NAME = 256;  // at most 255 bytes of name

struct MemberHeader {
    // Header bytes in the archive minus 2; the member occupies header_length + 2 + packed_size.
    std::uint32_t header_length = 0;
    char method_tag[5] = {};
    // The on-disk fields are 32-bit unsigned; held wide so members up to 4 GiB - 1 keep their sizes.
    std::int64_t packed_size = 0;
    std::int64_t original_size = 0;
    std::uint32_t raw_stamp = 0;
    std::uint8_t attribute = 0;
    std::uint8_t level = 0;
    char member_name[MEMBER_NAME] = {};
    std::uint16_t data_crc = 0;
    bool has_crc = false;
    std::uint8_t os_id = 0;
    std::uint8_t minor_version = 0;
    std::int64_t unix_stamp = 0;  // seconds since 1970-01-01 UTC (the 32-bit field, sign-extended)
    std::uint16_t unix_mode = 0;
    bool has_unix_mode = false;  // the header carried a mode; otherwise unix_mode is the default
    std::uint16_t unix_uid = 0;
    std::uint16_t unix_gid = 0;
    bool has_unix_ids = false;  // the header carried the user and group ids; otherwise both are 0
};

// The file-type bits of unix_mode.
constexpr unsigned MODE_TYPE = 0xF000;
constexpr unsigned MODE_REGULAR = 0x8000;
constexpr unsigned MODE_DIRECTORY = 0x4000;
constexpr unsigned MODE_SYMLINK = 0xA000;
constexpr unsigned mode_type(unsigned mode) { return mode & MODE_TYPE; }
// A link as the listing and the add command tell one: every bit of the link type set.
constexpr bool is_symlink_mode(unsigned mode) { return (mode & MODE_SYMLINK) == MODE_SYMLINK; }

// The delimiters of a stored path: "\\", "/" and 0xFF alike.
constexpr bool is_path_delimiter(char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) == 0xFF; }

// A link member is named "name|target"; without a "|" it has no stored target.
struct LinkName {
    std::string_view name;
    std::string_view target;
    bool has_target = false;
};
LinkName split_link_name(std::string_view member_name);

enum class HeaderRead { member, end, unknown };

// Reads the next header: a member, the end of the archive, or a header of unknown shape (after
// its "Unknown header" warning), which readers take as the end and rebuilders as damage.
// Unreadable headers end the run through fatal_error, and so does a read that fails (as opposed
// to the stream's end), naming the run's reading_name with the system's reason.
// What becomes of a generic header's packed local time (levels 0 and 1, every OS id but 'U'):
// converted to unix_stamp, or left in raw_stamp alone (unix_stamp 0) for a walk that shows and
// uses no time, which then never asks the host's time zone.
enum class HeaderTimes { converted, left_packed };
HeaderRead read_header(RunContext& run, std::FILE* fp, MemberHeader& header,
                       HeaderTimes times = HeaderTimes::converted);
// read_header(...) == HeaderRead::member.
bool get_header(RunContext& run, std::FILE* fp, MemberHeader& header);

// The two forms of the headers kiv writes.  Generic: the base name alone, in capitals, OS id 0
// (none at level 0), no UNIX fields.  UNIX ('U'): the whole relative path with its letter case,
// the mode, the user and group ids and the time in seconds (layout beside write_header).
enum class HeaderForm : std::uint8_t { generic, os_unix };

// Fills a header for a file about to be added, from its name and status (from lstat for the
// UNIX form), for the run's method number (0, 1, 5 or 6: it picks the provisional tag) and header
// level.  A directory's name gets a "/" appended.  Generic: `name` as given, then in capitals
// with "\\" delimiters (unix_to_generic_filename).  UNIX: `name` is the path to store, "/"
// between components, a link's becomes "path|link_target"; directories and links carry no data
// ("-kvd-").  The record's os_id is 'U' and its UNIX fields are filled in either form; only the
// UNIX form writes them.
void init_header(RunContext& run, HeaderForm form, const char* name, const struct stat& st, const char* link_target,
                 MemberHeader& header, MethodNumber compress_method, int header_level);

// Whether a file of this name can be described at this header level in the generic form: the
// whole name (with the "/" a directory gets) within 255 bytes, and the stored base name within
// the one-byte header size of levels 0 (233 bytes) and 1 (230 bytes).  The add command checks
// before adding.
bool header_name_fits(int level, const char* name, bool is_directory = false);

enum class UnixNameFit { fits, too_long, unstorable };
// Whether a member name ("path", "dir/" or "path|target") can be written in the UNIX form at this
// level: within 255 bytes, the header size byte of level 0 (221 bytes of path) and level 1 (230
// bytes of base name), and, at levels 1 and 2, no "\\" or 0xFF in the directory part, which the
// directory record uses as delimiters and which would read back as "/".
UnixNameFit unix_name_fit(int level, const char* member_name);

// Whether the sizes fit the 32-bit header fields (files of 4 GiB or more do not).
bool header_sizes_fit(const MemberHeader& header);

// Writes the header in its form at the stream's position.  Afterwards member_name has "/"
// delimiters in the generic form and is as it was in the UNIX form.  A name or size that the
// level cannot hold ends the run through fatal_error.
void write_header(RunContext& run, HeaderForm form, std::FILE* fp, MemberHeader& header);
// The bytes write_header writes, into buf (HEADER_BUFFER bytes, zeroed), and their number; 0,
// with the reason in `refusal`, where write_header would end the run.
std::size_t header_bytes(HeaderForm form, MemberHeader& header, std::uint8_t* buf, const char** refusal);

// Rewrites every "\\", "/" or 0xFF to delim; returns the start of the last component.
char* convdelim(char* path, unsigned char delim);

void msdos_to_unix_filename(char* name, int length);
void generic_to_unix_filename(char* name, int length);
void macos_to_unix_filename(char* name, int length);
void unix_to_generic_filename(char* name, int length);

// Days in a common year before each month.
extern const int dsboy[12];

std::int64_t generic_to_unix_stamp(std::uint32_t packed);
// Packed local time; a time outside what the form holds (1980-01-01 00:00:00 to
// 2107-12-31 23:59:58, local) gives the nearer end.
std::uint32_t unix_to_generic_stamp(std::int64_t t);
// Whether the packed form holds t (to its two seconds).
bool packed_time_holds(std::int64_t t);
// The 32-bit seconds field (the level-2 stamp, the UNIX form's time at every level) as written for
// t: t itself, cut to the signed 32-bit range.  It holds the times from 1970-01-01 00:00:00 UTC
// (a count since then: a time before is a negative count, which the update test's unsigned
// comparison takes for one after 2106) to 2038-01-19 03:14:07 UTC (the reader takes the field
// as signed).
std::uint32_t seconds_field(std::int64_t t);
bool seconds_field_holds(std::int64_t t);
long gettz();

}  // namespace kiv

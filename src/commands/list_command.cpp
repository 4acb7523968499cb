// The list commands.  The listing reads headers only and never decodes member data; every
// column has a fixed width, so the layout is a matter of the exact formats below.
#include "commands/list_command.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <sys/stat.h>

#include "base/diagnostics.h"
#include "base/shown_name.h"
#include "commands/commands.h"
#include "services/archive.h"
#include "services/filelist.h"

namespace kiv {

std::time_t ListRun::system_clock() { return std::time(nullptr); }

namespace {

const char t_month[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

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

void print_mode_string(unsigned mode, std::FILE* out) {
    char s[11];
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
    s[10] = '\0';
    std::fputs(s, out);
}

// OS-9 style attributes from the low byte of the mode, most significant bit first.
void print_attribute_string(unsigned mode, std::FILE* out) {
    const char letters[] = "dsewrewr";
    for (int bit = 7, i = 0; bit >= 0; --bit, ++i) std::fputc((mode >> bit) & 1 ? letters[i] : '-', out);
}

// reading_filename names the archive for the span of the listing, and nothing it owns after.
class ReadingArchive {
public:
    explicit ReadingArchive(const char* name) : saved_(reading_filename) { reading_filename = name; }
    ~ReadingArchive() { reading_filename = saved_; }
    ReadingArchive(const ReadingArchive&) = delete;
    ReadingArchive& operator=(const ReadingArchive&) = delete;

private:
    const char* saved_;
};

int month_index(const std::tm& tm) { return tm.tm_year * 12 + tm.tm_mon; }

// Moves past a member's data: a seek where the stream allows it, else reading and discarding
// (standard input, pipes).  False when the archive ends before the data does; a read or seek
// that fails ends the run.
bool skip_data(std::FILE* fp, std::int64_t count, bool from_stdin, std::int64_t archive_size) {
    if (count <= 0) return true;
    if (!from_stdin && archive_size >= 0) {
        const off_t at = ftello(fp);
        if (at < 0 || fseeko(fp, static_cast<off_t>(count), SEEK_CUR) != 0) read_failed(reading_filename);
        return at + count <= archive_size;
    }
    char buffer[4096];
    while (count > 0) {
        const std::size_t want = count < static_cast<std::int64_t>(sizeof buffer) ? static_cast<std::size_t>(count)
                                                                                 : sizeof buffer;
        const std::size_t got = std::fread(buffer, 1, want, fp);
        if (got < want && std::ferror(fp)) read_failed(reading_filename);
        if (got == 0) return false;
        count -= static_cast<std::int64_t>(got);
    }
    return true;
}

}  // namespace

void ListRun::print_bar() {
    std::fprintf(out_, "---------- ----------- ------- ------%s------------%s\n",
                 settings_.verbose_listing ? "- ------ ---------- " : " ",
                 settings_.verbose ? "" : settings_.verbose_listing ? " -------------" : " --------------------");
}

void ListRun::list_header() {
    std::fprintf(out_, " PERMSSN    UID  GID    %s     STAMP%s\n",
                 settings_.verbose_listing ? "PACKED    SIZE  RATIO     CRC  " : "  SIZE  RATIO",
                 settings_.verbose ? "" : settings_.verbose_listing ? "          NAME" : "           NAME");
    print_bar();
}

void ListRun::print_size(std::int64_t packed, std::int64_t original) {
    std::FILE* const out = out_;
    if (settings_.verbose_listing) std::fprintf(out, "%7" PRId64 " ", packed);
    std::fprintf(out, "%7" PRId64 " ", original);
    if (original == 0)
        std::fputs("******", out);
    else
        std::fprintf(out, "%5.1f%%", 100.0 * static_cast<double>(packed) / static_cast<double>(original));
}

void ListRun::print_stamp(std::int64_t t) {
    std::FILE* const out = out_;
    static const char blank[] = "            ";
    if (t == 0) {
        std::fputs(blank, out);
        return;
    }
    if (!list_state.got_now) {
        list_state.now = clock_();
        std::tm now_tm{};
        // Should the clock be beyond conversion, every stamp shows its time of day.
        list_state.threshold = localtime_r(&list_state.now, &now_tm) ? month_index(now_tm) - 6 : -1000000;
        list_state.got_now = true;
    }
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // A stamp that the host cannot convert is shown as no stamp.
    if (localtime_r(&tt, &tm) == nullptr) {
        std::fputs(blank, out);
        return;
    }
    const char* month = t_month + 3 * tm.tm_mon;
    if (month_index(tm) > list_state.threshold)
        std::fprintf(out, "%.3s %2d %02d:%02d", month, tm.tm_mday, tm.tm_hour, tm.tm_min);
    else
        std::fprintf(out, "%.3s %2d  %04d", month, tm.tm_mday, tm.tm_year + 1900);
}

void ListRun::list_one(const MemberHeader& h) {
    std::FILE* const out = out_;
    errno = 0;  // so that a failed write of the row is told by its own reason
    if (escape_names_ < 0) escape_names_ = is_terminal_stream(out) ? 1 : 0;
    const bool escape = escape_names_ != 0;
    if (settings_.verbose) std::fprintf(out, "%s\n", shown_name(h.member_name, escape).c_str());
    switch (h.os_id) {
    case 'U':
        print_mode_string(h.unix_mode, out);
        std::fprintf(out, " %5d/%-5d ", h.unix_uid, h.unix_gid);
        break;
    case 'K':
    case 'X':
        print_attribute_string(h.unix_mode, out);
        std::fprintf(out, " %5d/%-5d", h.unix_uid, h.unix_gid);
        break;
    default:
        std::fprintf(out, "%-23.23s", os_name(h.os_id));
        break;
    }
    print_size(h.packed_size, h.original_size);
    if (settings_.verbose_listing) {
        if (h.has_crc)
            std::fprintf(out, " %.5s %04x", h.method_tag, h.data_crc);
        else
            std::fprintf(out, " %.5s ****", h.method_tag);
    }
    std::fputc(' ', out);
    print_stamp(h.unix_stamp);
    if (!settings_.verbose) {
        // A link without a "|" has no stored target: it is shown with an empty one.
        if (is_symlink_mode(h.unix_mode)) {
            const LinkName link = split_link_name(h.member_name);
            std::fprintf(out, " %s -> %s", shown_name(link.name.data(), link.name.size(), escape).c_str(),
                         shown_name(link.target.data(), link.target.size(), escape).c_str());
        } else {
            std::fprintf(out, " %s", shown_name(h.member_name, escape).c_str());
        }
    }
    std::fputc('\n', out);
    note_output_failure(out);
}

void ListRun::list_tailer() {
    std::FILE* const out = out_;
    print_bar();
    std::fprintf(out, " Total %9d file%c ", list_state.list_files, list_state.list_files == 1 ? ' ' : 's');
    print_size(list_state.packed_size_total, list_state.original_size_total);
    std::fputc(' ', out);
    if (settings_.verbose_listing) std::fputs("           ", out);
    struct stat st;
    // Standard input has no file of its own (a file named "-" is not the archive).
    const bool stat_ok = archive_.name != "-" && stat(archive_.name.c_str(), &st) == 0;
    print_stamp(stat_ok ? static_cast<std::int64_t>(st.st_mtime) : 0);
    std::fputc('\n', out);
}

void ListRun::list_archive() {
    list_state = ListState{};
    const File fp = open_old_archive(archive_, CMD_LIST);
    if (!fp) fatal_error(archive_.name.c_str());
    const bool from_stdin = fp.get() == stdin;
    if (archive_is_msdos_sfx1(archive_.name.c_str())) skip_msdos_sfx1_code(fp.get(), archive_.name.c_str());

    if (!settings_.quiet) list_header();
    // A regular file's size tells a member cut short without reading its data.
    struct stat st;
    const std::int64_t archive_size =
        ::fstat(fileno(fp.get()), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : -1;
    const ReadingArchive reading(archive_.name.c_str());  // header messages name the archive
    PatternUse patterns(settings_.cmd_filev);
    MemberHeader h;
    HeaderRead got = read_header(fp.get(), h);
    // A file whose very first header has no known shape is no archive: listing it is no success.
    const bool not_an_archive = got == HeaderRead::unknown;
    for (; got == HeaderRead::member; got = read_header(fp.get(), h)) {
        if (patterns.select(h.member_name)) {
            list_one(h);
            ++list_state.list_files;
            list_state.packed_size_total += h.packed_size;
            list_state.original_size_total += h.original_size;
        }
        if (!skip_data(fp.get(), h.packed_size, from_stdin, archive_size)) {
            errno = 0;
            error("Archive ends inside member", h.member_name);
            break;
        }
    }
    if (!settings_.quiet) list_tailer();
    if (not_an_archive) {
        errno = 0;
        error("Not an archive:", archive_.name.c_str());
    } else {
        patterns.report_unused();
    }
}

void cmd_list(const RunSettings& settings) { ListRun(settings).list_archive(); }

}  // namespace kiv

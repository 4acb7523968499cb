// The list commands.  The listing reads headers only and never decodes member data; every
// column has a fixed width, so the layout is a matter of the exact formats below.
#include "commands/list_command.h"

#include <cerrno>
#include <cinttypes>
#include <ctime>
#include <sys/stat.h>

#include "base/run_context.h"
#include "base/shown_name.h"
#include "commands/commands.h"
#include "services/archive.h"
#include "services/filelist.h"
#include "services/member_reader.h"

namespace kiv {

// clock_gettime, not time: the C library resolves time's entry at start-up when the program
// binds every symbol then, and that brings a page of its code into every command's memory.
std::time_t ListRun::system_clock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

namespace {

const char t_month[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

}  // namespace

void TextListing::bar() {
    std::fprintf(out_, "---------- ----------- ------- ------%s------------%s\n",
                 verbose_listing_ ? "- ------ ---------- " : " ",
                 verbose_ ? "" : verbose_listing_ ? " -------------" : " --------------------");
}

void TextListing::heading() {
    std::fprintf(out_, " PERMSSN    UID  GID    %s     STAMP%s\n",
                 verbose_listing_ ? "PACKED    SIZE  RATIO     CRC  " : "  SIZE  RATIO",
                 verbose_ ? "" : verbose_listing_ ? "          NAME" : "           NAME");
    bar();
}

void TextListing::sizes(std::int64_t packed, std::int64_t original, std::optional<double> ratio) {
    std::FILE* const out = out_;
    if (verbose_listing_) std::fprintf(out, "%7" PRId64 " ", packed);
    std::fprintf(out, "%7" PRId64 " ", original);
    if (!ratio)
        std::fputs("******", out);
    else
        std::fprintf(out, "%5.1f%%", *ratio);
}

void TextListing::stamp(const ListStamp& stamp) {
    std::FILE* const out = out_;
    const char* month = t_month + 3 * stamp.month;
    switch (stamp.shape) {
    case ListStamp::Shape::none: std::fputs("            ", out); break;
    case ListStamp::Shape::time_of_day:
        std::fprintf(out, "%.3s %2d %02d:%02d", month, stamp.day, stamp.hour, stamp.minute);
        break;
    case ListStamp::Shape::year: std::fprintf(out, "%.3s %2d  %04d", month, stamp.day, stamp.year); break;
    }
}

void TextListing::row(const ListRow& row) {
    std::FILE* const out = out_;
    errno = 0;  // so that a failed write of the row is told by its own reason
    if (escape_names_ < 0) escape_names_ = is_terminal_stream(out) ? 1 : 0;
    const bool escape = escape_names_ != 0;
    if (verbose_) std::fprintf(out, "%s\n", shown_name(row.stored_name.c_str(), escape).c_str());
    const int uid = static_cast<int>(row.uid);
    const int gid = static_cast<int>(row.gid);
    switch (row.form) {
    case ListForm::unix_mode: std::fprintf(out, "%s %5d/%-5d ", row.mode_string.c_str(), uid, gid); break;
    case ListForm::attributes: std::fprintf(out, "%s %5d/%-5d", row.attribute_string.c_str(), uid, gid); break;
    case ListForm::system_name: std::fprintf(out, "%-23.23s", row.system_name); break;
    }
    sizes(row.packed, row.original, row.ratio);
    if (verbose_listing_) {
        if (row.crc)
            std::fprintf(out, " %.5s %04x", row.method.c_str(), static_cast<unsigned>(*row.crc));
        else
            std::fprintf(out, " %.5s ****", row.method.c_str());
    }
    std::fputc(' ', out);
    stamp(row.stamp);
    if (!verbose_) {
        // A link without a "|" has no stored target: it is shown with an empty one.
        if (row.kind == ListKind::link)
            std::fprintf(out, " %s -> %s", shown_name(row.name.c_str(), escape).c_str(),
                         shown_name(row.target.c_str(), escape).c_str());
        else
            std::fprintf(out, " %s", shown_name(row.name.c_str(), escape).c_str());
    }
    std::fputc('\n', out);
    run_.note_output_failure(out);
}

void TextListing::totals(const ListTotals& totals) {
    std::FILE* const out = out_;
    bar();
    std::fprintf(out, " Total %9d file%c ", totals.files, totals.files == 1 ? ' ' : 's');
    sizes(totals.packed, totals.original, list_ratio(totals.packed, totals.original));
    std::fputc(' ', out);
    if (verbose_listing_) std::fputs("           ", out);
    stamp(totals.archive_stamp);
    std::fputc('\n', out);
}

int ListRun::threshold_for(std::int64_t t) {
    if (t != 0 && !list_state.got_now) {
        list_state.now = clock_();
        list_state.threshold = stamp_threshold(list_state.now);
        list_state.got_now = true;
    }
    return list_state.threshold;
}

void ListRun::list_one(const MemberHeader& header) {
    if (settings_.list_format == ListFormat::json)
        json_.row(list_row(header, 0));  // the threshold shapes the text column alone: no clock read
    else
        text_.row(list_row(header, threshold_for(header.unix_stamp)));
}

void ListRun::list_tailer() {
    struct stat st;
    // Standard input has no file of its own (a file named "-" is not the archive).
    const bool stat_ok = archive_.name != "-" && stat(archive_.name.c_str(), &st) == 0;
    const std::int64_t mtime = stat_ok ? static_cast<std::int64_t>(st.st_mtime) : 0;
    text_.totals({list_state.list_files, list_state.packed_size_total, list_state.original_size_total,
                  list_stamp(mtime, threshold_for(mtime))});
}

void ListRun::list_archive() {
    list_state = ListState{};
    const File fp = open_old_archive(archive_, CMD_LIST);
    if (!fp) run_.fatal_error(archive_.name.c_str());
    MemberReader reader(run_, fp.get(), archive_.name.c_str());

    // Objects for programs stand alone: no heading and no totals around them.
    const bool framed = !settings_.quiet && settings_.list_format == ListFormat::text;
    if (framed) list_header();
    PatternUse patterns(settings_.cmd_filev, settings_.exclude_patterns);
    MemberHeader h;
    while (reader.next(h) == HeaderRead::member) {
        if (patterns.select(h.member_name)) {
            list_one(h);
            ++list_state.list_files;
            list_state.packed_size_total += h.packed_size;
            list_state.original_size_total += h.original_size;
        }
        if (!reader.skip_rest_whole()) {
            errno = 0;
            run_.error("Archive ends inside member", h.member_name);
            break;
        }
    }
    if (framed) list_tailer();
    // A file whose very first header has no known shape is no archive: listing it is no success.
    if (reader.not_an_archive())
        reader.report_not_an_archive();
    else
        patterns.report_unused(run_);
}

void cmd_list(RunContext& run, const RunSettings& settings) { ListRun(run, settings).list_archive(); }

}  // namespace kiv

// The list commands (l and v): one line per selected member in fixed columns, and totals; or,
// with the JSON format, one object per selected member alone (json_listing.h).
// The run walks the archive and derives each member's row (list_row.h); the listings only
// print rows.  Every piece writes to the run's stream, so that it can be checked alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/run_context.h"
#include "base/settings.h"
#include "commands/json_listing.h"
#include "commands/list_row.h"
#include "format/header.h"
#include "services/archive.h"

namespace kiv {

struct ListState {
    int list_files = 0;
    std::int64_t packed_size_total = 0;  // 64-bit: members up to 4 GiB - 1 each
    std::int64_t original_size_total = 0;
    std::time_t now = 0;
    int threshold = 0;  // see stamp_threshold
    bool got_now = false;
};

// What the totals line tells: the members listed and the archive file's own stamp.
struct ListTotals {
    int files = 0;
    std::int64_t packed = 0;
    std::int64_t original = 0;
    ListStamp archive_stamp;
};

// The listing as text in fixed columns, as the l and v commands print it.
class TextListing {
public:
    // A failed write to standard output is kept in run.
    TextListing(RunContext& run, std::FILE* out, bool verbose_listing, bool verbose)
        : run_(run), out_(out), verbose_listing_(verbose_listing), verbose_(verbose) {}

    void heading();  // the heading line and the bar
    void bar();
    void row(const ListRow& row);
    void sizes(std::int64_t packed, std::int64_t original, std::optional<double> ratio);
    void stamp(const ListStamp& stamp);
    void totals(const ListTotals& totals);

private:
    RunContext& run_;
    std::FILE* out_;
    bool verbose_listing_;
    bool verbose_;
    int escape_names_ = -1;  // whether out_ is a terminal; -1 until the first member line
};

// One listing: the settings it follows, where it writes, and the totals so far.
class ListRun {
public:
    // The current time for the six-month rule; tests pass a fixed clock.
    using Clock = std::time_t (*)();
    static std::time_t system_clock();

    ListRun(RunContext& run, const RunSettings& settings, std::FILE* out = stdout, Clock clock = system_clock)
        : run_(run),
          settings_(settings),
          text_(run, out, settings.verbose_listing, settings.verbose),
          json_(run, out),
          clock_(clock),
          archive_{settings.archive_name} {}

    // The whole command.
    void list_archive();

    void list_header() { text_.heading(); }
    void print_bar() { text_.bar(); }
    void list_one(const MemberHeader& header);
    void print_size(std::int64_t packed, std::int64_t original) {
        text_.sizes(packed, original, list_ratio(packed, original));
    }
    void print_stamp(std::int64_t t) { text_.stamp(list_stamp(t, threshold_for(t))); }
    void list_tailer();

    ListState list_state;

private:
    // The stamp threshold; the clock is read at the first stamp of the run, and only then.
    int threshold_for(std::int64_t t);

    RunContext& run_;
    const RunSettings& settings_;
    TextListing text_;
    JsonListing json_;
    Clock clock_;
    OldArchive archive_;
};

}  // namespace kiv

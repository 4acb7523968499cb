// The list commands (l and v): one line per selected member in fixed columns, and totals.
// Every piece writes to the run's stream, so that it can be checked alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/settings.h"
#include "format/header.h"
#include "services/archive.h"

namespace kiv {

struct ListState {
    int list_files = 0;
    std::int64_t packed_size_total = 0;  // 64-bit: members up to 4 GiB - 1 each
    std::int64_t original_size_total = 0;
    std::time_t now = 0;
    int threshold = 0;  // month index (years since 1900 x 12 + month) at or below which a stamp shows its year
    bool got_now = false;
};

// One listing: the settings it follows, where it writes, and the totals so far.
class ListRun {
public:
    // The current time for the six-month rule; tests pass a fixed clock.
    using Clock = std::time_t (*)();
    static std::time_t system_clock();

    explicit ListRun(const RunSettings& settings, std::FILE* out = stdout, Clock clock = system_clock)
        : settings_(settings), out_(out), clock_(clock), archive_{settings.archive_name} {}

    // The whole command.
    void list_archive();

    void list_header();
    void print_bar();
    void list_one(const MemberHeader& header);
    void print_size(std::int64_t packed, std::int64_t original);
    void print_stamp(std::int64_t t);
    void list_tailer();

    ListState list_state;

private:
    const RunSettings& settings_;
    std::FILE* out_;
    Clock clock_;
    OldArchive archive_;
    int escape_names_ = -1;  // whether out_ is a terminal; -1 until the first member line
};

}  // namespace kiv

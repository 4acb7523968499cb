// The list commands (l and v): one line per selected member in fixed columns, and totals.
// Every piece writes to a stream, standard output by default, so that it can be checked alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "format/header.h"

namespace kiv {

struct ListState {
    int list_files = 0;
    std::int64_t packed_size_total = 0;  // 64-bit: members up to 4 GiB - 1 each
    std::int64_t original_size_total = 0;
    std::time_t now = 0;
    int threshold = 0;  // month index (years since 1900 x 12 + month) at or below which a stamp shows its year
    bool got_now = false;
};

extern ListState list_state;

// The current time for the six-month rule; tests set a fixed clock.
extern std::time_t (*list_clock)();

// The whole command, writing the listing to out (cmd_list passes standard output).
void list_archive(std::FILE* out);

void list_header(std::FILE* out = stdout);
void print_bar(std::FILE* out = stdout);
void list_one(const MemberHeader& header, std::FILE* out = stdout);
void print_size(std::int64_t packed, std::int64_t original, std::FILE* out = stdout);
void print_stamp(std::int64_t t, std::FILE* out = stdout);
void list_tailer(std::FILE* out = stdout);

}  // namespace kiv

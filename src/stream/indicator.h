// The progress line of one member: name, operation word, a row of "." overwritten by "o".
// A command owns one and hands it to the member drivers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/run_context.h"

namespace kiv {

class Indicator {
public:
    // quiet: no line at all; quiet_mode 1: the name alone, without the bar.
    // Printed on out, whose failures are the run's.
    explicit Indicator(RunContext& run, std::FILE* out = stdout, bool quiet = false, int quiet_mode = 0)
        : run_(&run), out_(out), quiet_(quiet), quiet_mode_(quiet_mode) {}
    // Records the line's characters into `record` instead of printing them, as they would be
    // printed on a stream that is (or is not) a terminal: a member compressed on a worker
    // thread has its line printed later, in archive order, by the thread that writes the archive.
    Indicator(std::string* record, bool as_terminal, bool quiet, int quiet_mode)
        : out_(nullptr), record_(record), quiet_(quiet), quiet_mode_(quiet_mode), interactive_(as_terminal ? 1 : 0) {}

    void start_indicator(const char* name, std::int64_t size, const char* word, std::int64_t step);
    void put_indicator(std::int64_t count);
    void finish_indicator(const char* name, const char* word);
    void finish_indicator2(const char* name, const char* word, int percent);

    // Shows names and marks as on a terminal or not, whatever out is (a line recorded in memory
    // for a terminal later).
    void show_as_terminal(bool terminal) { interactive_ = terminal ? 1 : 0; }

    std::int64_t reading_size = 0;  // bytes of the member that have passed the CRC

private:
    void flush_mark();
    void put(const char* text);
    void put_char(char c);
    bool interactive();
    // The name as this stream shows it (control bytes escaped on a terminal).
    std::string shown(const char* name);

    RunContext* run_ = nullptr;  // none for a recorded line
    std::FILE* out_;
    std::string* record_ = nullptr;
    bool quiet_;
    int quiet_mode_;
    int interactive_ = -1;  // whether out_ is a terminal; -1 until first asked
    std::int64_t indicator_threshold_ = 0;  // bytes per mark; 0: no bar
    std::int64_t indicator_count_ = 0;
};

}  // namespace kiv

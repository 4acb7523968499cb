// Names as they are shown.  A name may hold any byte but "/" and the zero; on a terminal the
// control bytes (below 0x20, and 0x7F) would move the cursor, change colours or start lines of
// their own, so there they are shown in caret form ("^[" for ESC, "^J" for LF, "^?" for DEL).
// A file or a pipe gets the name as it is, byte for byte.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace kiv {

inline bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The name with its control bytes in caret form when `escape` is set, else as it is.
inline std::string shown_name(const char* name, bool escape) {
    std::string s;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (escape && is_control_byte(c)) {
            s += '^';
            s += static_cast<char>(c ^ 0x40);
        } else {
            s += *p;
        }
    }
    return s;
}

inline std::string shown_name(const char* name, std::size_t length, bool escape) {
    return shown_name(std::string(name, length).c_str(), escape);
}

// Whether the stream is a terminal.  Standard output and error are asked once per process (a
// fact of the process, the same for every run and thread in it); the caller keeps the answer for
// any other stream.  The system error code is left as it was (isatty sets it for a file, and
// later messages must not show that).
inline bool is_terminal_stream(std::FILE* fp) {
    static std::atomic<int> standard_answers[2] = {-1, -1};
    std::atomic<int>* cached = fp == stdout ? &standard_answers[0] : fp == stderr ? &standard_answers[1] : nullptr;
    if (cached) {
        const int known = cached->load(std::memory_order_relaxed);
        if (known >= 0) return known != 0;
    }
    const int saved = errno;
    const bool terminal = ::isatty(fileno(fp)) == 1;
    errno = saved;
    if (cached) cached->store(terminal ? 1 : 0, std::memory_order_relaxed);
    return terminal;
}

}  // namespace kiv

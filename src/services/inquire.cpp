#include "services/inquire.h"

#include <cstdio>
#include <cstring>

namespace kiv {

int inquire(const char* msg, const char* name, const char* selective) {
    char buffer[1024];
    // The progress lines held back for standard output come before the question.
    std::fflush(stdout);
    for (;;) {
        std::fprintf(stderr, "%s %s ", name, msg);
        std::fflush(stderr);
        if (!std::fgets(buffer, sizeof buffer, stdin)) {
            // End of input: the caller's default (the empty reply), never a stale answer.
            const char* p = std::strchr(selective, '\n');
            return p ? static_cast<int>(p - selective) : -1;
        }
        if (buffer[0] == '\0') continue;  // a line starting with NUL matches nothing
        const char* p = std::strchr(selective, buffer[0]);
        if (p) return static_cast<int>(p - selective);
    }
}

}  // namespace kiv

// Whole-name wildcard matching.
//
// "*" matches any run of characters (empty, and "/" included), "?" any one character, every
// other character itself.  Instead of trying each possible length of a "*" by recursion, which
// takes exponential time on patterns such as "*a*a*a*b", the matcher remembers only the last
// "*" seen and, on a mismatch, lets it take one character more.  This finds a match exactly when
// one exists (an earlier "*" never needs to grow once a later one has been reached), in at most
// pattern length times name length steps, and uses no stack.
#include "services/patmatch.h"

#include "base/ascii.h"

namespace kiv {
namespace {

char fold(char c, bool fold_case) { return fold_case ? ascii_upper(c) : c; }

}  // namespace

bool patmatch(const char* pattern, const char* name, bool fold_case) {
    const char* star = nullptr;       // just after the last "*" of the pattern
    const char* star_name = nullptr;  // where the name stood when that "*" was last tried
    while (*name) {
        if (*pattern == '*') {
            star = ++pattern;
            star_name = name;
        } else if (*pattern && (*pattern == '?' || fold(*pattern, fold_case) == fold(*name, fold_case))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star;
            name = ++star_name;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

}  // namespace kiv

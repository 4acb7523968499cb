#pragma once

namespace kiv {

// Whole-name wildcard match: "*" any run (also "/"), "?" any one character.
bool patmatch(const char* pattern, const char* name, bool fold_case);

}  // namespace kiv

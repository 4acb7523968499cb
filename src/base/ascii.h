// Letter case in the archive's own sense: ASCII letters only, whatever the host's locale says.
#pragma once

namespace kiv {

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace kiv

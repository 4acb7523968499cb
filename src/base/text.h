// Small text building without the printf family: the commands that every run takes would
// otherwise bring the C library's formatting code (and its pages) into memory for a file name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace kiv {

// Writes the parts one after another into out (cap bytes, NUL included) as snprintf with "%s"
// for each would: as much as fits, always ended by a NUL when cap > 0.  Returns the length of the
// whole text, so a result >= cap means it was cut.
inline std::size_t join_into(char* out, std::size_t cap, std::initializer_list<std::string_view> parts) {
    std::size_t length = 0;
    for (const std::string_view part : parts) {
        if (length < cap) std::memcpy(out + length, part.data(), std::min(part.size(), cap - 1 - length));
        length += part.size();
    }
    if (cap > 0) out[std::min(length, cap - 1)] = '\0';
    return length;
}

}  // namespace kiv

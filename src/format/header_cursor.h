// The cursor over a header buffer shared by the reader and the writer: little-endian fields
// read or stored at get_ptr, which then moves past them.  The callers check the bounds.
#pragma once

#include <cstdint>

namespace kiv::detail {

struct HeaderCursor {
    std::uint8_t* get_ptr;

    std::uint8_t get_byte() { return *get_ptr++; }
    std::uint16_t get_word() {
        const unsigned v = get_ptr[0] | (get_ptr[1] << 8);
        get_ptr += 2;
        return static_cast<std::uint16_t>(v);
    }
    std::uint32_t get_longword() {
        const std::uint32_t lo = get_word();
        return lo | (static_cast<std::uint32_t>(get_word()) << 16);
    }
    void put_byte(unsigned v) { *get_ptr++ = static_cast<std::uint8_t>(v); }
    void put_word(unsigned v) {
        put_byte(v & 0xFF);
        put_byte((v >> 8) & 0xFF);
    }
    void put_longword(std::uint32_t v) {
        put_word(v & 0xFFFF);
        put_word(v >> 16);
    }
};

}  // namespace kiv::detail

// Archives for the extract tests, built byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <sys/stat.h>

#include "support/bytes.h"

namespace kiv::test {

constexpr std::uint32_t STAMP = 1600000000;  // 2020-09-13 12:26:40 UTC

// A level-2 UNIX member: name in a 0x01 record, mode in a 0x50 record, stamp in seconds.
struct UnixMember {
    std::string name = {};
    std::string data = {};
    unsigned mode = 0x81A4;
    std::uint32_t stamp = STAMP;
    std::string tag = "-kv0-";
    bool bad_crc = false;
    std::uint32_t original = 0xFFFFFFFF;  // default: data.size()
};

inline std::string build(const UnixMember& u) {
    FixtureMember m;
    m.level = 2;
    m.os_id = 'U';
    m.tag = u.tag;
    m.name = u.name;
    m.data = u.data;
    m.stamp = u.stamp;
    m.original = u.original;
    m.crc = static_cast<std::uint16_t>(slow_crc16(u.data) ^ (u.bad_crc ? 0x1234 : 0));
    m.extended = ext_record(0x50, Bytes().u16(u.mode).data());
    return build_member(m);
}

// n bytes that do not compress, and n bytes of text that do.
inline std::string pseudo_bytes(std::size_t n, std::uint32_t seed) {
    std::string s;
    s.reserve(n);
    for (std::uint32_t x = seed; s.size() < n;) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(x >> 24);
    }
    return s;
}

inline std::string text_of(std::size_t n, int seed) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string((i * 7 + seed) % 1009) + " of member text\n";
    return s.substr(0, n);
}

inline std::string archive(std::initializer_list<std::string> members) {
    std::string a;
    for (const auto& m : members) a += m;
    return a + std::string(1, '\0');
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat status(const std::string& path) {
    struct stat st = {};
    ::lstat(path.c_str(), &st);
    return st;
}

}  // namespace kiv::test

// A small independent walker over archive bytes for the rebuild tests: it reads the member
// layout itself, so that a reader bug in kiv cannot hide a writer bug.
#pragma once

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/bytes.h"

namespace kiv::test {

struct WalkedMember {
    std::string name;  // the stored name field or 0x01 record, as stored
    std::string tag;
    std::uint32_t packed = 0;
    std::uint32_t original = 0;
    std::uint32_t stamp = 0;
    std::uint16_t crc = 0;
    int level = 0;
    std::size_t header_size = 0;
    std::string bytes;  // the whole member: header and data
};

inline unsigned walk_u8(const std::string& a, std::size_t at) { return static_cast<unsigned char>(a.at(at)); }
inline unsigned walk_u16(const std::string& a, std::size_t at) { return walk_u8(a, at) | walk_u8(a, at + 1) << 8; }
inline std::uint32_t walk_u32(const std::string& a, std::size_t at) {
    return walk_u16(a, at) | static_cast<std::uint32_t>(walk_u16(a, at + 2)) << 16;
}

// Walks the members from `start` to the end-of-archive byte; `end` receives the position just
// behind that byte.  Throws std::out_of_range on a truncated archive.
inline std::vector<WalkedMember> walk_archive(const std::string& a, std::size_t start = 0, std::size_t* end = nullptr) {
    std::vector<WalkedMember> out;
    std::size_t pos = start;
    while (walk_u8(a, pos) != 0) {
        WalkedMember m;
        const std::string h = a.substr(pos);
        m.tag = h.substr(2, 5);
        m.packed = walk_u32(h, 7);
        m.original = walk_u32(h, 11);
        m.stamp = walk_u32(h, 15);
        m.level = static_cast<int>(walk_u8(h, 20));
        if (m.level == 2) {
            m.header_size = walk_u16(h, 0);
            m.crc = static_cast<std::uint16_t>(walk_u16(h, 21));
            for (std::size_t r = 24; std::size_t size = walk_u16(h, r); r += size)
                if (walk_u8(h, r + 2) == 1) m.name = h.substr(r + 3, size - 3);
        } else {
            const std::size_t s = walk_u8(h, 0), n = walk_u8(h, 21);
            m.name = h.substr(22, n);
            m.crc = static_cast<std::uint16_t>(walk_u16(h, 22 + n));
            m.header_size = s + 2;
            if (m.level == 1) {
                std::size_t ext = 0;
                for (std::size_t size = walk_u16(h, s); size; size = walk_u16(h, s + 2 + ext - 2)) ext += size;
                m.header_size += ext;
                m.packed -= static_cast<std::uint32_t>(ext);
            }
        }
        m.bytes = a.substr(pos, m.header_size + m.packed);
        if (m.bytes.size() != m.header_size + m.packed) throw std::out_of_range("truncated member");
        pos += m.bytes.size();
        out.push_back(m);
    }
    if (end) *end = pos + 1;
    return out;
}

inline std::vector<std::string> walked_names(const std::string& archive) {
    std::vector<std::string> names;
    for (const auto& m : walk_archive(archive)) names.push_back(m.name);
    return names;
}

// One stored member with a correct CRC.  OS id 'U' keeps the name byte for byte; the generic
// form (0, or no OS id at level 0) lowers a name in capitals.
inline std::string fixture_member(const std::string& name, const std::string& data, int level = 1, int os_id = 'U') {
    FixtureMember m;
    m.name = name;
    m.data = data;
    m.level = level;
    m.os_id = os_id;
    m.crc = slow_crc16(data);
    return build_member(m);
}

inline bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Entries of a directory other than "." and ".."; -1 when it cannot be read.
inline int count_entries(const std::string& dir) {
    int n = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    ::closedir(d);
    return n;
}

}  // namespace kiv::test

// Archives for the extract tests, built byte by byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/bytes.h"
#include "support/process.h"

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

// The member u, whose stored bytes (u.data) decode to `data` (a compressed member's CRC and
// original size are those of what it decodes to); `records` follow the mode record.
inline std::string build_packed(const UnixMember& u, const std::string& data, const std::string& records = "") {
    FixtureMember m;
    m.level = 2;
    m.os_id = 'U';
    m.tag = u.tag;
    m.name = u.name;
    m.data = u.data;
    m.stamp = u.stamp;
    m.original = u.original != 0xFFFFFFFF ? u.original : static_cast<std::uint32_t>(data.size());
    m.crc = static_cast<std::uint16_t>(slow_crc16(data) ^ (u.bad_crc ? 0x1234 : 0));
    m.extended = ext_record(0x50, Bytes().u16(u.mode).data()) + records;
    return build_member(m);
}

inline std::string build(const UnixMember& u) { return build_packed(u, u.data); }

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

// The names in dir but "." and "..", sorted; false when dir cannot be read.
inline bool sorted_entries(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}

// Every entry below root: type and permission bits, owner, a file's time, size and bytes, a
// link's target, and a directory's time where `stamped` says the run gives it one (of the path
// below root, "/a/b").
inline std::string tree_snapshot(const std::string& root, const std::function<bool(const std::string&)>& stamped,
                                 const std::string& rel = "") {
    std::string s;
    std::vector<std::string> names;
    if (!sorted_entries(root + rel, names)) return "(none)";
    for (const auto& n : names) {
        const std::string path = rel + "/" + n;
        const struct stat st = status(root + path);
        s += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (S_ISDIR(st.st_mode)) {
            if (stamped(path)) s += " " + std::to_string(st.st_mtime);
            s += "\n" + tree_snapshot(root, stamped, path);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t got = ::readlink((root + path).c_str(), target, sizeof target);
            s += " -> " + std::string(target, static_cast<std::size_t>(std::max<ssize_t>(got, 0))) + "\n";
        } else {
            s += " " + std::to_string(st.st_mtime) + " " + std::to_string(st.st_size) + " " +
                 std::to_string(slow_crc16(read_file(root + path))) + "\n";
        }
    }
    return s;
}

// Over the members' paths in archive order, 'n' for one holding the member's bytes, 'o' its old
// ones, '-' none: whole members, then untouched paths.  Nothing after a failed member is
// written, nothing before it is lost, nothing else ('?', a damaged file) stands there.
inline bool whole_then_untouched(const std::string& s) {
    const std::size_t first_untouched = s.find_first_not_of('n');
    return s.find_first_not_of("no-") == std::string::npos &&
           (first_untouched == std::string::npos || s.find('n', first_untouched) == std::string::npos);
}

}  // namespace kiv::test

// The method table: a member's method number is the position of its tag in `methods`.
#pragma once

#include <array>
#include <cstring>

namespace kiv {

enum MethodNumber : int {
    KV0 = 0, KV1, KV2, KV3, KV4, KV5, KV6, LZS, LZ5, LZ4, KVD,
};

struct MethodRow {
    const char* tag;  // five characters
    int dicbit;       // 0: no dictionary (stored, directory)
    bool decodable;   // false: the decoder is not part of this build yet
};

inline constexpr std::array<MethodRow, 11> methods = {{
    {"-kv0-", 0, true},
    {"-kv1-", 12, false},
    {"-kv2-", 13, false},
    {"-kv3-", 13, false},
    {"-kv4-", 12, true},
    {"-kv5-", 13, true},
    {"-kv6-", 15, true},
    {"-lzs-", 11, false},
    {"-lz5-", 12, false},
    {"-lz4-", 0, true},
    {"-kvd-", 0, true},
}};

// The method number of a header's five-byte tag, or -1 when no row has it.
inline int find_method(const char tag[5]) {
    for (std::size_t i = 0; i < methods.size(); ++i)
        if (std::memcmp(methods[i].tag, tag, 5) == 0) return static_cast<int>(i);
    return -1;
}

}  // namespace kiv

/*
 * Makes repeatable test data and members whose size and check fields are worked out from the
 * finished bytes. build_member lays out a header with zeros where its size and checksum go, fills
 * them in once the rest is in place, and puts the packed data last. TestBits keeps single bits
 * until bytes() packs them, so values of different widths can follow one another unaligned.
 */
#include "support/bytes.h"

#include <random>

namespace kiv::test {

std::string text_of(std::size_t n, int seed) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string((i * seed) % 101) + " of a text, some words\n";
    s.resize(n);
    return s;
}

std::string random_of(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // The C++ standard fixes the mt19937 sequence, so a seed gives the same bytes with every
    // library.
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

unsigned byte_sum(const std::string& s, std::size_t from, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += static_cast<unsigned char>(s.at(i));
    return sum & 0xFF;
}

std::uint16_t slow_crc16(const std::string& s) {
    std::uint16_t crc = 0;
    for (unsigned char c : s) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

std::string ext_record(unsigned type, const std::string& data) {
    Bytes b;
    // The size word counts itself and the type byte: two bytes of data give 5.
    b.u16(static_cast<unsigned>(data.size() + 3)).u8(type).str(data);
    return b.data();
}

std::string build_member(const FixtureMember& m) {
    std::uint32_t original = m.original == 0xFFFFFFFF ? static_cast<std::uint32_t>(m.data.size()) : m.original;
    Bytes h;
    if (m.level == 2) {
        std::string ext = m.extended;
        if (!m.name.empty()) ext = ext_record(0x01, m.name) + ext;
        h.u16(0).str(m.tag).u32(static_cast<std::uint32_t>(m.data.size())).u32(original).u32(m.stamp)
            .u8(m.attribute).u8(2).u16(m.crc).u8(m.os_id < 0 ? 0 : m.os_id).str(ext).u16(0);
        std::string s = h.data();
        // The level 2 size covers the whole header, its own two bytes and the closing zero word
        // included.
        std::size_t t = s.size();
        s[0] = static_cast<char>(t & 0xFF);
        s[1] = static_cast<char>(t >> 8);
        return s + m.data;
    }
    std::uint32_t extsize = static_cast<std::uint32_t>(m.extended.size());
    // At level 1 the skip size also counts the records. A 5-byte record leaves 2 bytes in the base
    // header and 3 after it, and the closing zero word makes that 5 again.
    std::uint32_t skip = static_cast<std::uint32_t>(m.data.size()) + (m.level == 1 ? extsize : 0);
    h.u8(0).u8(0).str(m.tag).u32(skip).u32(original).u32(m.stamp).u8(m.attribute).u8(m.level)
        .u8(static_cast<unsigned>(m.name.size())).str(m.name);
    if (m.with_crc) h.u16(m.crc);
    if (m.os_id >= 0) h.u8(static_cast<unsigned>(m.os_id));
    if (m.level == 0) h.str(m.unix_ext);
    std::string s = h.data();
    std::string ext_after;
    if (m.level == 1) {
        // The first extended-header size word ends the base header; the records follow, and the
        // data follows the closing zero word (the last record's "next size" field).
        if (m.extended.empty()) {
            s += std::string(2, '\0');
        } else {
            s += m.extended.substr(0, 2);
            ext_after = m.extended.substr(2) + std::string(2, '\0');
        }
    }
    // S leaves out the size and checksum bytes and must fit in one byte, so long names do not.
    std::size_t S = s.size() - 2;
    s[0] = static_cast<char>(S);
    s[1] = static_cast<char>(byte_sum(s, 2, S));
    return s + ext_after + m.data;
}

TestBits& TestBits::put(std::uint32_t value, unsigned nbits) {
    // High bit first: put(5, 3) appends 1, 0, 1, which bytes() turns into 0xA0.
    for (unsigned i = nbits; i-- > 0;) bits_.push_back((value >> i) & 1);
    return *this;
}

std::string TestBits::bytes() const {
    std::string out((bits_.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits_.size(); ++i)
        if (bits_[i]) out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
}

}  // namespace kiv::test


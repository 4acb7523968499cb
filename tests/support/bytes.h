// Test fixtures built byte by byte and bit by bit, independent of kiv's own writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::test {

// Little-endian byte builder for headers and archives.
class Bytes {
public:
    Bytes& u8(unsigned v) { data_.push_back(static_cast<char>(v & 0xFF)); return *this; }
    Bytes& u16(unsigned v) { return u8(v).u8(v >> 8); }
    Bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Bytes& str(const std::string& s) { data_ += s; return *this; }
    Bytes& append(const Bytes& b) { data_ += b.data_; return *this; }
    // Overwrites one byte (for checksums and lengths computed after the fact).
    Bytes& set(std::size_t at, unsigned v) { data_.at(at) = static_cast<char>(v & 0xFF); return *this; }
    std::size_t size() const { return data_.size(); }
    const std::string& data() const { return data_; }

private:
    std::string data_;
};

// Files to add: numbered lines of text (which compress) and random bytes (which do not), both
// the same for the same arguments.
std::string text_of(std::size_t n, int seed);
std::string random_of(std::size_t n, unsigned seed);

// Low 8 bits of the byte sum of s[from, from + count).
unsigned byte_sum(const std::string& s, std::size_t from, std::size_t count);
// CRC-16 (reflected 0xA001, initial 0), computed bit by bit.
std::uint16_t slow_crc16(const std::string& s);

// One member of a fixture archive, as its fields go on disk.
struct FixtureMember {
    std::string tag = "-kv0-";
    std::string name;                  // stored name field (levels 0, 1) / 0x01 record (level 2)
    std::string data;                  // packed data as stored
    std::uint32_t original = 0xFFFFFFFF;  // default: data.size()
    std::uint32_t stamp = 0;           // packed time (levels 0, 1) or seconds (level 2)
    int level = 1;
    int os_id = 'U';                   // -1: no OS id (level 0 with S - N = 22)
    bool with_crc = true;
    std::uint16_t crc = 0;             // data CRC as written
    unsigned attribute = 0x20;
    std::string extended;              // raw extended-header records (each with its size word), levels 1/2
    std::string unix_ext;              // level 0 'U' extension bytes (12)
};

// Builds one member (header and data) with a correct checksum / header CRC.
std::string build_member(const FixtureMember& m);

// Extended-header record: size word, type, data.
std::string ext_record(unsigned type, const std::string& data);

// MSB-first bit writer for hand-built compressed streams.
class TestBits {
public:
    TestBits& put(std::uint32_t value, unsigned nbits);
    // Pads with zero bits to a byte boundary and returns the bytes.
    std::string bytes() const;
    std::size_t bit_count() const { return bits_.size(); }

private:
    std::vector<bool> bits_;
};

}  // namespace kiv::test

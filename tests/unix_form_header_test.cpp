// Headers in the UNIX form: the bytes of one member at each level against a hand-built
// expectation, and the written headers read back for files, directories and links.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/diagnostics.h"
#include "format/header.h"
#include "support/bytes.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::Bytes;

constexpr std::time_t MTIME = 1700000000;  // 2023-11-14 22:13:20 UTC
// Its packed local time in UTC: year 43 after 1980, November 14, 22:13, 20 seconds / 2.
constexpr std::uint32_t PACKED = (43u << 25) | (11u << 21) | (14u << 16) | (22u << 11) | (13u << 5) | 10u;

class UnixHeader : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

struct stat status(mode_t mode, off_t size = 0) {
    struct stat st {};
    st.st_mode = mode;
    st.st_size = size;
    st.st_mtime = MTIME;
    st.st_uid = 1000;
    st.st_gid = 100;
    return st;
}

std::string written(MemberHeader h) {
    std::FILE* fp = std::tmpfile();
    write_header(test_run(), HeaderForm::os_unix, fp, h);
    std::string out(static_cast<std::size_t>(std::ftell(fp)), '\0');
    std::rewind(fp);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), fp), out.size());
    std::fclose(fp);
    return out;
}

// Reads one header from bytes; `after` is where the stream then stands.
bool read_back(const std::string& bytes, MemberHeader& h, long& after) {
    std::FILE* fp = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::rewind(fp);
    const bool ok = get_header(test_run(), fp, h);
    after = std::ftell(fp);
    std::fclose(fp);
    return ok;
}

// The executable src/lib/Main.c after compression: 600 packed bytes of 1234, data CRC 0xBEEF.
MemberHeader compressed_member(int level, const char* path) {
    MemberHeader h;
    init_header(test_run(), HeaderForm::os_unix, path, status(S_IFREG | 0755, 1234), nullptr, h, KV5, level);
    h.packed_size = 600;
    h.data_crc = 0xBEEF;
    return h;
}

TEST_F(UnixHeader, LevelZeroBytes) {
    Bytes e;
    e.u8(34 + 10).u8(0).str("-kv5-").u32(600).u32(1234).u32(PACKED).u8(0x20).u8(0);
    e.u8(10).str("src/Main.c").u16(0xBEEF).u8('U');
    e.u8(0).u32(MTIME).u16(0x81ED).u16(1000).u16(100);  // minor version, time, mode, uid, gid
    e.set(1, test::byte_sum(e.data(), 2, 44));
    EXPECT_EQ(written(compressed_member(0, "src/Main.c")), e.data());
}

TEST_F(UnixHeader, LevelOneBytes) {
    Bytes e;
    // S = 25 + 6; the skip size counts the 30 bytes of records (11 + 5 + 7 + 7).
    e.u8(31).u8(0).str("-kv5-").u32(600 + 30).u32(1234).u32(PACKED).u8(0x20).u8(1);
    e.u8(6).str("Main.c").u16(0xBEEF).u8('U');
    e.u16(11).u8(0x02).str("src\xFFlib\xFF");
    e.u16(5).u8(0x50).u16(0x81ED);
    e.u16(7).u8(0x51).u16(100).u16(1000);  // group id first
    e.u16(7).u8(0x54).u32(MTIME);
    e.u16(0);
    e.set(1, test::byte_sum(e.data(), 2, 31));
    EXPECT_EQ(written(compressed_member(1, "src/lib/Main.c")), e.data());
}

TEST_F(UnixHeader, LevelTwoBytes) {
    Bytes e;
    e.u16(63).str("-kv5-").u32(600).u32(1234).u32(MTIME).u8(0x20).u8(2).u16(0xBEEF).u8('U');
    e.u16(5).u8(0x00).u16(0);  // header CRC, zero while it is computed
    e.u16(9).u8(0x01).str("Main.c");
    e.u16(11).u8(0x02).str("src\xFFlib\xFF");
    e.u16(5).u8(0x50).u16(0x81ED);
    e.u16(7).u8(0x51).u16(100).u16(1000);
    e.u16(0);
    ASSERT_EQ(e.size(), 63u);
    const std::uint16_t crc = test::slow_crc16(e.data());
    e.set(27, crc & 0xFF).set(28, crc >> 8);
    EXPECT_EQ(written(compressed_member(2, "src/lib/Main.c")), e.data());
}

// What each kind reads back as, at every level: name, type and mode, ids, time, sizes, and the
// stream left at the data.
TEST_F(UnixHeader, FilesDirectoriesAndLinksReadBack) {
    struct Case {
        const char* path;
        mode_t mode;
        const char* target;
        const char* name;  // as read back
        const char* tag;
    };
    const Case cases[] = {
        {"top.txt", S_IFREG | 0600, nullptr, "top.txt", "-kv1-"},
        {"Src/Grüße/Übel.C", S_IFREG | 04755, nullptr, "Src/Grüße/Übel.C", "-kv1-"},
        {"src/empty", S_IFDIR | 0750, nullptr, "src/empty/", "-kvd-"},
        {"top", S_IFDIR | 0755, nullptr, "top/", "-kvd-"},
        {"src/link", S_IFLNK | 0777, "../lib/x.c", "src/link|../lib/x.c", "-kvd-"},
    };
    for (int level = 0; level <= 2; ++level) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + " at level " + std::to_string(level));
            MemberHeader h;
            init_header(test_run(), HeaderForm::os_unix, c.path, status(c.mode, S_ISREG(c.mode) ? 77 : 9), c.target, h,
                        KV6, level);
            EXPECT_EQ(std::string(h.method_tag, 5), c.tag);
            const std::string bytes = written(h) + "DATA";
            MemberHeader r;
            long after = 0;
            ASSERT_TRUE(read_back(bytes, r, after));
            EXPECT_STREQ(r.member_name, c.name);
            EXPECT_EQ(r.os_id, 'U');
            EXPECT_EQ(r.level, level);
            EXPECT_EQ(r.unix_mode, static_cast<unsigned>(c.mode & 0xFFFF));
            EXPECT_EQ(r.unix_uid, 1000);
            EXPECT_EQ(r.unix_gid, 100);
            EXPECT_EQ(r.unix_stamp, MTIME);
            EXPECT_EQ(r.original_size, S_ISREG(c.mode) ? 77 : 0);  // a link's size is its target's length
            EXPECT_EQ(r.packed_size, 0);
            EXPECT_EQ(after, static_cast<long>(bytes.size() - 4));
            EXPECT_EQ(r.header_length + 2, bytes.size() - 4);
        }
    }
}

TEST_F(UnixHeader, LevelTwoNeverBeginsWithAZeroByte) {
    // T = 46 + B: a base name of 210 bytes would make T = 256, whose low byte reads as the end.
    MemberHeader h;
    const std::string name(210, 'n');
    init_header(test_run(), HeaderForm::os_unix, name.c_str(), status(S_IFREG | 0644), nullptr, h, KV6, 2);
    const std::string bytes = written(h);
    EXPECT_NE(bytes[0], '\0');
    MemberHeader r;
    long after = 0;
    ASSERT_TRUE(read_back(bytes, r, after));
    EXPECT_EQ(std::string(r.member_name), name);
    EXPECT_EQ(after, static_cast<long>(bytes.size()));
}

TEST_F(UnixHeader, WhatEachLevelCanHold) {
    const std::string dir200 = std::string(200, 'd') + "/";
    struct Case {
        int level;
        std::string name;
        UnixNameFit fit;
    };
    const Case cases[] = {
        {0, std::string(221, 'a'), UnixNameFit::fits},
        {0, std::string(222, 'a'), UnixNameFit::too_long},
        {0, "a\\b/c", UnixNameFit::fits},  // level 0 stores the path as it is
        {1, std::string(230, 'a'), UnixNameFit::fits},
        {1, std::string(231, 'a'), UnixNameFit::too_long},
        {1, dir200 + std::string(54, 'f'), UnixNameFit::fits},  // 255 bytes in all
        {1, dir200 + std::string(55, 'f'), UnixNameFit::too_long},
        {2, dir200 + std::string(54, 'f'), UnixNameFit::fits},
        {2, dir200 + std::string(55, 'f'), UnixNameFit::too_long},
        {1, "a\\b/c", UnixNameFit::unstorable},
        {2, "a\xFF" "b/c", UnixNameFit::unstorable},
        {2, "a/b\\c", UnixNameFit::fits},  // the base name is stored as it is
        {1, "a/lnk|x\\y/z", UnixNameFit::fits},  // a link's target is no directory part
    };
    for (const Case& c : cases)
        EXPECT_EQ(unix_name_fit(c.level, c.name.c_str()), c.fit) << c.level << " " << c.name.size();
}

// A name or size the level cannot hold ends the run before a byte is written; at level 1 the
// records count in the skip size, which must fit 32 bits with the packed size.
TEST_F(UnixHeader, WhatTheLevelCannotHoldEndsTheRunInsteadOfBeingCut) {
    struct Case {
        int level;
        std::string path;
        std::int64_t packed;
        const char* message;
    } cases[] = {
        {0, std::string(222, 'a'), 0, "name cannot be stored at this header level"},
        {1, "src/lib/Main.c", 0xFFFFFFFFLL - 29, "too large for a member header"},  // 30 bytes of records
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        MemberHeader h;
        init_header(test_run(), HeaderForm::os_unix, c.path.c_str(), status(S_IFREG | 0644), nullptr, h, KV6, c.level);
        h.packed_size = c.packed;
        std::FILE* fp = std::tmpfile();
        testing::internal::CaptureStderr();
        int status_seen = -1;
        try {
            write_header(test_run(), HeaderForm::os_unix, fp, h);
        } catch (const RunEnded& e) {
            status_seen = e.status;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status_seen, 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::ftell(fp), 0);
        std::fclose(fp);
    }
    // One byte less, and the level-1 header is written; level 2 keeps no records in a skip size.
    MemberHeader h = compressed_member(1, "src/lib/Main.c");
    h.packed_size = 0xFFFFFFFFLL - 30;
    EXPECT_EQ(written(h).size(), 33u + 30u);
    h = compressed_member(2, "src/lib/Main.c");
    h.packed_size = 0xFFFFFFFFLL;
    EXPECT_FALSE(written(h).empty());
}

}  // namespace
}  // namespace kiv

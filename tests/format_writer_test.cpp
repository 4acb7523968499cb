// Header construction and writing, checked byte by byte and by reading the result back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/diagnostics.h"
#include "base/settings.h"
#include "format/header.h"
#include "support/bytes.h"
#include "support/test_run.h"

namespace kiv {
namespace {

// Builds member headers from made-up file status, writes them to a temporary stream and checks the
// bytes, then often parses them again with get_header. The path is init_header, then any change
// the test makes to sizes, CRC or tag, then write_header, which takes the level from the header
// and also alters its name. Names and sizes that do not fit end the run, which fatal_text turns
// into a string to compare. The zone is set to UTC before each fixture test, because packed stamps
// hold local time.
void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// The uid and the gid differ so that a swap of the two would show. All other members are zero.
struct stat file_status(mode_t mode, off_t size, std::time_t mtime) {
    struct stat st {};
    st.st_mode = mode;
    st.st_size = size;
    st.st_mtime = mtime;
    st.st_uid = 1000;
    st.st_gid = 100;
    return st;
}

// The header is not const because writing changes it: the backslashes in member_name become
// slashes. A test that needs the name as init_header left it must look before calling this.
std::string written(MemberHeader& h) {
    std::FILE* fp = std::tmpfile();
    write_header(test_run(), HeaderForm::generic, fp, h);
    // The position after the write is the length of the header, so it has to be taken before the
    // rewind.
    std::string out(static_cast<std::size_t>(std::ftell(fp)), '\0');
    std::rewind(fp);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), fp), out.size());
    std::fclose(fp);
    return out;
}

// RunEnded is not caught here, so a header that the reader finds fatal fails the calling test.
// After a good read the position is that of the first byte behind the header.
bool read_back(const std::string& bytes, MemberHeader& h, long* position = nullptr) {
    std::FILE* fp = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::rewind(fp);
    const bool ok = get_header(test_run(), fp, h);
    if (position) *position = std::ftell(fp);
    std::fclose(fp);
    return ok;
}

// The cast keeps bytes above 0x7F from turning negative, and at() throws when the output is
// shorter than expected instead of reading past its end.
unsigned byte_at(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s.at(i)); }
// Words are stored low byte first, so the bytes CD AB read as 0xABCD.
unsigned word_at(const std::string& s, std::size_t i) { return byte_at(s, i) | (byte_at(s, i + 1) << 8); }

// Expects the run to end with status 1 and returns what was said on standard error.
template <class F>
std::string fatal_text(F&& f) {
    testing::internal::CaptureStderr();
    int status = -1;
    try {
        f();
    } catch (const RunEnded& e) {
        status = e.status;
    }
    // If f returns normally, status is still -1 and the test fails here. The capture is ended in
    // either case by the line below.
    EXPECT_EQ(status, 1);
    return testing::internal::GetCapturedStderr();
}

class HeaderWriter : public testing::Test {
protected:
    void SetUp() override { set_tz("UTC"); }
    // init_header with the method and level of `settings`.
    void init(const char* name, const struct stat& st, MemberHeader& h) const {
        init_header(test_run(), HeaderForm::generic, name, st, nullptr, h, settings.compress_method,
                    settings.header_level);
    }
    // Google Test creates a new fixture object for each test, so changes to the settings do not
    // carry over.
    RunSettings settings;
};

TEST_F(HeaderWriter, InitHeaderFromFileStatus) {
    // KV6 starts with the tag "-kv1-", the same as KV1. Directories get their own tag, size 0 in
    // spite of the 1234 in the status, and exactly one trailing backslash: one is added to
    // "sub/dir", none to "dir/", and an empty name stays empty.
    struct Case {
        MethodNumber method;
        mode_t mode;
        const char* name;
        const char* tag;
        const char* member_name;
        std::int64_t size;
        unsigned attribute;
    } cases[] = {
        {KV6, S_IFREG | 0644, "src/Readme.txt", "-kv1-", "SRC\\README.TXT", 1234, 0x20},
        {KV1, S_IFREG | 0644, "a", "-kv1-", "A", 1234, 0x20},
        {KV5, S_IFREG | 0600, "a", "-kv5-", "A", 1234, 0x20},
        {KV0, S_IFREG | 0600, "a", "-kv0-", "A", 1234, 0x20},
        {KV5, S_IFDIR | 0755, "sub/dir", "-kvd-", "SUB\\DIR\\", 0, 0x10},
        {KV5, S_IFDIR | 0755, "dir/", "-kvd-", "DIR\\", 0, 0x10},
        {KV5, S_IFDIR | 0755, "", "-kvd-", "", 0, 0x10},
    };
    for (const Case& c : cases) {
        settings.compress_method = c.method;
        settings.header_level = 2;
        MemberHeader h;
        h.data_crc = 77;  // everything is reset
        init(c.name, file_status(c.mode, 1234, 315532801), h);
        EXPECT_EQ(std::string(h.method_tag, 5), c.tag) << c.name;
        EXPECT_STREQ(h.member_name, c.member_name);
        EXPECT_EQ(h.original_size, c.size);
        EXPECT_EQ(h.attribute, c.attribute);
        EXPECT_EQ(h.packed_size, 0);
        EXPECT_EQ(h.data_crc, 0);
        EXPECT_EQ(h.level, 2);
        EXPECT_EQ(h.os_id, 'U');
        EXPECT_EQ(h.raw_stamp, 0x00210000u);  // odd second rounded down
        EXPECT_EQ(h.unix_stamp, 315532801);
        EXPECT_EQ(h.unix_mode, static_cast<std::uint16_t>(c.mode));
        EXPECT_EQ(h.unix_uid, 1000);
        EXPECT_EQ(h.unix_gid, 100);
    }
}

TEST_F(HeaderWriter, SizesOfFourGigabytesAreKeptWholeAndRefusedOnWrite) {
    MemberHeader h;
    // The low 32 bits of this size are zero, so a size cut to 32 bits would pass for an empty
    // file. Keeping it whole lets header_sizes_fit notice it; the largest size that fits is
    // 0xFFFFFFFF.
    init("big", file_status(S_IFREG | 0644, 0x100000000LL, 0), h);
    EXPECT_EQ(h.original_size, 0x100000000LL);
    EXPECT_FALSE(header_sizes_fit(h));
    const std::string err = fatal_text([&] { written(h); });
    EXPECT_EQ(err, "Kiv: Fatal error: BIG: too large for a member header\n");
    h.original_size = 0xFFFFFFFFLL;
    EXPECT_TRUE(header_sizes_fit(h));
}

// Lengths and layout of each level for src/Readme.txt, and the name read back.
TEST_F(HeaderWriter, EachLevelWritesTheStoredBaseName) {
    // Only the base name goes into the header, so the directory "src" adds nothing to the lengths:
    // 34, 37 and 44 bytes for the three levels.
    const std::size_t N = 10;  // README.TXT
    struct Case {
        int level;
        std::size_t length;
    } cases[] = {{0, 24 + N}, {1, 27 + N}, {2, 34 + N}};
    for (const Case& c : cases) {
        settings.header_level = c.level;
        MemberHeader h;
        init("src/Readme.txt", file_status(S_IFREG | 0644, 5000, 1700000001), h);
        h.packed_size = 3000;
        h.data_crc = 0xABCD;
        // The tag is five bytes with no terminator. It is replaced after init_header, which leaves
        // "-kv1-" or another starting tag there.
        std::memcpy(h.method_tag, "-kv6-", 5);
        const std::string out = written(h);
        EXPECT_STREQ(h.member_name, "SRC/README.TXT");
        ASSERT_EQ(out.size(), c.length) << c.level;
        EXPECT_EQ(out.substr(2, 5), "-kv6-");
        EXPECT_EQ(word_at(out, 7) | (word_at(out, 9) << 16), 3000u);
        EXPECT_EQ(word_at(out, 11) | (word_at(out, 13) << 16), 5000u);
        EXPECT_EQ(byte_at(out, 19), 0x20u);
        EXPECT_EQ(byte_at(out, 20), static_cast<unsigned>(c.level));
        if (c.level < 2) {
            const std::size_t S = c.length - 2;
            // S leaves out the size byte and the checksum byte. The checksum is the byte sum of
            // the S bytes from offset 2 on, and it must match for the reader not to warn.
            EXPECT_EQ(byte_at(out, 0), S);
            EXPECT_EQ(byte_at(out, 1), test::byte_sum(out, 2, S));
            EXPECT_EQ(word_at(out, 15) | (word_at(out, 17) << 16), h.raw_stamp);
            EXPECT_EQ(byte_at(out, 21), N);
            EXPECT_EQ(out.substr(22, N), "README.TXT");
            EXPECT_EQ(word_at(out, 22 + N), 0xABCDu);
            if (c.level == 1) {
                EXPECT_EQ(byte_at(out, 24 + N), 0u);  // OS id
                EXPECT_EQ(word_at(out, 25 + N), 0u);  // no extended headers
            }
        } else {
            EXPECT_EQ(word_at(out, 0), c.length);
            // Level 2 stores plain seconds, so the odd second survives, unlike in the packed stamp
            // of levels 0 and 1.
            EXPECT_EQ(word_at(out, 15) | (word_at(out, 17) << 16), 1700000001u);
            EXPECT_EQ(word_at(out, 21), 0xABCDu);
            EXPECT_EQ(byte_at(out, 23), 0u);
            // The first record takes 2 bytes of size, 1 of type and 2 of header CRC.
            EXPECT_EQ(word_at(out, 24), 5u);
            EXPECT_EQ(byte_at(out, 26), 0x00u);
            std::string zeroed = out;
            // The header CRC is computed with its own two bytes as zero, so they are cleared in a
            // copy before the sum is repeated.
            zeroed[27] = zeroed[28] = '\0';
            EXPECT_EQ(word_at(out, 27), test::slow_crc16(zeroed));
            EXPECT_EQ(out.substr(29, 3 + N), test::ext_record(0x01, "README.TXT"));
            EXPECT_EQ(word_at(out, 32 + N), 0u);
        }

        MemberHeader back;
        long position = 0;
        // The extra bytes stand in for member data. They make it visible if the reader goes on
        // past the end of the header.
        ASSERT_TRUE(read_back(out + "data", back, &position));
        EXPECT_EQ(position, static_cast<long>(out.size()));
        // The OS id 0 marks the name as generic, and the upper-case name comes back in lower case.
        // The directory was not stored, so it is gone.
        EXPECT_STREQ(back.member_name, "readme.txt");
        EXPECT_EQ(back.packed_size, 3000);
        EXPECT_EQ(back.original_size, 5000);
        EXPECT_EQ(back.data_crc, 0xABCD);
        EXPECT_EQ(back.has_crc, true);
        EXPECT_EQ(back.os_id, 0);
        EXPECT_EQ(back.header_length + 2, out.size());
        // Packed time counts in two-second steps, so levels 0 and 1 give 1700000000 while level 2
        // gives 1700000001.
        EXPECT_EQ(back.unix_stamp, 1700000000 + (c.level == 2 ? 1 : 0));
    }
}

TEST_F(HeaderWriter, LevelZeroKeepsTheAttribute) {
    settings.header_level = 0;
    MemberHeader h;
    init("d", file_status(S_IFDIR | 0755, 0, 0), h);
    const std::string out = written(h);
    EXPECT_EQ(byte_at(out, 19), 0x10u);
    settings.header_level = 1;
    // The level is stored in the header by init_header, so changing the setting alone would have
    // no effect. At level 1 the byte is 0x20 even for a directory.
    init("d", file_status(S_IFDIR | 0755, 0, 0), h);
    EXPECT_EQ(byte_at(written(h), 19), 0x20u);
}

// A 222-byte name would give T = 256, whose low byte 0 reads as the end of the archive.
TEST_F(HeaderWriter, LevelTwoLengthNeverHasAZeroLowByte) {
    settings.header_level = 2;
    for (std::size_t n : {221u, 222u, 223u}) {
        MemberHeader h;
        init(std::string(n, 'f').c_str(), file_status(S_IFREG | 0644, 0, 0), h);
        const std::string out = written(h);
        EXPECT_NE(byte_at(out, 0), 0u) << n;
        // The usual length is 34 + n. For 222 that would be 256, so three more bytes are written
        // and the low byte becomes 3; 255 and 257 on either side need nothing.
        EXPECT_EQ(out.size(), n == 222 ? 259u : 34 + n);
        MemberHeader back;
        ASSERT_TRUE(read_back(out, back)) << n;
        EXPECT_EQ(std::strlen(back.member_name), n);
        EXPECT_EQ(back.header_length + 2, out.size());
    }
}

TEST_F(HeaderWriter, NameLimitsOfEachLevel) {
    // At levels 0 and 1 S must fit in one byte: 22 + 233 = 255 and 25 + 230 = 255. Only the base
    // name counts there, so "dir/" costs nothing. Level 2 is bound by the 255-byte name, and a
    // directory needs one of those bytes for its trailing delimiter.
    struct Case {
        int level;
        std::string name;
        bool directory;
        bool fits;
    } cases[] = {
        {0, std::string(233, 'a'), false, true},   {0, std::string(234, 'a'), false, false},
        {1, std::string(230, 'a'), false, true},   {1, std::string(231, 'a'), false, false},
        {1, "dir/" + std::string(230, 'a'), false, true},
        {2, std::string(255, 'a'), false, true},   {2, std::string(256, 'a'), false, false},
        {2, std::string(254, 'a'), true, true},    {2, std::string(255, 'a'), true, false},
        {0, std::string(240, 'a'), true, true},  // a directory stores an empty base name
        {3, "a", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header_name_fits(c.level, c.name.c_str(), c.directory), c.fits) << c.level << " " << c.name.size();
        if (!c.fits || c.level > 2) continue;
        settings.header_level = c.level;
        MemberHeader h;
        init(c.name.c_str(), file_status(c.directory ? S_IFDIR | 0755 : S_IFREG | 0644, 0, 0), h);
        MemberHeader back;
        EXPECT_TRUE(read_back(written(h), back));
    }
    // Called anyway, the writer refuses rather than writing a corrupt header.
    settings.header_level = 1;
    MemberHeader h;
    // A name of 231 bytes is within the general limit of 255, so init_header accepts it and the
    // refusal comes from write_header. Its message shows the name already in upper case.
    init(std::string(231, 'a').c_str(), file_status(S_IFREG | 0644, 0, 0), h);
    EXPECT_EQ(fatal_text([&] { written(h); }),
              "Kiv: Fatal error: " + std::string(231, 'A') + ": name too long for this header level\n");
    // Here init_header itself refuses, and the message shows the name as it was passed in.
    EXPECT_EQ(fatal_text([&] { init(std::string(256, 'a').c_str(), file_status(S_IFREG, 0, 0), h); }),
              "Kiv: Fatal error: " + std::string(256, 'a') + ": name too long for a member header\n");
}

TEST_F(HeaderWriter, FailedWriteIsFatal) {
    std::FILE* fp = std::tmpfile();
    // The duplicate descriptor keeps the deleted temporary file open after fclose. Opening it
    // again with "r" gives a valid stream on which every write fails.
    const int fd = dup(fileno(fp));
    std::fclose(fp);
    fp = fdopen(fd, "r");  // a stream that cannot be written
    ASSERT_NE(fp, nullptr);
    MemberHeader h;
    init("a", file_status(S_IFREG | 0644, 0, 0), h);
    const std::string err = fatal_text([&] { write_header(test_run(), HeaderForm::generic, fp, h); });
    std::fclose(fp);
    // rfind with position 0 compares only the start of the message, leaving open what follows it.
    EXPECT_EQ(err.rfind("Kiv: Fatal error: Cannot write to temporary file", 0), 0u) << err;
}

TEST(StampPacking, SecondsToPackedLocalTime) {
    // The packed form covers 1980 to 2107, and times outside are clamped to the first or last
    // value it can hold. The last second field is 29, which means 58, because an odd second is
    // rounded down.
    struct Case {
        std::int64_t t;       // seconds, UTC
        std::uint32_t packed;  // as UTC local time
    } cases[] = {
        {315532800, 0x00210000u},                                                   // 1980-01-01
        {315532799, 0x00210000u},                                                   // 1979: first
        {-100000, 0x00210000u},
        {1721051131, (44u << 25) | (7u << 21) | (15u << 16) | (13u << 11) | (45u << 5) | 15u},
        {4354819199LL, (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u},  // 2107-12-31 23:59:59
        {4354819200LL, (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u},  // 2108: last
        {INT64_MAX, (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u},
    };
    for (const char* tz : {"UTC", "EST5"}) {
        set_tz(tz);
        const std::int64_t west = std::strcmp(tz, "UTC") == 0 ? 0 : 5 * 3600;
        for (const Case& c : cases) {
            // Adding the offset keeps the local clock time the same in both zones, so one packed
            // value serves both. INT64_MAX must stay as it is, since the addition would overflow.
            const std::int64_t t = c.t == INT64_MAX || c.t < 0 ? c.t : c.t + west;
            EXPECT_EQ(unix_to_generic_stamp(t), c.packed) << tz << " " << c.t;
        }
        // Within the range the two conversions are inverse, to the even second.
        for (std::int64_t t : {400000000LL, 1000000001LL, 2000000000LL})
            EXPECT_EQ(generic_to_unix_stamp(unix_to_generic_stamp(t)), t & ~1LL) << tz;
    }
    set_tz("UTC");
}

TEST(NameConversion, UnixToGeneric) {
    char name[] = "src/ReadMe.txt\xE4x";
    // The first 14 bytes are ASCII and the 15th is 0xE4, which is left as it is. The final 'x'
    // stays lower case because the length ends before it.
    unix_to_generic_filename(name, 15);  // the last byte is outside the length
    EXPECT_STREQ(name, "SRC\\README.TXT\xE4x");
}

}  // namespace
}  // namespace kiv

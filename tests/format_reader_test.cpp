// The member-header reader on archives built byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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

using test::build_member;
using test::Bytes;
using test::ext_record;
using test::FixtureMember;

// Feeds hand-built archive bytes to get_header and checks the parsed fields, the stream position,
// the text on standard error and the exit status. Tests of a single header go through read_one,
// which turns a thrown RunEnded into a status; the failing-stream test and the multi-member test
// call get_header themselves. The last two tests call the stamp and name conversions directly. The
// time zone is state of the whole process: tzset makes the C library take up the new TZ, the
// fixture sets UTC before each of its tests, and the stamp test puts UTC back when it is done.
void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// The rewind puts the read position at the first byte, and C requires such a repositioning between
// writing and reading one stream. The caller closes the stream, which also removes the temporary
// file.
std::FILE* stream_of(const std::string& bytes) {
    std::FILE* fp = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::rewind(fp);
    return fp;
}

// Three outcomes share ok == false: the silent end of the archive (empty err), an unknown layout
// (a warning in err) and a run that ended (status no longer -1). Tests therefore look at err and
// status as well as ok.
struct ReadResult {
    bool ok = false;
    MemberHeader h;
    long position = -1;  // stream position after the call
    std::string err;
    int status = -1;     // exit status when the run ended
};

// RunEnded is caught here so that the capture is finished and the stream closed on either path.
// Google Test allows one stderr capture at a time, so one left open would break the next call.
ReadResult read_one(const std::string& bytes) {
    ReadResult r;
    std::FILE* fp = stream_of(bytes);
    testing::internal::CaptureStderr();
    try {
        r.ok = get_header(test_run(), fp, r.h);
    } catch (const RunEnded& e) {
        r.status = e.status;
    }
    r.err = testing::internal::GetCapturedStderr();
    r.position = std::ftell(fp);
    std::fclose(fp);
    return r;
}

std::string u16s(unsigned v) { return Bytes().u16(v).data(); }
std::string u32s(std::uint32_t v) { return Bytes().u32(v).data(); }

class HeaderReader : public testing::Test {
protected:
    // With UTC as local time a packed stamp converts to the same seconds on any machine, so the
    // tests can compare with fixed numbers.
    void SetUp() override { set_tz("UTC"); }
};

TEST_F(HeaderReader, EmptyStreamAndZeroByteEndTheArchiveSilently) {
    // The third string needs its explicit length 5: built from the bare literal it would stop at
    // the leading zero and be empty, repeating the first case. It shows that bytes after the zero
    // are not looked at.
    for (const std::string& bytes : {std::string(), std::string(1, '\0'), std::string("\0junk", 5)}) {
        ReadResult r = read_one(bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, -1);
    }
}

// S - N decides which optional fields a level-0 header has.
TEST_F(HeaderReader, LevelZeroOptionalFieldsFollowSMinusN) {
    // An os_id of -1 leaves the OS byte out. S - N is 20, plus 2 for a CRC, plus 1 for an OS id,
    // plus the length of extra: CRC, 'M' and "z" give 20 + 2 + 1 + 1 = 24. The last three members
    // are the expected results, with os 0 where no OS id is stored.
    struct Case {
        bool with_crc;
        int os_id;
        std::string extra;
        bool ok;
        bool has_crc;
        int os;
    } cases[] = {
        {false, -1, "", true, false, 0},      // S - N = 20
        {true, -1, "", true, true, 0},        // 22
        {true, 'M', "z", true, true, 'M'},    // 24
        {true, 'M', "zzz", true, true, 'M'},  // 26: bytes after the OS id are ignored
        {false, 'M', "", false, false, 0},    // 21
        {true, 'M', "", false, false, 0},     // 23: an OS id alone is not a level-0 layout
        {true, -1, "z", false, false, 0},     // 23
    };
    for (const Case& c : cases) {
        FixtureMember m;
        m.level = 0;
        m.name = "A.TXT";
        m.data = "hello";
        m.crc = 0xBEEF;
        m.with_crc = c.with_crc;
        m.os_id = c.os_id;
        m.unix_ext = c.extra;
        const std::string member = build_member(m);
        ReadResult r = read_one(member);
        ASSERT_EQ(r.ok, c.ok) << member.size();
        if (!c.ok) {
            EXPECT_EQ(r.err, "Kiv: Warning: Unknown header (Pomek file ?) \n");
            continue;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.h.has_crc, c.has_crc);
        // Without a CRC field the value must be 0, not bytes picked up from whatever follows the
        // name.
        EXPECT_EQ(r.h.data_crc, c.has_crc ? 0xBEEF : 0);
        EXPECT_EQ(r.h.os_id, c.os);
        EXPECT_EQ(r.position, static_cast<long>(member.size() - 5));  // at the first data byte
        // header_length leaves out the first two bytes, the size and the checksum, so 2 is added
        // to reach the whole member.
        EXPECT_EQ(r.h.header_length + 2 + r.h.packed_size, static_cast<std::int64_t>(member.size()));
        EXPECT_STREQ(r.h.member_name, "a.txt");
        // 0x81B6 is octal 100666, a regular file that everyone may read and write. It is the
        // default when the header carries no mode.
        EXPECT_EQ(r.h.unix_mode, 0x81B6);
    }
}

TEST_F(HeaderReader, FixedFieldsAndStampOfLevelZero) {
    FixtureMember m;
    m.level = 0;
    m.tag = "-kv5-";
    m.name = "X";
    m.data = "abc";
    m.original = 0xFFFFFFF0u;      // sizes above 2 GiB keep their unsigned value
    m.stamp = 0x00210000u | 0x21;  // 1980-01-01 00:01:02
    m.attribute = 0x21;
    m.os_id = -1;
    ReadResult r = read_one(build_member(m));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::string(r.h.method_tag, 5), "-kv5-");
    EXPECT_EQ(r.h.packed_size, 3);
    EXPECT_EQ(r.h.original_size, 0xFFFFFFF0LL);
    EXPECT_EQ(r.h.raw_stamp, 0x00210021u);
    // The low bits 0x21 hold minute 1 (1 << 5) and a seconds field of 1, which counts in steps of
    // two: 60 + 2 = 62 seconds after the start of 1980.
    EXPECT_EQ(r.h.unix_stamp, 315532800 + 62);
    EXPECT_EQ(r.h.attribute, 0x21);
    EXPECT_EQ(r.h.level, 0);
    // The CRC is present and the OS id is not, so S is 22 plus the one-byte name.
    EXPECT_EQ(r.h.header_length, 22u + 1);
}

TEST_F(HeaderReader, WrongChecksumWarnsAndStillReturnsTheHeader) {
    for (int level : {0, 1}) {
        FixtureMember m;
        m.level = level;
        m.name = "F";
        // Level 0 must go without an OS id here: with a lone 'M' S - N would be 23, and the header
        // would be rejected as unknown instead of reaching the checksum warning.
        m.os_id = level == 0 ? -1 : 'M';
        std::string member = build_member(m);
        // Byte 1 holds the checksum. Adding 1 changes it whatever its value, even when 255 wraps
        // to 0.
        member[1] = static_cast<char>(member[1] + 1);
        ReadResult r = read_one(member);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.err, "Kiv: Warning: Checksum error (Pomek file?) \n");
        EXPECT_STREQ(r.h.member_name, "f");
    }
}

TEST_F(HeaderReader, TruncatedHeadersAreFatal) {
    FixtureMember l0;
    l0.level = 0;
    l0.name = "NAME.TXT";
    FixtureMember l2;
    l2.level = 2;
    l2.name = "NAME.TXT";
    for (const std::string& full : {build_member(l0), build_member(l2)}) {
        // The cuts leave only the first byte, end inside the fixed part, end close behind it, and
        // drop just the last byte. A cut of 0 is left out because an empty stream is a normal end,
        // not a damaged header.
        for (std::size_t cut : {std::size_t{1}, std::size_t{10}, std::size_t{21}, full.size() - 1}) {
            ReadResult r = read_one(full.substr(0, cut));
            EXPECT_EQ(r.status, 1) << cut;
            EXPECT_EQ(r.err, "Kiv: Fatal error: Invalid header (Pomek file ?)\n") << cut;
        }
    }
}

// A stream that gives its bytes and then fails (EIO) where a file would end.
struct FailingStream {
    std::string bytes;
    std::size_t at = 0;
    // Has the signature fopencookie expects of a read handler. The cookie is the FailingStream
    // itself, so the handler can be static and still keep its place between calls.
    static ssize_t read(void* cookie, char* buf, std::size_t size) {
        auto* self = static_cast<FailingStream*>(cookie);
        // Returning 0 here would mean end of file. Only -1 sets the stream's error flag, and errno
        // supplies the "Input/output error" text expected below.
        if (self->at == self->bytes.size()) {
            errno = EIO;
            return -1;
        }
        // A short count is a valid result, so the bytes before the failure are all delivered and
        // the error comes on the next call.
        const std::size_t n = std::min(size, self->bytes.size() - self->at);
        std::memcpy(buf, self->bytes.data() + self->at, n);
        self->at += n;
        return static_cast<ssize_t>(n);
    }
};

// A read that fails is told apart from the end of the archive and from a header cut short, at
// every read the reader makes: the first byte, the fixed part, the rest, a level-1 record.
TEST_F(HeaderReader, AFailedReadIsNoEndAndNoDamage) {
    FixtureMember l0;
    l0.level = 0;
    l0.name = "NAME.TXT";
    FixtureMember l1;
    l1.name = "name.txt";
    l1.extended = ext_record(0x02, "dir\xff");
    FixtureMember l2;
    l2.level = 2;
    l2.name = "name.txt";
    // test_run() hands out state shared between tests, so the old name is put back at the end.
    // Otherwise later messages could carry "arc.kvz".
    const char* const saved = test_run().reading_name;
    test_run().reading_name = "arc.kvz";
    for (const std::string& full : {build_member(l0), build_member(l1), build_member(l2)}) {
        // Cut 0 fails on the very first byte, where a plain end would be silent. For the level-1
        // member the last two cuts fall inside its 7-byte directory record, so the record read
        // fails too.
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{21}, full.size() - 3, full.size() - 1}) {
            FailingStream source{full.substr(0, cut)};
            // The stream keeps a pointer to source, which must outlive it; both belong to one pass
            // of the loop, and fclose comes first. The null handlers are for write, seek and
            // close, which this test does without.
            std::FILE* fp = fopencookie(&source, "r", {FailingStream::read, nullptr, nullptr, nullptr});
            ASSERT_NE(fp, nullptr);
            MemberHeader h;
            int status = -1;
            testing::internal::CaptureStderr();
            try {
                get_header(test_run(), fp, h);
            } catch (const RunEnded& e) {
                status = e.status;
            }
            const std::string err = testing::internal::GetCapturedStderr();
            std::fclose(fp);
            EXPECT_EQ(status, 1) << cut;
            // The text is the same for every cut: the file name and the system error, with no word
            // of an invalid header.
            EXPECT_EQ(err, "Kiv: Fatal error: arc.kvz: Input/output error\n") << cut;
        }
    }
    test_run().reading_name = saved;
}

TEST_F(HeaderReader, LengthsThatCannotHoldTheFixedFieldsAreUnknown) {
    // Level 0/1 with S below 20, and level 2 with T below 26.
    Bytes short_s;
    // The 18 filler bytes take up offsets 2 to 19, so the following 0 lands on offset 20, the
    // level byte. The bytes behind make sure that the length is at fault and not a stream that
    // ends early.
    short_s.u8(19).u8(0).str(std::string(18, 'x')).u8(0).str("more bytes behind");
    Bytes short_t;
    short_t.u16(25).str("-kv0-").u32(0).u32(0).u32(0).u8(0x20).u8(2).str("padding behind");
    // A level byte above 2 has no known layout.
    FixtureMember level3;
    level3.level = 3;
    level3.name = "N";
    Bytes unknown_level;
    unknown_level.str(build_member(level3));
    for (const Bytes& b : {short_s, short_t, unknown_level}) {
        ReadResult r = read_one(b.data());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, "Kiv: Warning: Unknown header (Pomek file ?) \n");
    }
}

TEST_F(HeaderReader, LevelZeroUnixExtension) {
    FixtureMember m;
    m.level = 0;
    m.name = "Mixed\\CASE";
    m.data = "d";
    m.stamp = 0x12345678;  // packed time, not used for 'U'
    // The extension is 11 bytes: minor version, stamp, mode, uid, gid. With the CRC and the OS id
    // that makes S = 20 + 2 + 1 + 11 = 34 plus the 10-byte name. Here uid comes before gid, while
    // the 0x51 record stores gid first.
    m.unix_ext = Bytes().u8(7).u32(1700000000).u16(0x41ED).u16(1000).u16(50).data();
    ReadResult r = read_one(build_member(m));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.header_length, 34u + 10);
    EXPECT_EQ(r.h.os_id, 'U');
    EXPECT_EQ(r.h.minor_version, 7);
    EXPECT_EQ(r.h.unix_stamp, 1700000000);
    EXPECT_EQ(r.h.unix_mode, 0x41ED);
    EXPECT_EQ(r.h.unix_uid, 1000);
    EXPECT_EQ(r.h.unix_gid, 50);
    EXPECT_STREQ(r.h.member_name, "Mixed\\CASE");  // no name conversion for UNIX

    // An extension cut short by S is not read: the defaults stand and there is no stamp.
    m.unix_ext = "abc";
    // Three bytes are fewer than the 11 needed, and none of them is used: minor_version stays 0
    // although the first byte is 'a'.
    r = read_one(build_member(m));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.unix_stamp, 0);
    EXPECT_EQ(r.h.unix_mode, 0x81B6);
    EXPECT_EQ(r.h.minor_version, 0);
}

TEST_F(HeaderReader, LevelOneWithoutExtendedHeaders) {
    FixtureMember m;
    m.name = "README";
    m.data = std::string(40, 'x');
    m.os_id = 0;
    const std::string member = build_member(m);
    ReadResult r = read_one(member);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.packed_size, 40);
    // At level 1 S is 25 plus the name length. There are no records to add, and the stored skip
    // size is the packed size as it stands.
    EXPECT_EQ(r.h.header_length, 25u + 6);
    EXPECT_EQ(r.position, static_cast<long>(member.size() - 40));
    EXPECT_STREQ(r.h.member_name, "readme");
}

TEST_F(HeaderReader, LevelOneUnixRecordsAndDirectory) {
    // The byte 0xFF separates path components in a directory record and is turned into '/' on
    // reading.
    const std::string dir = ext_record(0x02, "src\xFFlib\xFF");
    FixtureMember m;
    m.name = "x.c";
    m.data = "0123456789";
    // Each record is 3 bytes of size and type plus its content, so mode, ids and stamp take 5 + 7
    // + 7 = 19 bytes and the directory 3 + 8 = 11.
    m.extended = ext_record(0x50, u16s(0x81A4)) + ext_record(0x51, u16s(100) + u16s(200)) + dir +
                 ext_record(0x54, u32s(1234567890));
    const std::string member = build_member(m);
    ReadResult r = read_one(member);
    ASSERT_TRUE(r.ok);
    // The stored skip size counts records and data together: 10 + 19 + 11 = 40. The reader has to
    // subtract each record it passes to arrive at 10, or a seek to the next member would go too
    // far.
    EXPECT_EQ(r.h.packed_size, 10);  // skip size less 19 + the directory record
    EXPECT_EQ(r.h.header_length, 25u + 3 + 19 + dir.size());
    EXPECT_EQ(r.position, static_cast<long>(member.size() - 10));
    EXPECT_STREQ(r.h.member_name, "src/lib/x.c");
    EXPECT_EQ(r.h.unix_mode, 0x81A4);
    EXPECT_EQ(r.h.unix_gid, 100);
    EXPECT_EQ(r.h.unix_uid, 200);
    EXPECT_EQ(r.h.unix_stamp, 1234567890);
}

TEST_F(HeaderReader, LevelOneUnixWithoutStampRecordHasNoStamp) {
    FixtureMember m;
    m.name = "x";
    // This is a valid packed date, so the 0 expected below shows that the base field is ignored
    // for 'U' at level 1.
    m.stamp = 0x00210000;
    ReadResult r = read_one(build_member(m));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.unix_stamp, 0);
}

// Records that are not applied are passed over by their size; the ones after them still count.
TEST_F(HeaderReader, UnappliedRecordsArePassedOver) {
    for (int level : {1, 2}) {
        FixtureMember m;
        m.level = level;
        m.name = "n";
        m.data = "xy";
        // The order matters. The one-byte 0x50 record follows a good one and must not disturb its
        // mode, and the 0x01 record comes last, so the name is right only if every record before
        // it was passed over by its exact size.
        m.extended = ext_record(0x00, u16s(0x1234)) + ext_record(0x40, u16s(0x07)) +
                     ext_record(0x7E, std::string(9, '\x55')) + ext_record(0x50, u16s(0x8000)) +
                     ext_record(0x50, std::string(1, 'x')) +  // too short to hold a mode
                     ext_record(0x01, "renamed");
        const std::string member = build_member(m);
        ReadResult r = read_one(member);
        ASSERT_TRUE(r.ok) << level;
        EXPECT_EQ(r.h.attribute, 0x20);  // 0x40 is for MS-DOS and generic members only
        EXPECT_EQ(r.h.unix_mode, 0x8000);
        EXPECT_STREQ(r.h.member_name, "renamed");
        EXPECT_EQ(r.h.packed_size, 2);
        EXPECT_EQ(r.position, static_cast<long>(member.size() - 2));
    }
}

TEST_F(HeaderReader, AttributeRecordAppliesToMsdosMembers) {
    FixtureMember m;
    m.level = 2;
    m.os_id = 'M';
    m.name = "D";
    m.extended = ext_record(0x40, u16s(0x0110));
    ReadResult r = read_one(build_member(m));
    ASSERT_TRUE(r.ok);
    // Only the low byte of the 16-bit value is kept: 0x0110 becomes 0x10.
    EXPECT_EQ(r.h.attribute, 0x10);
}

TEST_F(HeaderReader, LevelTwoFieldsAndLongHeader) {
    std::string long_dir;
    // Ten components of 11 bytes and ten of 12 give 230 bytes. With the 8-byte file name that is
    // 238, still within the 255 a member name may have.
    for (int i = 0; i < 20; ++i) long_dir += "component" + std::to_string(i) + "\xFF";
    FixtureMember m;
    m.level = 2;
    m.name = "file.bin";
    m.data = "DATA";
    m.original = 0x90000000u;
    m.stamp = 0xFFFFFFFFu;  // the seconds field is signed
    m.crc = 0x1357;
    m.extended = ext_record(0x02, long_dir) + ext_record(0x51, u16s(100) + u16s(200)) +
                 ext_record(0x54, u32s(99));
    const std::string member = build_member(m);
    // Guards the purpose of the test: above 255 the header length needs both of its bytes, so a
    // reader that used only the first would fail.
    ASSERT_GT(member.size() - 4, 255u);
    ReadResult r = read_one(member);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.h.header_length, member.size() - 4 - 2);
    EXPECT_EQ(r.position, static_cast<long>(member.size() - 4));
    EXPECT_EQ(r.h.packed_size, 4);
    EXPECT_EQ(r.h.original_size, 0x90000000LL);
    EXPECT_EQ(r.h.raw_stamp, 0xFFFFFFFFu);
    EXPECT_EQ(r.h.unix_stamp, 99);  // the 0x54 record overrides the base field for 'U'
    EXPECT_EQ(r.h.data_crc, 0x1357);
    EXPECT_TRUE(r.h.has_crc);
    EXPECT_EQ(r.h.unix_gid, 100);
    EXPECT_EQ(r.h.unix_uid, 200);
    std::string expected_dir = long_dir;
    for (char& c : expected_dir)
        if (c == '\xFF') c = '/';
    EXPECT_EQ(std::string(r.h.member_name), expected_dir + "file.bin");
}

TEST_F(HeaderReader, LevelTwoStampIsSignedSeconds) {
    FixtureMember m;
    m.level = 2;
    m.os_id = 0;
    m.name = "a";
    m.stamp = 0xFFFFFFFFu;
    ReadResult r = read_one(build_member(m));
    ASSERT_TRUE(r.ok);
    // Read as unsigned the field would give 4294967295; as signed 32-bit seconds it is one second
    // before 1970.
    EXPECT_EQ(r.h.unix_stamp, -1);
}

// Name conversion and stamp rule by OS id (level 1, packed time; level 2, seconds).
TEST_F(HeaderReader, NameAndStampConversionByOsId) {
    // OS id 0 lowers a name only when it has no lower-case letter, so "DIR\\File.txt" keeps its
    // case, while 'M' lowers it regardless. 'H' and 'U' leave names alone, and 'm' swaps ':' and
    // '/'. The unlisted id 0x99 still converts, but its byte 0xC4 stays.
    struct Case {
        int os_id;
        const char* stored;
        const char* expected;
    } cases[] = {
        {0, "DIR\\FILE.TXT", "dir/file.txt"},   {0, "DIR\\File.txt", "DIR/File.txt"},
        {'2', "A\\B", "a/b"},                    {'3', "A\\B", "a/b"},
        {'9', "A\\B", "a/b"},                    {'C', "A\\B", "a/b"},
        {'F', "A\\B", "a/b"},                    {'H', "DIR\\FILE", "DIR\\FILE"},
        {'K', "A\\B", "a/b"},                    {'M', "DIR\\File.TXT", "dir/file.txt"},
        {'R', "A\\B", "a/b"},                    {'T', "A\\B", "a/b"},
        {'U', "Dir\\X", "Dir\\X"},               {'X', "A\\B", "a/b"},
        {'m', "a:b/c", "a/b:c"},                 {0x99, "A\\\xC4", "a/\xC4"},
    };
    const std::uint32_t packed = (20u << 25) | (3u << 21) | (1u << 16);  // 2000-03-01 00:00
    for (const Case& c : cases) {
        for (int level : {1, 2}) {
            FixtureMember m;
            m.level = level;
            m.os_id = c.os_id;
            m.name = c.stored;
            // Level 1 stores packed local time and level 2 stores seconds. Both values name the
            // same moment under UTC, so one expected stamp serves both levels.
            m.stamp = level == 1 ? packed : 951868800u;
            ReadResult r = read_one(build_member(m));
            ASSERT_TRUE(r.ok);
            EXPECT_STREQ(r.h.member_name, c.expected) << c.os_id << " level " << level;
            const std::int64_t expected_stamp = c.os_id == 'U' && level == 1 ? 0 : 951868800;
            EXPECT_EQ(r.h.unix_stamp, expected_stamp) << c.os_id << " level " << level;
        }
    }
}

TEST_F(HeaderReader, ExtendedHeaderProblemsAreFatal) {
    struct Case {
        const char* what;
        std::string member;
    };
    FixtureMember base;
    base.name = "n";
    // Each call works on a copy of base, so one case cannot leak into the next.
    auto with = [&](int level, const std::string& extended, const std::string& name = "n") {
        FixtureMember m = base;
        m.level = level;
        m.name = name;
        m.extended = extended;
        return build_member(m);
    };
    // A level-2 record claiming more bytes than T holds.
    std::string past_t = with(2, ext_record(0x7E, "abc"));
    // The first record fills offsets 24 to 27, so 28 is the low byte of the second record's size.
    // Its real size is 3 + 3 = 6, and 20 reaches past the end of the header.
    past_t[24 + 4] = 20;  // second record (after the 0x01 of "n") claims 20 bytes
    // A level-1 skip size smaller than the records it counts.
    std::string small_skip = with(1, ext_record(0x7E, std::string(10, 'x')));
    // Byte 7 is the low byte of the skip size. The record takes 13 bytes, so subtracting it from 5
    // would go below zero.
    small_skip[7] = 5;
    // The checksum covers the byte just changed and has to be renewed, or a checksum warning would
    // be added to the expected text.
    small_skip[1] = static_cast<char>(test::byte_sum(small_skip, 2, static_cast<unsigned char>(small_skip[0])));
    const std::string level1 = with(1, ext_record(0x7E, std::string(100, 'x')));
    Case cases[] = {
        {"level-2 record past T", past_t},
        {"record size below 3", with(2, Bytes().u16(2).u8(0x7E).data())},
        {"level-1 record larger than the buffer", with(1, ext_record(0x7E, std::string(4090, 'x')))},
        {"level-1 record cut short", level1.substr(0, level1.size() - 50)},
        {"name record over 255 bytes", with(2, ext_record(0x01, std::string(256, 'a')), "")},
        {"directory over 1023 bytes", with(1, ext_record(0x02, std::string(1024, 'd')))},
        {"directory and name over 255", with(1, ext_record(0x02, std::string(200, 'd') + "/"), std::string(55, 'n'))},
        {"skip size below the records", small_skip},
        {"level-2 header beyond the buffer", Bytes().u16(5000).str("-kv0-").u32(0).u32(0).u32(0).u8(0x20).u8(2)
                                                  .str(std::string(5000, 'x')).data()},
    };
    for (const Case& c : cases) {
        ReadResult r = read_one(c.member);
        EXPECT_EQ(r.status, 1) << c.what;
        // Problems in the extended headers end with "Kiv file ?", whereas a header cut short
        // before them ends with "Pomek file ?". The two texts must not be mixed up.
        EXPECT_EQ(r.err, "Kiv: Fatal error: Invalid header (Kiv file ?)\n") << c.what;
    }
    // The longest names that fit are read.
    ReadResult r = read_one(with(1, ext_record(0x02, std::string(199, 'd') + "/"), std::string(55, 'n')));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::strlen(r.h.member_name), 255u);
    r = read_one(with(2, ext_record(0x01, std::string(255, 'a')), ""));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::strlen(r.h.member_name), 255u);
}

TEST_F(HeaderReader, MembersFollowOneAnother) {
    FixtureMember a;
    a.level = 0;
    a.name = "A";
    a.data = "aaa";
    a.os_id = -1;
    FixtureMember b;
    b.level = 2;
    b.name = "B";
    b.data = "bb";
    FixtureMember c;
    c.name = "C";
    c.extended = ext_record(0x54, u32s(5));
    // The first member stores no OS id and is read as generic, so "A" comes back as "a"; the other
    // two keep their case. The final zero byte ends the loop.
    const std::string archive = build_member(a) + build_member(b) + build_member(c) + std::string(1, '\0');
    std::FILE* fp = stream_of(archive);
    std::string names;
    MemberHeader h;
    while (get_header(test_run(), fp, h)) {
        names += h.member_name;
        // This works only because get_header stops at the first data byte and packed_size excludes
        // the records. If the 7-byte record of the third member were still counted, the seek would
        // jump over the closing zero.
        ASSERT_EQ(std::fseek(fp, static_cast<long>(h.packed_size), SEEK_CUR), 0);
    }
    std::fclose(fp);
    EXPECT_EQ(names, "aBC");
}

TEST(StampConversion, PackedTimeToSeconds) {
    // The packed fields are years since 1980, month, day, hour, minute and half seconds. The last
    // row is 2024-07-15 13:45:30: the field 15 stands for 30 seconds.
    struct Case {
        std::uint32_t packed;
        std::int64_t utc;  // seconds when the packed time is UTC
    } cases[] = {
        {(0u << 25) | (1u << 21) | (1u << 16), 315532800},                  // 1980-01-01
        {(20u << 25) | (2u << 21) | (29u << 16), 951782400},                // 2000-02-29
        {(20u << 25) | (3u << 21) | (1u << 16), 951868800},                 // 2000-03-01: 2000 is leap
        {(120u << 25) | (3u << 21) | (1u << 16), 4107542400},               // 2100-03-01: 2100 is not
        {(44u << 25) | (7u << 21) | (15u << 16) | (13u << 11) | (45u << 5) | 15u, 1721051130},
    };
    for (const char* tz : {"UTC", "EST5"}) {
        set_tz(tz);
        // In a POSIX TZ string a positive number lies west of Greenwich, so EST5 local time needs
        // 5 hours added to give UTC. The string names no summer time, so the July row shifts by
        // the same amount.
        const std::int64_t west = std::strcmp(tz, "UTC") == 0 ? 0 : 5 * 3600;
        EXPECT_EQ(gettz(), west);
        // A packed 0 means no time at all, so the result is 0 in both zones and the zone offset is
        // not added.
        EXPECT_EQ(generic_to_unix_stamp(0), 0);
        for (const Case& c : cases) EXPECT_EQ(generic_to_unix_stamp(c.packed), c.utc + west) << c.packed;
    }
    set_tz("UTC");
}

TEST(NameConversion, DelimitersAndCase) {
    // The literal is split because "\xFFd" would be read as a single hex escape. All three
    // delimiters, '\\', '/' and 0xFF, have to become '/'.
    char path[] = "a\\b/c\xFF" "d";
    char* last = convdelim(path, '/');
    EXPECT_STREQ(path, "a/b/c/d");
    EXPECT_STREQ(last, "d");
    char plain[] = "plain";
    EXPECT_EQ(convdelim(plain, '/'), plain);
    char trailing[] = "dir/";
    // The result points just behind the last delimiter, which here is the terminating zero.
    // Without a delimiter, as above, it is the start of the string.
    EXPECT_STREQ(convdelim(trailing, '\xFF'), "");

    // Only the first length bytes are converted; bytes above 0x7F are never changed.
    char dos[] = "AB\\\xC1Z";
    msdos_to_unix_filename(dos, 4);
    EXPECT_STREQ(dos, "ab/\xC1Z");
    char generic[] = "ABC\\\xE0";
    generic_to_unix_filename(generic, 5);
    EXPECT_STREQ(generic, "abc/\xE0");
    // Both characters change in one pass. Replacing ':' first and '/' afterwards would turn the
    // new slash back into a colon.
    char mac[] = "a:b/c";
    macos_to_unix_filename(mac, 5);
    EXPECT_STREQ(mac, "a/b:c");
}

}  // namespace
}  // namespace kiv

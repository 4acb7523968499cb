// The facts of a listing's row, derived from headers read from bytes built by hand: names and
// links, the first column's form, ratios and the six-month stamp rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "commands/list_row.h"
#include "format/header.h"
#include "support/bytes.h"
#include "support/test_run.h"

namespace kiv {
namespace {

using test::build_member;
using test::Bytes;
using test::ext_record;
using test::FixtureMember;

constexpr std::time_t MARCH_15_2024 = 1710504000;  // 2024-03-15 12:00:00 UTC
constexpr std::uint32_t OCT_1_2023 = 1696118400;   // 2023-10-01 00:00:00 UTC
constexpr std::uint32_t SEP_30_2023 = 1696118340;  // 2023-09-30 23:59:00 UTC

class ListRows : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    const int threshold = stamp_threshold(MARCH_15_2024);
};

MemberHeader read_member(const FixtureMember& m) {
    const std::string bytes = build_member(m);
    std::FILE* fp = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), fp);
    std::rewind(fp);
    MemberHeader h;
    EXPECT_TRUE(get_header(test_run(), fp, h));
    std::fclose(fp);
    return h;
}

// A level-2 UNIX member stamped OCT_1_2023, 5 bytes packed from 10.
FixtureMember unix_member(const std::string& name, unsigned mode) {
    FixtureMember m;
    m.tag = "-kv5-";
    m.name = name;
    m.data = "PPPPP";
    m.original = 10;
    m.stamp = OCT_1_2023;
    m.level = 2;
    m.crc = 0xBEEF;
    m.extended = ext_record(0x50, Bytes().u16(mode).data()) + ext_record(0x51, Bytes().u16(100).u16(1000).data());
    return m;
}

TEST_F(ListRows, NamesKindsAndFirstColumns) {
    FixtureMember generic;  // level 1 from MS-DOS days: name in capitals, packed local time
    generic.tag = "-kv1-";
    generic.name = "README.TXT";
    generic.data = "12345";
    generic.original = 10;
    generic.os_id = 0;
    generic.stamp = (43u << 25) | (10u << 21) | (1u << 16);  // 2023-10-01 00:00
    generic.crc = 0x1234;
    FixtureMember os9 = unix_member("attrs", 0x8055);
    os9.os_id = 'K';
    FixtureMember msdos = generic;
    msdos.os_id = 'M';
    msdos.name = "DIR\\FILE.C";

    struct Case {
        const char* what;
        FixtureMember member;
        const char* name;
        const char* target;
        bool has_target;
        ListKind kind;
        ListForm form;
        const char* column;  // the mode string, the attributes or the system name, by form
    } cases[] = {
        {"generic", generic, "readme.txt", "", false, ListKind::file, ListForm::system_name, "[generic]"},
        {"MS-DOS", msdos, "dir/file.c", "", false, ListKind::file, ListForm::system_name, "[MS-DOS]"},
        {"UNIX file", unix_member("a.c", 0x81A4), "a.c", "", false, ListKind::file, ListForm::unix_mode,
         "-rw-r--r--"},
        {"directory", unix_member("sub/", 0x41ED), "sub/", "", false, ListKind::directory, ListForm::unix_mode,
         "drwxr-xr-x"},
        {"link", unix_member("ln|../to/t", 0xA1FF), "ln", "../to/t", true, ListKind::link, ListForm::unix_mode,
         "lrwxrwxrwx"},
        {"link without target", unix_member("ln", 0xA1FF), "ln", "", false, ListKind::link, ListForm::unix_mode,
         "lrwxrwxrwx"},
        // The mode records are for 'U' alone: the attributes come from the default mode 0x81B6.
        {"OS-9 attributes", os9, "attrs", "", false, ListKind::file, ListForm::attributes, "d-ew-ew-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MemberHeader h = read_member(c.member);
        const ListRow row = list_row(h, threshold);
        EXPECT_EQ(row.stored_name, h.member_name);
        EXPECT_EQ(row.name, c.name);
        EXPECT_EQ(row.target, c.target);
        EXPECT_EQ(row.has_target, c.has_target);
        EXPECT_EQ(row.kind, c.kind);
        EXPECT_EQ(row.form, c.form);
        const std::string column = row.form == ListForm::unix_mode    ? row.mode_string
                                   : row.form == ListForm::attributes ? row.attribute_string
                                                                      : std::string(row.system_name);
        EXPECT_EQ(column, c.column);
        // The fields every row carries, whatever its form.
        EXPECT_EQ(row.os_id, c.member.os_id);
        EXPECT_EQ(row.level, c.member.level);
        EXPECT_EQ(row.method, c.member.tag);
        EXPECT_EQ(row.packed, 5);
        EXPECT_EQ(row.original, 10);
        ASSERT_TRUE(row.ratio.has_value());
        EXPECT_DOUBLE_EQ(*row.ratio, 50.0);
        EXPECT_EQ(row.crc, std::optional<std::uint16_t>(c.member.crc));
        EXPECT_EQ(row.mtime, OCT_1_2023);
        EXPECT_EQ(row.stamp.shape, ListStamp::Shape::time_of_day);
        if (c.form == ListForm::unix_mode) {
            EXPECT_EQ(row.mode, h.unix_mode);
            EXPECT_EQ(row.uid, 1000u);
            EXPECT_EQ(row.gid, 100u);
        }
    }
}

TEST_F(ListRows, SizesRatiosAndCrc) {
    struct Case {
        std::string data;
        std::uint32_t original;
        bool with_crc;
        std::optional<double> ratio;
    } cases[] = {
        {"", 100, true, 0.0},           // nothing packed
        {"abc", 0, true, std::nullopt},  // nothing to pack: no ratio
        {"", 0, false, std::nullopt},
        {std::string(11, 'g'), 10, true, 110.0},  // grew
        {std::string(1, 'x'), 3, true, 100.0 / 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.data.size()) + " of " + std::to_string(c.original));
        FixtureMember m = unix_member("f", 0x81A4);
        m.data = c.data;
        m.original = c.original;
        if (!c.with_crc) {  // only a level-0 header without an OS id may go without
            m.level = 0;
            m.os_id = -1;
            m.with_crc = false;
            m.extended.clear();
        }
        const ListRow row = list_row(read_member(m), threshold);
        EXPECT_EQ(row.packed, static_cast<std::int64_t>(c.data.size()));
        EXPECT_EQ(row.original, c.original);
        EXPECT_EQ(row.ratio, c.ratio);
        EXPECT_EQ(row.crc.has_value(), c.with_crc);
    }
    // Sizes beyond 2 GiB keep their value, in the ratio too.
    EXPECT_DOUBLE_EQ(*list_ratio(0xFFFFFFFFLL, 0x80000000LL), 100.0 * 4294967295.0 / 2147483648.0);
}

TEST_F(ListRows, StampRule) {
    using Shape = ListStamp::Shape;
    struct Case {
        std::int64_t t;
        Shape shape;
        int year, month, day, hour, minute;
    } cases[] = {
        {0, Shape::none, 0, 0, 0, 0, 0},
        {OCT_1_2023, Shape::time_of_day, 2023, 9, 1, 0, 0},  // five months back: still the time
        {SEP_30_2023, Shape::year, 2023, 8, 30, 23, 59},      // six calendar months back
        {MARCH_15_2024 + 3600, Shape::time_of_day, 2024, 2, 15, 13, 0},
        {2000000000, Shape::time_of_day, 2033, 4, 18, 3, 33},  // the future shows its time
        {-86400, Shape::year, 1969, 11, 31, 0, 0},             // before 1970
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const ListStamp s = list_stamp(c.t, threshold);
        EXPECT_EQ(s.shape, c.shape);
        if (c.shape == Shape::none) continue;
        EXPECT_EQ(s.year, c.year);
        EXPECT_EQ(s.month, c.month);
        EXPECT_EQ(s.day, c.day);
        EXPECT_EQ(s.hour, c.hour);
        EXPECT_EQ(s.minute, c.minute);
    }
    // The rule follows the local calendar: in UTC+10 the last minute of September is October.
    setenv("TZ", "AEST-10", 1);
    tzset();
    EXPECT_EQ(list_stamp(SEP_30_2023, stamp_threshold(MARCH_15_2024)).shape, Shape::time_of_day);
}

}  // namespace
}  // namespace kiv

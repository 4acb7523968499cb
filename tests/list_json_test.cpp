// The JSON listing: its string escapes, and end to end on archives built byte by byte, its objects
// read back by a real JSON parser (support/json_lines.py) and held against the text of v.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "commands/json_listing.h"
#include "support/bytes.h"
#include "support/process.h"

namespace kiv {
namespace {

using test::build_member;
using test::Bytes;
using test::ext_record;
using test::FixtureMember;
using test::RunResult;
using Args = std::vector<std::string>;

TEST(JsonChars, EscapesAndReplacements) {
    struct Case {
        std::string bytes;
        std::string json;
        bool valid;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain/name.txt", "plain/name.txt", true},
        {"a\"b\\c/", "a\\\"b\\\\c/", true},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t", true},
        {"\x01\x1B[0m\x1F\x7F", "\\u0001\\u001b[0m\\u001f\\u007f", true},
        // C1 controls are escaped; U+00A0 and everything above passes as it is.
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u0080\\u009f\xC2\xA0", true},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
        // The edges of each length: U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000.
        {"\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80",
         "\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80", true},
        {fffd, fffd, true},  // a real replacement character is no damage
        {"caf\xE9", "caf" + fffd, false},
        {"\x80x", fffd + "x", false},               // a lone continuation byte
        {"\xC0\xAF", fffd + fffd, false},           // overlong "/"
        {"\xE0\x80\xAF", fffd + fffd + fffd, false},  // overlong, three bytes
        {"\xED\xA0\x80", fffd + fffd + fffd, false},  // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, false},  // past U+10FFFF
        {"\xF5\xFE\xFF", fffd + fffd + fffd, false},
        {"\xE2\x82", fffd + fffd, false},  // cut at the end
        {"\xE2\x82" "a", fffd + fffd + "a", false},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(append_json_chars(out, c.bytes), c.valid) << c.json;
        EXPECT_EQ(out, c.json);
    }
}

// A JSON value as the reader tells it.
struct Value {
    char type = '?';  // 'n' null, 'i' integer, 's' string
    std::int64_t number = 0;
    std::string text;  // the string's UTF-8 bytes
    bool operator==(const Value&) const = default;
};
using Object = std::map<std::string, Value>;

Value null_value() { return {'n', 0, ""}; }
Value integer(std::int64_t n) { return {'i', n, ""}; }
Value string(const std::string& s) { return {'s', 0, s}; }

std::string unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string shown(const Value& v) {
    if (v.type == 'n') return "null";
    if (v.type == 'i') return std::to_string(v.number);
    return "\"" + v.text + "\"";
}

// The objects of JSON Lines, read by the real parser; a failure to parse fails the test.
std::vector<Object> parse_json_lines(const test::TempDir& dir, const std::string& text) {
    test::write_file(dir / "lines.json", text);
    const RunResult r = test::run_shell("'" KIV_PYTHON "' '" KIV_SOURCE_DIR "/tests/support/json_lines.py' <lines.json >parsed",
                                        dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Object> objects(1);
    std::istringstream in(test::read_file(dir / "parsed"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            objects.emplace_back();
            continue;
        }
        std::istringstream fields(line);
        std::string key, type, value;
        std::getline(fields, key, '\t');
        std::getline(fields, type, '\t');
        std::getline(fields, value);
        Value& v = objects.back()[key];
        v.type = type[0];
        if (v.type == 'i') v.number = std::stoll(value);
        if (v.type == 's') v.text = unhex(value);
    }
    objects.pop_back();
    return objects;
}

// A name's bytes as a script gets them back: from the hex beside it, or the string itself.
std::string raw_text(const Object& o, const std::string& key) {
    const auto bytes = o.find(key + "_bytes");
    return bytes != o.end() ? unhex(bytes->second.text) : o.at(key).text;
}

std::string iso_utc(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::uint32_t dos_stamp(int year, int month, int day, int hour, int minute, int second) {
    return (static_cast<std::uint32_t>(year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) |
           (minute << 5) | (second / 2);
}

class JsonListing : public testing::Test {
protected:
    RunResult run(const Args& args, const std::string& input = "") {
        test::RunOptions options = test::in_dir(dir.path(), input.empty());
        options.input = input;
        return test::run_kiv(args, options);
    }
    test::TempDir dir;
};

// One member of the matrix: every method tag, at every level, in both forms, each with values of
// its own, and the object the listing must give for it.
struct MatrixMember {
    FixtureMember fixture;
    Object expected;
    std::string first_column;  // what v shows before the sizes
};

MatrixMember matrix_member(const std::string& tag, int level, bool unix_form, int i) {
    MatrixMember m;
    FixtureMember& f = m.fixture;
    f.tag = tag;
    f.level = level;
    f.name = (unix_form ? "u" : "g") + std::to_string(level) + tag.substr(1, 3) + ".dat";
    f.data = std::string(static_cast<std::size_t>(3 + i), 'p');
    f.original = static_cast<std::uint32_t>(100 + 7 * i);
    f.crc = static_cast<std::uint16_t>(0x1000 + 0x111 * i);
    // Seconds from 1995 on, and a DOS stamp of other fields: a reader that took the wrong one
    // shows another date.
    const std::int64_t seconds = 800000000 + 3000007LL * i;
    const int year = 1990 + i % 20, month = 1 + i % 12, day = 1 + i % 28, hour = i % 24, minute = (7 * i) % 60,
              second = 2 * (i % 30);
    std::string mtime;
    if (unix_form) {
        const unsigned modes[] = {0x81A4, 0x81ED, 0x89ED};
        const char* strings[] = {"-rw-r--r--", "-rwxr-xr-x", "-rwsr-xr-x"};
        const unsigned mode = modes[i % 3];
        const unsigned uid = 1000 + i, gid = 100 + i;
        f.os_id = 'U';
        f.stamp = level == 2 ? static_cast<std::uint32_t>(seconds) : dos_stamp(year, month, day, hour, minute, second);
        if (level == 0)
            f.unix_ext = Bytes().u8(0).u32(static_cast<std::uint32_t>(seconds)).u16(mode).u16(uid).u16(gid).data();
        else
            f.extended = ext_record(0x50, Bytes().u16(mode).data()) + ext_record(0x51, Bytes().u16(gid).u16(uid).data()) +
                         (level == 1 ? ext_record(0x54, Bytes().u32(static_cast<std::uint32_t>(seconds)).data()) : "");
        mtime = iso_utc(seconds);
        m.expected = {{"form", string("unix")}, {"os", string("U")}, {"mode", integer(mode)},
                      {"uid", integer(uid)}, {"gid", integer(gid)}};
        char column[32];
        std::snprintf(column, sizeof column, "%s %5u/%-5u ", strings[i % 3], uid, gid);
        m.first_column = column;
    } else {
        const char os_ids[] = {'M', '2', 'm'};
        f.os_id = os_ids[level];
        if (level == 0) f.unix_ext = "z";  // S - N = 24: the CRC and the OS id
        if (level == 2) {
            f.stamp = static_cast<std::uint32_t>(seconds);
            mtime = iso_utc(seconds);
        } else {
            f.stamp = dos_stamp(year, month, day, hour, minute, second);
            char text[32];
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
            mtime = text;
        }
        m.expected = {{"form", string("generic")}, {"os", string(std::string(1, os_ids[level]))},
                      {"mode", null_value()}, {"uid", null_value()}, {"gid", null_value()}};
        const char* systems[] = {"[MS-DOS]", "[OS/2]", "[Mac OS]"};
        m.first_column = systems[level] + std::string(23 - std::string(systems[level]).size(), ' ');
    }
    m.expected.insert({{"name", string(f.name)},
                       {"level", integer(level)},
                       {"method", string(tag)},
                       {"packed", integer(3 + i)},
                       {"original", integer(100 + 7 * i)},
                       {"crc", integer(0x1000 + 0x111 * i)},
                       {"mtime", string(mtime)},
                       {"kind", string("file")},
                       {"target", null_value()}});
    return m;
}

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

TEST_F(JsonListing, EveryMethodLevelAndFormAgreesWithTheVerboseListing) {
    const char* const tags[] = {"-kv0-", "-kv1-", "-kv2-", "-kv3-", "-kv4-", "-kv5-",
                                "-kv6-", "-kv7-", "-lzs-", "-lz5-", "-lz4-", "-kvd-"};
    std::vector<MatrixMember> members;
    std::string archive;
    for (const char* tag : tags)
        for (int level = 0; level <= 2; ++level)
            for (const bool unix_form : {false, true}) {
                members.push_back(matrix_member(tag, level, unix_form, static_cast<int>(members.size())));
                archive += build_member(members.back().fixture);
            }
    test::write_file(dir / "arc.kvz", archive + std::string(1, '\0'));

    const RunResult json = run({"--format=json", "v", "arc.kvz"});
    ASSERT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    // l gives the same objects as v.
    EXPECT_EQ(run({"--format=json", "l", "arc.kvz"}).out, json.out);
    const std::vector<Object> objects = parse_json_lines(dir, json.out);
    ASSERT_EQ(objects.size(), members.size());

    // The member lines of v alone (no heading or totals under q).
    const RunResult text = run({"vq", "arc.kvz"});
    ASSERT_EQ(text.status, 0);
    std::vector<std::string> lines;
    std::istringstream in(text.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), members.size());

    for (std::size_t k = 0; k < members.size(); ++k) {
        const Object& o = objects[k];
        const MatrixMember& m = members[k];
        SCOPED_TRACE(m.fixture.name);
        for (const auto& [key, value] : m.expected) {
            ASSERT_TRUE(o.count(key)) << key;
            EXPECT_EQ(o.at(key), value) << key << ": " << shown(o.at(key)) << " for " << shown(value);
        }
        EXPECT_EQ(o.size(), m.expected.size());

        // v's columns: first column, packed, size, ratio, method, CRC, stamp (local time, here
        // UTC, in the year form for stamps this old), name.
        const std::string& line = lines[k];
        ASSERT_GE(line.size(), 23u + 47u) << line;
        EXPECT_EQ(line.substr(0, 23), m.first_column);
        const std::string rest = line.substr(23);
        EXPECT_EQ(std::stoll(rest.substr(0, 7)), o.at("packed").number) << line;
        EXPECT_EQ(std::stoll(rest.substr(8, 7)), o.at("original").number) << line;
        EXPECT_EQ(rest.substr(23, 5), o.at("method").text) << line;
        EXPECT_EQ(std::stoll(rest.substr(29, 4), nullptr, 16), o.at("crc").number) << line;
        const std::string& mtime = o.at("mtime").text;
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%s %2d  %s", MONTHS[std::stoi(mtime.substr(5, 2)) - 1],
                      std::stoi(mtime.substr(8, 2)), mtime.substr(0, 4).c_str());
        EXPECT_EQ(rest.substr(34, 12), stamp) << line;
        EXPECT_EQ(rest.substr(47), o.at("name").text) << line;
    }

    // The time is UTC in any zone: stamps held in seconds read the same nine hours east.
    test::RunOptions east = test::in_dir(dir.path(), true);
    east.env = {"TZ=JST-9"};
    const std::vector<Object> east_objects = parse_json_lines(dir, test::run_kiv({"--format=json", "v", "arc.kvz"}, east).out);
    ASSERT_EQ(east_objects.size(), objects.size());
    for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k].fixture.os_id == 'U' || members[k].fixture.level == 2) {
            EXPECT_EQ(east_objects[k].at("mtime"), objects[k].at("mtime")) << members[k].fixture.name;
        }
}

// Members whose fields the header leaves out, and members that are no plain file.
TEST_F(JsonListing, AbsentFieldsDirectoriesAndLinks) {
    FixtureMember bare;  // level 0, S - N = 20: no CRC and no OS id
    bare.level = 0;
    bare.name = "BARE";
    bare.with_crc = false;
    bare.os_id = -1;
    bare.data = "abc";
    bare.stamp = dos_stamp(2001, 2, 3, 4, 5, 6);
    FixtureMember crc_only = bare;  // S - N = 22: a CRC, no OS id
    crc_only.name = "DOC\\CRC.TXT";
    crc_only.with_crc = true;
    crc_only.crc = 0xBEEF;
    FixtureMember no_ids;  // a UNIX member with a mode only: no ids, no stamp
    no_ids.name = "no-ids";
    no_ids.extended = ext_record(0x50, Bytes().u16(0x8180).data());
    FixtureMember directory;
    directory.level = 2;
    directory.name = "dir/";
    directory.tag = "-kvd-";
    directory.stamp = 1000000000;
    directory.extended = ext_record(0x50, Bytes().u16(0x41ED).data()) + ext_record(0x51, Bytes().u16(0).u16(0).data());
    FixtureMember link = directory;
    link.name = "ln|../t \"x\"";
    link.extended = ext_record(0x50, Bytes().u16(0xA1FF).data());
    FixtureMember lone_link = link;  // a link without its "|": no stored target
    lone_link.name = "lone";
    FixtureMember os9;
    os9.level = 2;
    os9.os_id = 'K';
    os9.name = "os9";
    os9.stamp = 1000000000;
    os9.extended = ext_record(0x50, Bytes().u16(0x41ED).data());  // a mode under another OS id is not read

    std::string archive;
    for (const FixtureMember* m : {&bare, &crc_only, &no_ids, &directory, &link, &lone_link, &os9}) archive += build_member(*m);
    test::write_file(dir / "arc.kvz", archive + std::string(1, '\0'));
    const RunResult r = run({"--format=json", "v", "arc.kvz"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              R"({"name":"bare","form":"generic","os":null,"level":0,"method":"-kv0-","packed":3,"original":3,"crc":null,"mtime":"2001-02-03T04:05:06Z","mode":null,"uid":null,"gid":null,"kind":"file","target":null}
{"name":"doc/crc.txt","form":"generic","os":null,"level":0,"method":"-kv0-","packed":3,"original":3,"crc":48879,"mtime":"2001-02-03T04:05:06Z","mode":null,"uid":null,"gid":null,"kind":"file","target":null}
{"name":"no-ids","form":"unix","os":"U","level":1,"method":"-kv0-","packed":0,"original":0,"crc":0,"mtime":null,"mode":33152,"uid":null,"gid":null,"kind":"file","target":null}
{"name":"dir/","form":"unix","os":"U","level":2,"method":"-kvd-","packed":0,"original":0,"crc":0,"mtime":"2001-09-09T01:46:40Z","mode":16877,"uid":0,"gid":0,"kind":"directory","target":null}
{"name":"ln","form":"unix","os":"U","level":2,"method":"-kvd-","packed":0,"original":0,"crc":0,"mtime":"2001-09-09T01:46:40Z","mode":41471,"uid":null,"gid":null,"kind":"symlink","target":"../t \"x\""}
{"name":"lone","form":"unix","os":"U","level":2,"method":"-kvd-","packed":0,"original":0,"crc":0,"mtime":"2001-09-09T01:46:40Z","mode":41471,"uid":null,"gid":null,"kind":"symlink","target":null}
{"name":"os9","form":"generic","os":"K","level":2,"method":"-kv0-","packed":0,"original":0,"crc":0,"mtime":"2001-09-09T01:46:40Z","mode":null,"uid":null,"gid":null,"kind":"file","target":null}
)");
    EXPECT_EQ(parse_json_lines(dir, r.out).size(), 7u);
}

// Names hold any byte but "/" and the zero: every line stays valid JSON, and a script gets each
// name's bytes back exactly.
TEST_F(JsonListing, AnyNameBytesComeBackExactly) {
    struct Case {
        std::string name;  // as stored ("name|target" for a link)
        bool valid_utf8;
    };
    const Case cases[] = {
        {"quote\"back\\slash", true},
        {"ctl\x01\x1F\x7F\t\n\r\b\f", true},
        {"esc\x1B[31mred", true},
        {"valid-na\xC3\xAFve-\xE2\x82\xAC-\xF0\x9F\x98\x80-\xEF\xBF\xBD", true},
        {"c1-\xC2\x85", true},
        {"latin1-caf\xE9", false},
        {"overlong-\xC0\xAF", false},
        {"surrogate-\xED\xA0\x80", false},
        {"cut-\xE2\x82", false},
        {"link\xFF|target\xFE\"", false},
    };
    std::vector<std::string> names;
    for (const Case& c : cases) names.push_back(c.name);
    // And names of bytes drawn from around every boundary of the encoding, seeded.
    const unsigned char pool[] = {0x01, 0x1F, '"', '\\', 'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                  0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    unsigned seed = 19;
    const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int k = 0; k < 300; ++k) {
        std::string name;
        for (unsigned length = 1 + next() % 12; name.size() < length;) name += static_cast<char>(pool[next() % std::size(pool)]);
        names.push_back(name);
    }

    std::string archive;
    for (const std::string& name : names) {
        FixtureMember m;
        m.level = 2;
        m.name = name;
        m.stamp = 1000000000;
        m.extended = ext_record(0x50, Bytes().u16(name.find('|') != std::string::npos ? 0xA1FF : 0x81A4).data());
        archive += build_member(m);
    }
    test::write_file(dir / "arc.kvz", archive + std::string(1, '\0'));
    const RunResult r = run({"--format=json", "l", "arc.kvz"});
    EXPECT_EQ(r.status, 0);
    const std::vector<Object> objects = parse_json_lines(dir, r.out);
    ASSERT_EQ(objects.size(), names.size());
    for (std::size_t k = 0; k < objects.size(); ++k) {
        const Object& o = objects[k];
        const bool link = o.at("kind").text == "symlink";
        const std::string raw = raw_text(o, "name") + (link ? "|" + raw_text(o, "target") : "");
        EXPECT_EQ(raw, names[k]);
        if (k < std::size(cases)) {
            EXPECT_EQ(o.count("name_bytes") == 0 && o.count("target_bytes") == 0, cases[k].valid_utf8) << names[k];
        }
    }
}

TEST_F(JsonListing, StatusAndMessagesAreTheListings) {
    FixtureMember a;
    a.name = "a.txt";
    a.data = "aaaa";
    FixtureMember b = a;
    b.name = "sub/b.txt";
    const std::string archive = build_member(a) + build_member(b) + std::string(1, '\0');
    test::write_file(dir / "arc.kvz", archive);
    test::write_file(dir / "cut.kvz", archive.substr(0, archive.size() - 3));
    test::write_file(dir / "text.kvz", "no archive here\n");
    std::string bad_sum = archive;
    bad_sum[1] = static_cast<char>(bad_sum[1] ^ 1);
    test::write_file(dir / "sum.kvz", bad_sum);

    struct Case {
        Args args;
        std::string input;  // the archive on standard input
        std::size_t objects;
    };
    const Case cases[] = {
        {{"arc.kvz"}, "", 2},
        {{"arc.kvz", "sub"}, "", 1},
        {{"arc.kvz", "*.txt", "nothere"}, "", 2},
        {{"-"}, archive, 2},
        {{"none.kvz"}, "", 0},
        {{"cut.kvz"}, "", 2},
        {{"text.kvz"}, "", 0},
        {{"sum.kvz"}, "", 2},
    };
    for (const Case& c : cases) {
        for (const char* command : {"l", "v"}) {
            Args text_args = {std::string(command) + "q"}, json_args = {"--format=json", command};
            text_args.insert(text_args.end(), c.args.begin(), c.args.end());
            json_args.insert(json_args.end(), c.args.begin(), c.args.end());
            const RunResult text = run(text_args, c.input);
            const RunResult json = run(json_args, c.input);
            SCOPED_TRACE(text_args[1] + " " + command);
            EXPECT_EQ(json.status, text.status);
            EXPECT_EQ(json.err, text.err);
            // One object a member line, and nothing else.
            EXPECT_EQ(parse_json_lines(dir, json.out).size(), c.objects);
            EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), static_cast<long>(c.objects)) << text.out;
            // q changes nothing in the objects.
            json_args[1] += "q";
            EXPECT_EQ(run(json_args, c.input).out, json.out);
        }
    }
}

TEST_F(JsonListing, TheFormatWordBeforeTheCommand) {
    FixtureMember a;
    a.name = "a";
    test::write_file(dir / "arc.kvz", build_member(a) + std::string(1, '\0'));
    const RunResult text = run({"l", "arc.kvz"});
    EXPECT_EQ(run({"--format=text", "l", "arc.kvz"}).out, text.out);
    EXPECT_EQ(run({"--format=json", "--format=text", "l", "arc.kvz"}).out, text.out);
    EXPECT_EQ(run({"--format=json", "arc.kvz"}).out.substr(0, 10), "{\"name\":\"a");
    const RunResult wrong = run({"--format=yaml", "l", "arc.kvz"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find("usage: kiv"), std::string::npos);
}

}  // namespace
}  // namespace kiv

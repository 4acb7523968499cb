// The C API of kiv.h: reading fixtures built byte by byte, writing archives that must equal the
// command line's byte for byte, and every failure giving its code and message, never a crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kiv.h"
#include "support/bytes.h"
#include "support/process.h"

using namespace kiv::test;

namespace {

// Fixture for the C API tests. Archives written by the library are compared byte for byte with
// those of kiv runs, so both sides must turn times into local time alike. Setting TZ is followed
// by tzset, since setenv alone does not make the C library take up the new zone. Nothing restores
// TZ afterwards, so tests that run later in the same process see UTC too.
class Api : public ::testing::Test {
protected:
    // The command line runs with TZ=UTC; local packed times must agree.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// Every member of a reader: its entry and its bytes (read in pieces of `piece` bytes).
struct Read {
    // The texts are copied into strings of their own, so a test can look at them after the reader
    // has moved on or been closed. The tests take name, target and method from here and not
    // through the pointers inside entry.
    std::string name, target, method;
    kiv_entry entry;
    std::string bytes;
};

// Walks the reader to its end. A null from kiv_reader_next means either the end or a failure, so
// callers check kiv_reader_status or the result of kiv_reader_close afterwards. The small default
// piece makes one member take several reads: 13 bytes come as 7 and 6, then 0 ends the loop.
std::vector<Read> read_all(kiv_reader* r, std::size_t piece = 7) {
    std::vector<Read> got;
    while (const kiv_entry* e = kiv_reader_next(r)) {
        Read one{e->name, e->target ? e->target : "", e->method, *e, ""};
        std::vector<char> buf(piece);
        long long n;
        while ((n = kiv_reader_read(r, buf.data(), buf.size())) > 0) one.bytes.append(buf.data(), static_cast<std::size_t>(n));
        // The loop stops at 0 (end of the member) and at -1 (failure) alike; only this check tells
        // them apart. It is not fatal, so the members read so far are still returned.
        EXPECT_EQ(n, 0) << kiv_last_error();
        got.push_back(one);
    }
    return got;
}

// A member with its true CRC, without the end mark: callers join members and append one zero byte
// themselves. The stamp depends on the level: at level 2 it is in seconds and reads back as the
// same mtime, while the other levels need another form.
std::string stored_member(const std::string& name, const std::string& data, int level = 1) {
    FixtureMember m;
    m.name = name;
    m.data = data;
    m.crc = slow_crc16(data);
    m.level = level;
    m.stamp = level == 2 ? 1700000000u : 0x5A215C20u;
    return build_member(m);
}

// Names in a directory without the two dot entries. A directory that cannot be opened gives an
// empty list, the same as an empty one. The order is whatever readdir gives, so compare whole
// lists only where at most one name is expected.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

TEST_F(Api, ReadsFixtureMembersFromMemoryAndFromAFile) {
    // A UNIX-form member of level 1 with its mode, ids and time records.
    FixtureMember u;
    u.name = "b.txt";
    u.data = "unix member";
    u.crc = slow_crc16(u.data);
    // The ids record holds the group before the user: 20 is the gid and 10 the uid, as checked
    // below. The mode carries the file type bits as well, 0100000 for a regular file plus 0640.
    u.extended = ext_record(0x50, Bytes().u16(0100640).data()) + ext_record(0x51, Bytes().u16(20).u16(10).data()) +
                 ext_record(0x54, Bytes().u32(1234567890).data());
    const std::string archive = stored_member("A.TXT", "hello, world\n") + build_member(u) +
                                stored_member("empty", "", 2) + std::string(1, '\0');
    TempDir dir;
    write_file(dir / "f.kvz", archive);
    // Both readers are opened before the first is read, so two are alive at once and must not
    // disturb each other. The one in memory is given the bytes of archive, which outlives it.
    for (kiv_reader* r : {kiv_reader_open_memory(archive.data(), archive.size()), kiv_reader_open((dir / "f.kvz").c_str())}) {
        ASSERT_NE(r, nullptr) << kiv_last_error();
        const std::vector<Read> got = read_all(r);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].name, "A.TXT");
        EXPECT_EQ(got[0].bytes, "hello, world\n");
        EXPECT_EQ(got[0].method, "-kv0-");
        EXPECT_EQ(got[0].entry.crc, slow_crc16("hello, world\n"));
        EXPECT_EQ(got[0].entry.original, 13u);
        EXPECT_EQ(got[0].entry.level, 1);
        EXPECT_EQ(got[0].entry.kind, KIV_FILE);
        EXPECT_EQ(got[1].name, "b.txt");
        EXPECT_EQ(got[1].bytes, "unix member");
        EXPECT_TRUE(got[1].entry.has_mode);
        EXPECT_EQ(got[1].entry.mode, 0100640u);
        EXPECT_TRUE(got[1].entry.has_ids);
        EXPECT_EQ(got[1].entry.uid, 10u);
        EXPECT_EQ(got[1].entry.gid, 20u);
        // The time comes from the member's 0x54 record, which takes precedence over the stamp in
        // its header.
        EXPECT_EQ(got[1].entry.mtime, 1234567890);
        EXPECT_EQ(got[1].entry.os, 'U');
        EXPECT_EQ(got[2].entry.level, 2);
        EXPECT_EQ(got[2].entry.mtime, 1700000000);
        EXPECT_EQ(got[2].bytes, "");
        EXPECT_EQ(kiv_reader_next(r), nullptr);  // stays at the end
        EXPECT_EQ(kiv_reader_status(r), KIV_OK);
        EXPECT_EQ(kiv_reader_close(r), KIV_OK);
    }
}

TEST_F(Api, SkipsMembersNotReadAndReadsEmptyArchives) {
    const std::string archive = stored_member("ONE", "first") + stored_member("TWO", "second") + std::string(1, '\0');
    kiv_reader* r = kiv_reader_open_memory(archive.data(), archive.size());
    ASSERT_NE(kiv_reader_next(r), nullptr);
    char c;
    ASSERT_EQ(kiv_reader_read(r, &c, 1), 1);  // part of the first member only
    // One byte of "first" has been taken, so this call has to pass over the other four to find the
    // next header.
    const kiv_entry* e = kiv_reader_next(r);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "TWO");
    char buf[16];
    // The buffer is larger than the member: the count returned is the 6 bytes of "second", and
    // nothing past the member is given.
    EXPECT_EQ(kiv_reader_read(r, buf, sizeof buf), 6);
    EXPECT_EQ(kiv_reader_close(r), KIV_OK);

    // Both no bytes at all and a lone end mark count as an archive without members, not as a
    // damaged one.
    for (const std::string& empty : {std::string(), std::string(1, '\0')}) {
        kiv_reader* none = kiv_reader_open_memory(empty.data(), empty.size());
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(kiv_reader_next(none), nullptr);
        EXPECT_EQ(kiv_reader_close(none), KIV_OK);
    }
}

// The command-line letters for the same options as o.
std::string letters_of(const kiv_write_options& o) {
    std::string s = "a";
    if (o.unix_form) s += "U";
    if (o.method == 1) return s + "o";  // o alone takes level 0 and must come last
    // The level comes before the method letters, and method 6 adds none: method 5 at level 2 in
    // UNIX form gives aU2o5, method 0 at level 2 gives a2z, method 6 at level 1 gives a1.
    s += std::to_string(o.level);
    if (o.method == 0) s += "z";
    if (o.method == 5) s += "o5";
    return s;
}

TEST_F(Api, WritesTheCommandLinesBytesForEveryMethodLevelAndForm) {
    TempDir dir;
    ::mkdir((dir / "d").c_str(), 0755);
    std::string text;
    // The lines repeat every 97, or 2027 bytes, so the 62690 bytes compress well and still take
    // many reads of 4096 bytes to get back.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of some text\n";
    write_file(dir / "d/big.txt", text);
    write_file(dir / "d/small", "x");
    write_file(dir / "d/zero", "");
    ::symlink("big.txt", (dir / "d/link").c_str());
    // Times the packed form holds exactly, so that every level stores the same.
    for (const char* f : {"d", "d/big.txt", "d/small", "d/zero"}) {
        // This has to follow the creation of every entry in d, since making one changes the
        // directory's own time, which the UNIX form stores.
        const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ::utimensat(AT_FDCWD, (dir / f).c_str(), times, 0);
    }
    struct Case {
        int method, level, unix_form;
    };
    // Each of the methods 6, 5, 0 and 1 appears in both forms. Method 1 is only paired with level
    // 0, because its letters cannot name another level.
    const Case cases[] = {{6, 1, 0}, {6, 0, 0}, {6, 2, 0}, {5, 1, 0}, {0, 2, 0}, {1, 0, 0},
                          {6, 1, 1}, {5, 2, 1}, {0, 0, 1}, {1, 0, 1}};
    for (const Case& c : cases) {
        kiv_write_options o;
        kiv_write_options_init(&o);
        o.method = c.method;
        o.level = c.level;
        o.unix_form = c.unix_form;
        const std::string letters = letters_of(o);
        SCOPED_TRACE(letters);
        // The command a adds to an archive that exists, so the one from the case before must go.
        // The library's needs no removal: closing a writer replaces the file.
        std::remove((dir / "cli.kvz").c_str());
        const RunResult cli = run_kiv({letters, "cli.kvz", "d"}, in_dir(dir.path(), true));
        ASSERT_EQ(cli.status, 0) << cli.err;

        kiv_writer* w = kiv_writer_open((dir / "lib.kvz").c_str(), &o);
        ASSERT_NE(w, nullptr) << kiv_last_error();
        // The command line's merge order: its stored keys sorted.
        const std::vector<std::string> order =
            c.unix_form ? std::vector<std::string>{"d", "d/big.txt", "d/link", "d/small", "d/zero"}
                        : std::vector<std::string>{"d/big.txt", "d/link", "d/small", "d/zero"};  // links followed
        // The writer keeps members in the order they are added, while the command line sorts them,
        // so the order has to be given by hand. The path on disk and the stored name are passed
        // apart, because kiv runs inside the directory and this process does not.
        for (const std::string& f : order) ASSERT_EQ(kiv_writer_add_file(w, (dir / f).c_str(), f.c_str()), KIV_OK) << kiv_last_error();
        ASSERT_EQ(kiv_writer_close(w), KIV_OK) << kiv_last_error();
        // Compared inside EXPECT_TRUE so that a mismatch does not print two binary archives.
        EXPECT_TRUE(read_file(dir / "lib.kvz") == read_file(dir / "cli.kvz"));

        // And the library reads back what it wrote.
        kiv_reader* r = kiv_reader_open((dir / "lib.kvz").c_str());
        ASSERT_NE(r, nullptr);
        const std::vector<Read> got = read_all(r, 4096);
        EXPECT_EQ(kiv_reader_close(r), KIV_OK);
        ASSERT_EQ(got.size(), order.size());
        for (const Read& m : got) {
            if (m.name.ends_with("big.txt")) {
                EXPECT_EQ(m.bytes, text);
            }
            if (c.unix_form && m.name == "d/link") {
                EXPECT_EQ(m.entry.kind, KIV_SYMLINK);
                EXPECT_EQ(m.target, "big.txt");
            }
            if (c.unix_form && m.name == "d/") {
                EXPECT_EQ(m.entry.kind, KIV_DIRECTORY);
            }
        }
    }
}

TEST_F(Api, MemoryMembersEqualFilesOfTheSameBytesAndTime) {
    TempDir dir;
    const std::string data(5000, 'q');
    write_file(dir / "MEM.BIN", data);
    const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ::utimensat(AT_FDCWD, (dir / "MEM.BIN").c_str(), times, 0);
    const RunResult cli = run_kiv({"a", "cli.kvz", "MEM.BIN"}, in_dir(dir.path(), true));
    ASSERT_EQ(cli.status, 0) << cli.err;
    kiv_writer* w = kiv_writer_open((dir / "lib.kvz").c_str(), nullptr);
    // Null options must mean the same as a plain a. The name is given in small letters while the
    // file is MEM.BIN: the generic form stores both alike. The time must be the one set on the
    // file, or the headers would differ.
    ASSERT_EQ(kiv_writer_add_memory(w, "mem.bin", data.data(), data.size(), 1500000000), KIV_OK) << kiv_last_error();
    ASSERT_EQ(kiv_writer_close(w), KIV_OK);
    EXPECT_TRUE(read_file(dir / "lib.kvz") == read_file(dir / "cli.kvz"));

    // An empty member, and the command line's test of the whole.
    w = kiv_writer_open((dir / "lib.kvz").c_str(), nullptr);
    // Null data is accepted here because the size is 0.
    ASSERT_EQ(kiv_writer_add_memory(w, "empty", nullptr, 0, 0), KIV_OK) << kiv_last_error();
    ASSERT_EQ(kiv_writer_add_memory(w, "data", data.data(), data.size(), 0), KIV_OK);
    ASSERT_EQ(kiv_writer_close(w), KIV_OK);
    EXPECT_EQ(run_kiv({"t", "lib.kvz"}, in_dir(dir.path(), true)).status, 0);
}

TEST_F(Api, ReadingFailuresGiveTheirCodeAndMessage) {
    TempDir dir;
    EXPECT_EQ(kiv_reader_open((dir / "missing.kvz").c_str()), nullptr);
    EXPECT_NE(std::string(kiv_last_error()).find("No such file or directory"), std::string::npos) << kiv_last_error();
    // Opening a directory for reading succeeds at the system level, so the library has to refuse
    // it itself and not leave it to the first read.
    EXPECT_EQ(kiv_reader_open(dir.path().c_str()), nullptr);
    EXPECT_NE(std::string(kiv_last_error()).find("Is a directory"), std::string::npos) << kiv_last_error();

    const std::string good = stored_member("A", "some bytes to damage") + std::string(1, '\0');
    struct Case {
        const char* what;
        std::string archive;
        bool header_read;  // the member's header reads (the failure comes with its data)
        int code;
        const char* message;
    };
    std::string damaged = good;
    // Counting back from the end mark, this is the m of "damage", which becomes M. The header
    // stays whole, so only the CRC of the data can show the change.
    damaged[damaged.size() - 5] ^= 0x20;
    std::string unknown = stored_member("A", "abc");
    unknown.replace(2, 5, "-zz9-");
    // Byte 1 is the header's checksum, taken from offset 2 over the length in byte 0. It is
    // computed again after the method is replaced; otherwise the header would be refused before
    // the method is looked at.
    unknown[1] = static_cast<char>(byte_sum(unknown, 2, static_cast<unsigned char>(unknown[0])));
    const Case cases[] = {
        {"damaged data", damaged, true, KIV_ERR_DATA, "Error: CRC error A"},
        {"cut in the data", good.substr(0, good.size() - 6), true, KIV_ERR_TRUNCATED, "Unexpected end of file"},
        {"cut in the header", good.substr(0, 10), false, KIV_ERR_FORMAT, ""},
        {"no archive", std::string("just some text, not an archive at all"), false, KIV_ERR_FORMAT, "header"},
        {"unknown method", unknown + std::string(1, '\0'), true, KIV_ERR_METHOD, "Unknown method"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kiv_reader* r = kiv_reader_open_memory(c.archive.data(), c.archive.size());
        ASSERT_NE(r, nullptr);
        char buf[64];
        if (c.header_read) {
            ASSERT_NE(kiv_reader_next(r), nullptr) << kiv_last_error();
            // The buffer holds more than the whole member, so a single call reaches the cut or the
            // CRC check. It gives -1 and not the count of bytes that came before the failure.
            EXPECT_EQ(kiv_reader_read(r, buf, sizeof buf), -1);
            EXPECT_EQ(kiv_reader_read(r, buf, sizeof buf), -1);  // the reader stays failed
        } else {
            EXPECT_EQ(kiv_reader_next(r), nullptr);
        }
        EXPECT_EQ(kiv_reader_status(r), c.code);
        EXPECT_NE(std::string(kiv_last_error()).find(c.message), std::string::npos) << kiv_last_error();
        // A failure is final: no later member is offered, and the close reports it again, so a
        // caller that checks only the close still learns of it.
        EXPECT_EQ(kiv_reader_next(r), nullptr);
        EXPECT_NE(kiv_reader_close(r), KIV_OK);
    }
    // A member passed over whose data the archive does not hold is told as the listing tells it.
    const std::string cut = good.substr(0, good.size() - 6);
    // The cut takes the end mark and the last five of the 20 data bytes. The header is whole, so
    // the first call succeeds; the second, made without reading the data, finds the member too
    // short.
    kiv_reader* r = kiv_reader_open_memory(cut.data(), cut.size());
    ASSERT_NE(kiv_reader_next(r), nullptr);
    EXPECT_EQ(kiv_reader_next(r), nullptr);
    EXPECT_EQ(kiv_reader_status(r), KIV_ERR_TRUNCATED);
    EXPECT_STREQ(kiv_last_error(), "Error: Archive ends inside member A");
    kiv_reader_close(r);
}

TEST_F(Api, WritingFailuresLeaveNothingBehind) {
    TempDir dir;
    EXPECT_EQ(kiv_writer_open((dir / "no/such/dir/a.kvz").c_str(), nullptr), nullptr);
    EXPECT_NE(std::string(kiv_last_error()).find("No such file or directory"), std::string::npos) << kiv_last_error();
    kiv_write_options bad;
    kiv_write_options_init(&bad);
    bad.method = 4;
    EXPECT_EQ(kiv_writer_open((dir / "a.kvz").c_str(), &bad), nullptr);
    EXPECT_EQ(kiv_writer_open(dir.path().c_str(), nullptr), nullptr);  // a directory is no archive

    ::mkdir((dir / "out").c_str(), 0755);
    write_file(dir / "file", "content");
    kiv_writer* w = kiv_writer_open((dir / "out/a.kvz").c_str(), nullptr);
    ASSERT_NE(w, nullptr);
    // A refused member does not spoil the writer: the next add succeeds on the same handle.
    EXPECT_EQ(kiv_writer_add_file(w, (dir / "missing").c_str(), nullptr), KIV_ERR_IO);
    EXPECT_NE(std::string(kiv_last_error()).find("Cannot access"), std::string::npos) << kiv_last_error();
    EXPECT_EQ(kiv_writer_add_file(w, (dir / "file").c_str(), nullptr), KIV_OK);
    // With a null name the member before was stored under the last part of its path. The generic
    // form does not tell FILE from file, so the two clash.
    EXPECT_EQ(kiv_writer_add_file(w, (dir / "file").c_str(), "FILE"), KIV_ERR_NAME);  // the same stored name
    EXPECT_NE(std::string(kiv_last_error()).find("Same stored name"), std::string::npos) << kiv_last_error();
    EXPECT_EQ(kiv_writer_add_file(w, dir.path().c_str(), nullptr), KIV_ERR_ARGUMENT);  // generic: no directories
    EXPECT_EQ(kiv_writer_add_memory(w, std::string(300, 'n').c_str(), "x", 1, 0), KIV_ERR_NAME);
    // The archive is written in a directory of its own, so this count sees only the writer's files
    // and not the input.
    EXPECT_EQ(entries_of(dir / "out").size(), 1u);  // the temporary archive alone
    kiv_writer_abort(w);
    EXPECT_TRUE(entries_of(dir / "out").empty());

    // The refused members left nothing in the archive that was closed.
    w = kiv_writer_open((dir / "out/a.kvz").c_str(), nullptr);
    EXPECT_EQ(kiv_writer_add_file(w, (dir / "missing").c_str(), nullptr), KIV_ERR_IO);
    EXPECT_EQ(kiv_writer_add_file(w, (dir / "file").c_str(), nullptr), KIV_OK);
    // The close reports success although an add was refused earlier, so callers must check the
    // result of each add.
    ASSERT_EQ(kiv_writer_close(w), KIV_OK);
    EXPECT_EQ(entries_of(dir / "out"), std::vector<std::string>{"a.kvz"});
    const RunResult listed = run_kiv({"l", "out/a.kvz"}, in_dir(dir.path(), true));
    EXPECT_NE(listed.out.find("file"), std::string::npos) << listed.out;

    // The UNIX form refuses a path that climbs out.
    kiv_write_options u;
    kiv_write_options_init(&u);
    u.unix_form = 1;
    w = kiv_writer_open((dir / "out/u.kvz").c_str(), &u);
    // The file on disk exists and can be read; the stored name alone is the reason for the
    // refusal.
    EXPECT_EQ(kiv_writer_add_file(w, (dir / "file").c_str(), "../file"), KIV_ERR_NAME);
    kiv_writer_abort(w);
    EXPECT_EQ(entries_of(dir / "out"), std::vector<std::string>{"a.kvz"});
}

TEST_F(Api, ReplacingAnArchiveKeepsItsPermissionBits) {
    TempDir dir;
    write_file(dir / "a.kvz", "old");
    ::chmod((dir / "a.kvz").c_str(), 0640);
    kiv_writer* w = kiv_writer_open((dir / "a.kvz").c_str(), nullptr);
    // The new archive is built beside the old one, so readers see the old content until the close.
    // The old bytes are no archive, and the writer does not mind: it replaces the file and does
    // not merge with it.
    EXPECT_EQ(read_file(dir / "a.kvz"), "old");  // untouched until the close
    ASSERT_EQ(kiv_writer_add_memory(w, "m", "new", 3, 0), KIV_OK);
    ASSERT_EQ(kiv_writer_close(w), KIV_OK);
    struct stat st;
    ASSERT_EQ(::stat((dir / "a.kvz").c_str(), &st), 0);
    // The mask drops the file type bits. A new file under the common umask of 022 would get 0644,
    // so 0640 shows that the bits came from the old archive.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(read_file(dir / "a.kvz"), "old");
}

TEST_F(Api, NullHandlesAndArgumentsAreRefused) {
    EXPECT_EQ(kiv_reader_next(nullptr), nullptr);
    EXPECT_EQ(kiv_reader_read(nullptr, nullptr, 0), -1);
    EXPECT_EQ(kiv_reader_status(nullptr), KIV_ERR_ARGUMENT);
    // Closing a null reader is harmless, as with free, but closing a null writer is an error: no
    // archive was written, and the caller must be told.
    EXPECT_EQ(kiv_reader_close(nullptr), KIV_OK);
    EXPECT_EQ(kiv_reader_open(nullptr), nullptr);
    EXPECT_EQ(kiv_reader_open_memory(nullptr, 3), nullptr);
    EXPECT_EQ(kiv_writer_open(nullptr, nullptr), nullptr);
    EXPECT_EQ(kiv_writer_add_file(nullptr, "x", nullptr), KIV_ERR_ARGUMENT);
    EXPECT_EQ(kiv_writer_add_memory(nullptr, "x", "", 0, 0), KIV_ERR_ARGUMENT);
    EXPECT_EQ(kiv_writer_close(nullptr), KIV_ERR_ARGUMENT);
    kiv_writer_abort(nullptr);
    const std::string archive = stored_member("A", "a") + std::string(1, '\0');
    kiv_reader* r = kiv_reader_open_memory(archive.data(), archive.size());
    char c;
    // A read needs a current member, so kiv_reader_next must come first. The mistake is also kept
    // in the reader's status.
    EXPECT_EQ(kiv_reader_read(r, &c, 1), -1);  // before the first member
    EXPECT_EQ(kiv_reader_status(r), KIV_ERR_ARGUMENT);
    kiv_reader_close(r);
    EXPECT_STREQ(kiv_version(), KIV_TEST_VERSION);
}

}  // namespace

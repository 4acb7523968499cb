// decode_kvzuf: stored, directory and compressed members, the test mode and the progress line.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "base/diagnostics.h"
#include "codecs/methods.h"
#include "support/block_streams.h"
#include "support/decode_streams.h"
#include "pipeline/member_decode.h"
#include "stream/indicator.h"
#include "support/bytes.h"
#include "support/process.h"
#include "support/test_run.h"

namespace kiv {
namespace {

// Each run builds its own streams, indicator and decoder, so a test sets text_mode or verify_mode
// first and the next run picks it up. No decoder state passes from one run to another; only the
// shared test_run() does.
class DecodeMember : public ::testing::Test {
protected:
    struct Result {
        std::string out;
        std::uint16_t crc;
        std::int64_t taken;
    };
    // Decodes one member with a decoder of the fixture's text and verify settings, whose
    // progress line goes to `line` (none: quiet).
    Result run(const std::string& packed, std::int64_t original, int method, const char* name = "m",
               std::FILE* line = nullptr) const {
        // The bytes added after the member stand where an archive's next member would be, so a
        // decoder that reads past the packed size has something to take and the count in taken
        // shows it.
        test::MemIn in(packed + "next member");
        test::MemSink out;
        // Without a line the indicator is quiet, and stdout only fills the parameter.
        Indicator indicator(test_run(), line ? line : stdout, line == nullptr);
        MemberDecoder decoder(test_run(), indicator, TextOptions{text_mode, false}, verify_mode);
        Result r;
        r.crc = decoder.decode_kvzuf(in.src, &out.sink, original, static_cast<std::int64_t>(packed.size()), name, method,
                                     &r.taken);
        r.out = out.str();
        return r;
    }
    bool text_mode = false;
    bool verify_mode = false;
};

TEST_F(DecodeMember, StoredMembersCopyTheirBytes) {
    // Both methods are stored ones, so the packed bytes are the data itself and all nine are
    // taken.
    for (int method : {KV0, LZ4}) {
        const Result r = run("123456789", 9, method);
        EXPECT_EQ(r.out, "123456789");
        EXPECT_EQ(r.crc, 0xBB3D);
        EXPECT_EQ(r.taken, 9);
    }
    const Result empty = run("", 0, KV0);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.crc, 0);
}

TEST_F(DecodeMember, TextModeConvertsButChecksTheArchivedBytes) {
    text_mode = true;
    const std::string archived = "x\r\r\n\x1A";
    // The original size counts archived bytes, 5 here, of which only two are left after both CRs
    // and the 0x1A are dropped.
    const Result r = run(archived, 5, KV0);
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(r.crc, test::slow_crc16(archived));
}

TEST_F(DecodeMember, TestModeChecksAndWritesNothing) {
    verify_mode = true;
    const Result stored = run("123456789", 9, KV0);
    EXPECT_EQ(stored.out, "");
    EXPECT_EQ(stored.crc, 0xBB3D);

    const std::string data = "abcabcabcabc and more abcabc";
    // The stream must be encoded with the window of the method that decodes it, and the original
    // size is that of the unpacked data.
    const Result packed = run(test::encode_fixed(data, test::dicbit_of(KV5)), static_cast<std::int64_t>(data.size()), KV5);
    EXPECT_EQ(packed.out, "");
    EXPECT_EQ(packed.crc, test::slow_crc16(data));
}

TEST_F(DecodeMember, DirectoryEntryIsMadeAndHasCrcZero) {
    test::TempDir dir;
    const std::string path = dir / "sub";
    // A stale register from an earlier member must not leak into a directory's CRC.
    run("123456789", 9, KV0);
    const Result r = run("", 0, KVD, path.c_str());
    EXPECT_EQ(r.crc, 0);
    EXPECT_EQ(r.taken, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    verify_mode = true;
    const std::string other = dir / "other";
    EXPECT_EQ(run("", 0, KVD, other.c_str()).crc, 0);
    // In test mode the directory must not be made, so stat has to fail.
    EXPECT_NE(::stat(other.c_str(), &st), 0);
}

TEST_F(DecodeMember, EachMethodUsesItsWindow) {
    // A match 4097 bytes back finds the first byte in a window of 8192 or more, but wraps to
    // the byte just written in one of 4096.
    std::vector<test::Sym> syms = {{'A'}};
    for (int i = 0; i < 4096; ++i) syms.push_back({'b'});
    // The output length of 4100 is 1 + 4096 + 3, so symbol 256 stands for a match of three bytes.
    // The offset is stored one below the distance: 4096 means 4097 bytes back.
    syms.push_back({256, 4096});
    for (int method : {KV4, KV5, KV6}) {
        const unsigned dicbit = test::dicbit_of(method);
        // The expected bytes come from replaying the same symbols in a window of the method's
        // size, so the wrap is part of the expectation.
        const std::string want = test::simulate(syms, dicbit);
        const Result r = run(test::encode_fixed_symbols(syms, dicbit), 4100, method);
        EXPECT_EQ(r.out, want) << method;
        // A distance of 4097 in a window of 4096 is the same as 1, which repeats the last b. The
        // larger windows still hold the start of the data, so they give A and the two b's after
        // it.
        EXPECT_EQ(r.out.substr(4097), method == KV4 ? "bbb" : "Abb") << method;
        EXPECT_EQ(r.crc, test::slow_crc16(want));
    }
}

// A "-kv5-" member of three codes whose code-length code and literal code are single symbols
// outside their alphabets: two bad tables, every symbol 0.
std::string two_bad_tables() {
    test::TestBits b;
    // The block holds three codes, one for each byte of the member's original size.
    b.put(3, 16);
    test::put_single(b, 5, 31);
    test::put_single(b, 9, 511);
    // The last table's single symbol, 0, is in range, so only the two tables before it are
    // reported.
    test::put_single(b, 4, 0);
    return b.bytes();
}

TEST_F(DecodeMember, BadTablesAreReportedOncePerTableAfterTheDecode) {
    // The error flag belongs to the run shared by these tests, so it is cleared before the decode
    // to make the check mean something, and again afterwards so that later tests start without it.
    test_run().clear_error_reported();
    errno = 0;  // an earlier test's system error would show in the message
    testing::internal::CaptureStderr();
    const Result r = run(two_bad_tables(), 3, KV5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kiv: Error: Bad table (5) m\nKiv: Error: Bad table (5) m\n");
    EXPECT_TRUE(test_run().error_reported());
    test_run().clear_error_reported();
    // A bad table does not stop the decode: all three codes give symbol 0, so the output has its
    // full length in zero bytes.
    EXPECT_EQ(r.out, std::string(3, '\0'));
}

TEST(DecodeMemberRun, BadTableIsAnErrorOfTheRun) {
    test::TempDir dir;
    test::FixtureMember m;
    m.tag = "-kv5-";
    m.name = "z.bin";
    m.data = two_bad_tables();
    m.original = 3;
    m.crc = static_cast<std::uint16_t>(test::slow_crc16(std::string(3, '\0')));  // no CRC error besides
    test::write_file(dir / "arc.kvz", test::build_member(m) + std::string(1, '\0'));
    // Testing comes before extracting, and both must report the two tables and end with status 2.
    // Only the second writes z.bin, which is checked after the loop.
    for (const char* command : {"t", "x"}) {
        test::RunOptions options;
        options.cwd = dir.path();
        const test::RunResult r = test::run_kiv({command, "arc.kvz"}, options);
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err, "Kiv: Error: Bad table (5) z.bin in arc.kvz\nKiv: Error: Bad table (5) z.bin in arc.kvz\n")
            << command;
    }
    EXPECT_EQ(test::read_file(dir / "z.bin"), std::string(3, '\0'));
}

TEST(MethodTable, DecodableMethodsAreTheStoredOnesAndTheRowsWithADecoder) {
    // The tags stand in the order of the rows in the method table, so a new decodable method has
    // to be added here at the same place as its row.
    const std::string decodable = "-kv0-,-kv1-,-kv2-,-kv3-,-kv4-,-kv5-,-kv6-,-lzs-,-lz5-,-lz4-,-kvd-,";
    std::string got;
    for (const MethodRow& row : methods) {
        EXPECT_EQ(find_method(row.tag), row.number) << row.tag;
        if (is_decodable(row.number)) got += std::string(row.tag) + ",";
    }
    EXPECT_EQ(got, decodable);
    // A tag that is in no row gives -1.
    EXPECT_EQ(find_method("-kv7-"), -1);
}

TEST_F(DecodeMember, TakenCountsOnlyTheMembersBytes) {
    const std::string data(5000, 'q');
    const std::string packed = test::encode_fixed(data, test::dicbit_of(KV6));
    const Result r = run(packed, 5000, KV6);
    EXPECT_EQ(r.out, data);
    // This is a bound and not an equality, since a decoder may have all its output before it has
    // read the last packed bytes. A caller gets to the next member by skipping the packed size
    // less taken.
    EXPECT_LE(r.taken, static_cast<std::int64_t>(packed.size()));
    EXPECT_GT(r.taken, 0);
}

TEST_F(DecodeMember, ProgressLineOfAStoredMember) {
    test::MemOut line;
    run(std::string(5000, 'z'), 5000, KV0, "name", line.fp);
    // 5000 bytes in steps of 2048: three marks.
    EXPECT_EQ(line.str(), "\rname\t- Melting  :  ...\rname\t- Melting  :  ooo\rname\t- Melted  \n");
}

}  // namespace
}  // namespace kiv

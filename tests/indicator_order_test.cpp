// Progress lines and diagnostics that share one file keep their order, whether or not the
// progress line is flushed mark by mark.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/extract_fixture.h"
#include "support/process.h"

namespace kiv::test {
namespace {

TEST(IndicatorOrder, MessagesStandBetweenTheLinesOfTheirMembers) {
    TempDir dir;
    write_file(dir / "arc.kvz", archive({build({.name = "a", .data = "aa"}),
                                         build({.name = "b", .data = "bb", .bad_crc = true}),
                                         build({.name = "c", .data = "cc"})}));
    const std::string cmd = "cd '" + dir.path() + "' && TZ=UTC '" KIV_BINARY "' t arc.kvz </dev/null >log 2>&1; echo $? >status";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto line = [](const char* n) {
        const std::string s = std::string("\r") + n + "\t- Testing  :  ";
        return s + "." + s + "o\r" + n + "\t- Tested  \n";
    };
    EXPECT_EQ(read_file(dir / "log"), line("a") + line("b") + "Kiv: Error: CRC error b\n" + line("c"));
    EXPECT_EQ(read_file(dir / "status"), "2\n");
}

}  // namespace
}  // namespace kiv::test

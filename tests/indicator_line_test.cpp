// The exact characters of the progress line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/decode_streams.h"
#include "stream/indicator.h"
#include "support/test_run.h"

namespace kiv {
namespace {

// Drives an Indicator that writes into a memory file and checks the captured text. A full progress
// line takes start_indicator, then put_indicator as bytes pass, then a finishing call. The tests
// cover how a size turns into marks, members without a bar, and output reduced by constructor
// arguments.
class IndicatorLine : public ::testing::Test {
protected:
    test::MemOut out;
    // Must stay declared after out, whose fp it is built from: members are initialised in
    // declaration order.
    Indicator ind{test_run(), out.fp};
};

struct BarCase {
    std::string name;
    std::int64_t size;
    std::int64_t step;
    // Bytes per mark, a multiple of step: 10 MiB at 22 * 8192 = 180224 bytes a mark gives 58.2,
    // rounded up to 59 marks.
    std::int64_t threshold;  // 0: not checked
    long marks;
};

TEST_F(IndicatorLine, BarWidthAndMarks) {
    const BarCase cases[] = {
        {"file", 100000, 8192, 8192, 13},
        {"file", 10 * 1024 * 1024, 8192, 180224, 59},
        {std::string(70, 'n'), 1000000, 2048, 0, 3},
        {std::string(64, 'n'), 5000, 2048, 0, 3},
        {"file", 4294967295LL, 32768, 2185LL * 32768, 60},  // the largest size on disk, exact
        {"f", 1, 2048, 0, 1},
    };
    for (const BarCase& c : cases) {
        test::MemOut o;
        Indicator line(test_run(), o.fp);
        line.start_indicator(c.name.c_str(), c.size, "Melting ", c.step);
        const std::string head = "\r" + c.name + "\t- Melting  :  ";
        // The dots come first; the carriage return and repeated head then leave the cursor on the
        // first dot, ready for the marks.
        EXPECT_EQ(o.str(), head + std::string(c.marks, '.') + head) << c.name << " " << c.size;
        if (c.threshold) {
            // One byte below a threshold boundary still shows the mark of that step.
            line.reading_size = c.threshold + 1;
            line.put_indicator(c.threshold + 1);
            EXPECT_EQ(o.str(), head + std::string(c.marks, '.') + head + "oo");
        }
        // The argument is the total so far, not an increment: in the first case 8193 gave two
        // marks, and 100000 brings them to 13.
        line.put_indicator(c.size);
        const std::string all = o.str();
        // The count is exact because neither the names nor the head contain an 'o'.
        EXPECT_EQ(std::count(all.begin(), all.end(), 'o'), c.marks) << c.name << " " << c.size;
    }
}

TEST_F(IndicatorLine, MarksRunOnPastTheBarWhenTextGrows) {
    ind.start_indicator("file", 100000, "Freezing", 8192);
    // 200000 / 8192 is 24.4, hence 25 marks over a bar of 13 dots.
    ind.put_indicator(200000);  // CRs inserted by the text converter
    const std::string all = out.str();
    EXPECT_EQ(std::count(all.begin(), all.end(), 'o'), 25);
}

TEST_F(IndicatorLine, EmptyMemberHasNoBar) {
    ind.start_indicator("empty", 0, "Melting ", 2048);
    ind.put_indicator(0);
    ind.put_indicator(10);
    ind.finish_indicator("empty", "Melted  ");
    EXPECT_EQ(out.str(), "\rempty\t- Melting  :  \rempty\t- Melting  :  \rempty\t- Melted  \n");
}

TEST_F(IndicatorLine, QuietPrintsNothingAndKeepsTheCount) {
    // Hides the fixture's ind but writes to the same out.
    Indicator ind(test_run(), out.fp, true, 0);
    ind.reading_size = 77;
    ind.start_indicator("file", 100000, "Melting ", 8192);
    ind.put_indicator(100000);
    ind.finish_indicator("file", "Melted  ");
    ind.finish_indicator2("file", "Frozen", 50);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(ind.reading_size, 77);
}

TEST_F(IndicatorLine, QuietModeOneShowsTheNameOnly) {
    Indicator ind(test_run(), out.fp, false, 1);
    ind.start_indicator("file", 100000, "Melting ", 8192);
    ind.put_indicator(100000);
    ind.finish_indicator("file", "Melted  ");
    EXPECT_EQ(out.str(), "\rfile :\rfile\t- Melted  \n");
}

TEST_F(IndicatorLine, PercentIsCappedAtHundred) {
    ind.finish_indicator2("a", "Frozen", 150);
    ind.finish_indicator2("b", "Frozen", 42);
    EXPECT_EQ(out.str(), "\ra\t- Frozen(100%)\n\rb\t- Frozen(42%)\n");
}

}  // namespace
}  // namespace kiv

// The tests' time scale: which TEST_TIME_SCALE texts stretch the bounds, and by how much.
#include <gtest/gtest.h>

#include "support/wait.h"

namespace {

using kor::test::parse_time_scale;

TEST(TimeScale, TakesDecimalFactorsOfAtLeastOneAndNeverTightens) {
    struct scale_case {
        const char* text;
        double expected;
    };
    const scale_case cases[] = {
        {nullptr, 1.0}, {"", 1.0},    {"1", 1.0},   {"3", 3.0},   {"2.5", 2.5},
        {"0.5", 1.0},   {"0", 1.0},   {"-3", 1.0},  {"abc", 1.0}, {"3x", 1.0},
        {" 3", 3.0},    {"nan", 1.0}, {"inf", 1.0}, {"1e9", 1.0}, {"1000", 1000.0},
    };
    for (const scale_case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
        EXPECT_EQ(parse_time_scale(c.text), c.expected);
    }
}

}  // namespace

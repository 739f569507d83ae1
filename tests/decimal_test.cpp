/*
 * Pins down the exact decimal type used as a numerator over a denominator: parsing from text,
 * refusal with a message, scaling of an integer unit and conversion from double. Most checks are
 * tables of inputs with the pair expected for each, compared field values and all, so a change in
 * the chosen form of a number fails here even if its value stays the same.
 */
#include "pace/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using kor::decimal;

TEST(Decimal, ParsesExactly) {
    struct parsed {
        const char* text;
        decimal expected;
    };
    // Each pair is numerator, then a power of ten. Only trailing zeros are dropped and the
    // fraction is not reduced further: "2.500" gives 25/10, not 5/2. The last row needs an
    // unsigned 64-bit numerator, as 9999999999999999999 is above the int64_t maximum.
    const parsed cases[] = {
        {"12", {12, 1}},
        {"0.5", {5, 10}},
        {".5", {5, 10}},
        {"2.", {2, 1}},
        {"0.50", {5, 10}},  // trailing zeros do not change the value or its form
        {"2.500", {25, 10}},
        {"007", {7, 1}},
        {"0", {0, 1}},
        {"1000000", {1000000, 1}},
        {"0.000000001", {1, 1000000000}},
        {"9999999999.999999999", {9999999999999999999ULL, 1000000000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        decimal d;
        std::string error;
        ASSERT_TRUE(kor::parse_decimal(c.text, d, error)) << error;
        EXPECT_EQ(d, c.expected);
        EXPECT_TRUE(d.valid());
    }
}

TEST(Decimal, RefusesWithTheReason) {
    struct refused {
        const char* text;
        std::string error;
    };
    const refused cases[] = {
        {"", "not a decimal number: \"\""},
        {".", "not a decimal number: \".\""},
        {"-1", "not a decimal number: \"-1\""},
        {"+1", "not a decimal number: \"+1\""},
        {"1e6", "not a decimal number: \"1e6\""},
        {" 1", "not a decimal number: \" 1\""},
        {"1 ", "not a decimal number: \"1 \""},
        {"1.2.3", "not a decimal number: \"1.2.3\""},
        {"0x10", "not a decimal number: \"0x10\""},
        {"0.1234567891", "more than 9 decimals: \"0.1234567891\""},
        {"10000000000", "too large (at most 9999999999): \"10000000000\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from a recognisable value, so the last check proves that a refused text leaves
        // the output untouched.
        decimal d{42, 10};
        std::string error;
        EXPECT_FALSE(kor::parse_decimal(c.text, d, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(d, (decimal{42, 10}));
    }
}

TEST(Decimal, TimesAUnitRoundsDownAndSaturates) {
    constexpr int64_t S = 1000000000;
    // 15/10 of 1000000000 is 1500000000. Further down, 999999999/1000000000 falls just short of 1
    // and gives 0, and 2 * 10 / 3 gives 6. The last product is about 10^19, past the int64_t
    // maximum of about 9.22 * 10^18, so it is clamped there instead of wrapping.
    EXPECT_EQ((decimal{15, 10}).times(S), 1500000000);
    EXPECT_EQ((decimal{1, 1000000000}).times(S), 1);
    EXPECT_EQ((decimal{1, 1000000000}).times(999999999), 0);
    EXPECT_EQ((decimal{2, 3}).times(10), 6);
    EXPECT_EQ((decimal{9999999999, 1}).times(S), std::numeric_limits<int64_t>::max());
}

TEST(Decimal, FromDoubleKeepsNineDecimals) {
    struct converted {
        double value;
        decimal expected;
    };
    // Digits past the ninth decimal are lost, so 1.0 / 3.0 becomes 333333333/1000000000. Negative
    // values and NaN become 0, and 1e20 is held at MAX_WHOLE.
    const converted cases[] = {
        {0.1, {1, 10}},         {2.5, {25, 10}},
        {1e6, {1000000, 1}},    {1.0 / 3.0, {333333333, 1000000000}},
        {0.0, {0, 1}},          {-1.0, {0, 1}},
        {std::nan(""), {0, 1}}, {1e20, {decimal::MAX_WHOLE, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(decimal::from_double(c.value), c.expected);
    }
}

}  // namespace

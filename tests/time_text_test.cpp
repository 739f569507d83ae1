/*
 * Checks how time texts are read, how a capture window selects by them, and how a real time maps
 * to a monotonic one. A time_text is a flag and a nanosecond count: true for a point in Unix time,
 * false for an offset into the input. parse_time_text accepts both kinds and parse_absolute_time
 * only the first, while capture_window takes either kind for each of its ends. The expected values
 * build on OPEN, so a change to it also affects the date texts in the tables.
 */
#include "pace/time_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using kor::capture_window;
using kor::time_text;

constexpr int64_t MS = 1000000;
// Nanoseconds per second. Products are 64-bit: 1772443800 * S is about 1.77e18, below the int64_t
// limit of about 9.22e18.
constexpr int64_t S = 1000000000;
// 2026-03-02T09:30:00Z
constexpr int64_t OPEN = 1772443800 * S;

TEST(TimeText, ReadsSecondsUnixTimesAndIso8601) {
    struct parsed {
        const char* text;
        time_text expected;
    };
    // An offset is subtracted to reach UTC: 10:30 at +01:00 and 04:00 at -05:30 both give 09:30Z.
    // Minutes and seconds are handled separately from the fraction, so a time without seconds also
    // counts as valid.
    const parsed cases[] = {
        {"0", {false, 0}},
        {"90.5", {false, 90500 * MS}},
        {"0.000000001", {false, 1}},
        {".25", {false, 250 * MS}},
        {"3600", {false, 3600 * S}},
        // Up to 10^9 s an offset into the input, from there on a Unix time.
        {"999999999.999999999", {false, 999999999999999999}},
        {"1000000000", {true, 1000000000 * S}},
        {"1772443800.25", {true, OPEN + 250 * MS}},
        {"9223372036.854775806", {true, std::numeric_limits<int64_t>::max() - 1}},
        {"2026-03-02T09:30:00.250Z", {true, OPEN + 250 * MS}},
        {"2026-03-02t09:30:00.250z", {true, OPEN + 250 * MS}},
        {"2026-03-02 10:30:00.250+01:00", {true, OPEN + 250 * MS}},
        {"2026-03-02T10:30:00.250+0100", {true, OPEN + 250 * MS}},
        {"2026-03-02T10:30:00.250+01", {true, OPEN + 250 * MS}},
        {"2026-03-02T04:00:00-05:30", {true, OPEN}},
        {"2026-03-02T09:30Z", {true, OPEN}},
        {"2026-03-02T09:30:00,5Z", {true, OPEN + 500 * MS}},
        {"2026-03-02T09:30:00.123456789Z", {true, OPEN + 123456789}},
        {"2000-02-29T23:59:59Z", {true, 951868799 * S}},
        {"1970-01-01T00:00:00Z", {true, 0}},
        {"2262-04-11T23:47:16.854775807Z", {true, std::numeric_limits<int64_t>::max()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        time_text t;
        std::string error;
        // ASSERT rather than EXPECT, since t means nothing after a refusal; it also ends the test
        // at the first text refused.
        ASSERT_TRUE(kor::parse_time_text(c.text, t, error)) << error;
        EXPECT_EQ(t, c.expected);
    }
}

TEST(TimeText, RefusesWithTheReason) {
    // Shared start of the message for texts that match none of the forms. The refused text follows
    // in quotes, as it does in the other messages.
    const std::string forms =
        "not a time (seconds such as 90.5, Unix seconds such as 1772443800.25, or ISO 8601 "
        "such as 2026-03-02T09:30:00.250Z): ";
    struct refused {
        const char* text;
        std::string error;
    };
    // A text with the right shape but a bad value gets a specific reason instead of the general
    // one. The leap-day rows cover both rules: 2026 is not divisible by 4, and 2100 is a century
    // not divisible by 400, unlike the 2000 accepted above.
    const refused cases[] = {
        {"", "an empty time: \"\""},
        {"abc", forms + "\"abc\""},
        {"-5", forms + "\"-5\""},
        {"1e3", forms + "\"1e3\""},
        {"12.5s", forms + "\"12.5s\""},
        {"12:30", forms + "\"12:30\""},
        {"0.1234567891", "more than 9 decimals: \"0.1234567891\""},
        {"9223372036.854775807",
         "out of range (Unix seconds up to 9223372036): \"9223372036.854775807\""},
        {"99999999999", "too large (at most 9999999999): \"99999999999\""},
        {"2026-03-02", forms + "\"2026-03-02\""},
        {"2026-03-02T09:30:00",
         "no time zone (add Z or an offset such as +01:00): \"2026-03-02T09:30:00\""},
        {"2026-03-02T09:30:00.Z", forms + "\"2026-03-02T09:30:00.Z\""},
        {"2026-03-02T09:30:00Zjunk", forms + "\"2026-03-02T09:30:00Zjunk\""},
        {"2026-03-02T09:30:00+01:", forms + "\"2026-03-02T09:30:00+01:\""},
        {"2026-3-2T09:30:00Z", forms + "\"2026-3-2T09:30:00Z\""},
        {"2026-13-02T09:30:00Z", "month out of range: \"2026-13-02T09:30:00Z\""},
        {"2026-00-02T09:30:00Z", "month out of range: \"2026-00-02T09:30:00Z\""},
        {"2026-02-29T09:30:00Z", "day out of range: \"2026-02-29T09:30:00Z\""},
        {"2100-02-29T09:30:00Z", "day out of range: \"2100-02-29T09:30:00Z\""},
        {"2026-04-31T09:30:00Z", "day out of range: \"2026-04-31T09:30:00Z\""},
        {"2026-03-02T24:00:00Z", "time of day out of range: \"2026-03-02T24:00:00Z\""},
        {"2026-03-02T09:60:00Z", "time of day out of range: \"2026-03-02T09:60:00Z\""},
        {"2026-03-02T09:30:60Z", "time of day out of range: \"2026-03-02T09:30:60Z\""},
        {"2026-03-02T09:30:00+24:00",
         "time zone offset out of range: \"2026-03-02T09:30:00+24:00\""},
        {"2026-03-02T09:30:00.1234567891Z",
         "more than 9 decimals: \"2026-03-02T09:30:00.1234567891Z\""},
        {"1969-12-31T23:59:59Z", "out of range (1970 to 2262): \"1969-12-31T23:59:59Z\""},
        {"2262-04-11T23:47:16.854775808Z",
         "out of range (1970 to 2262): \"2262-04-11T23:47:16.854775808Z\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from a recognizable value, so the last check shows that a refusal leaves the
        // result untouched.
        time_text t{true, 42};
        std::string error;
        EXPECT_FALSE(kor::parse_time_text(c.text, t, error));
        EXPECT_EQ(error, c.error);
        // The inner parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(t, (time_text{true, 42}));
    }
}

TEST(TimeText, StartAtTakesAbsoluteTimesOnly) {
    int64_t ns = 0;
    std::string error;
    EXPECT_TRUE(kor::parse_absolute_time("2026-03-02T09:30:00Z", ns, error));
    EXPECT_EQ(ns, OPEN);
    EXPECT_TRUE(kor::parse_absolute_time("1772443800.5", ns, error));
    EXPECT_EQ(ns, OPEN + 500 * MS);
    // "30" is a valid time for parse_time_text, but as an offset it names no point in time, hence
    // a message of its own.
    EXPECT_FALSE(kor::parse_absolute_time("30", ns, error));
    EXPECT_EQ(error,
              "not an absolute time (Unix seconds from 1000000000 on, or ISO 8601 such as "
              "2026-03-02T09:30:00.250Z): \"30\"");
    EXPECT_FALSE(kor::parse_absolute_time("soon", ns, error));
    // rfind from position 0 can match only at the start, so this tests the prefix. It tells the
    // general parse error from "not an absolute time".
    EXPECT_EQ(error.rfind("not a time", 0), 0U) << error;
}

TEST(CaptureWindow, SelectsFromInclusiveToExclusive) {
    // Relative ends count from this time, so rel_10s stands for 09:00:10 in the cases below.
    const int64_t first = OPEN - 1800 * S;  // the capture begins at 09:00
    const time_text rel_10s{false, 10 * S};
    const time_text rel_20s{false, 20 * S};
    const time_text at_open{true, OPEN};
    const time_text at_1030{true, OPEN + 3600 * S};
    struct window_case {
        const char* name;
        capture_window window;
        int64_t capture_ns;
        bool inside;
    };
    // In the mixed row the window runs from 09:00:10 to the absolute 09:30, and 1799 s after the
    // start is 09:29:59, just inside. An end left as nullopt does not limit its side, and a window
    // whose end lies before its start contains nothing.
    const window_case cases[] = {
        {"unlimited", {}, 0, true},
        {"relative, at from", {rel_10s, rel_20s}, first + 10 * S, true},
        {"relative, just before from", {rel_10s, rel_20s}, first + 10 * S - 1, false},
        {"relative, just before to", {rel_10s, rel_20s}, first + 20 * S - 1, true},
        {"relative, at to", {rel_10s, rel_20s}, first + 20 * S, false},
        {"absolute, at from", {at_open, at_1030}, OPEN, true},
        {"absolute, before from", {at_open, at_1030}, OPEN - 1, false},
        {"absolute, at to", {at_open, at_1030}, OPEN + 3600 * S, false},
        {"mixed", {rel_10s, at_open}, first + 1799 * S, true},
        {"from only", {at_open, std::nullopt}, OPEN + 86400 * S, true},
        {"to only", {std::nullopt, rel_10s}, first, true},
        {"to only, past", {std::nullopt, rel_10s}, first + 10 * S, false},
        {"empty", {rel_20s, rel_10s}, first + 15 * S, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.window.contains(c.capture_ns, first), c.inside);
    }
    // Without either end there is no limit; one end is enough to make one.
    EXPECT_FALSE(capture_window{}.limited());
    EXPECT_TRUE((capture_window{std::nullopt, rel_10s}.limited()));
}

TEST(MonoFromReal, KeepsTheDistanceFromTheReading) {
    // The second and third arguments are one reading of both clocks. A real time 1 s after that
    // reading lands 1 s after its monotonic value: 5 s + 1 s = 6 s.
    EXPECT_EQ(kor::mono_from_real(OPEN + 1 * S, OPEN, 5 * S), 6 * S);
    EXPECT_EQ(kor::mono_from_real(OPEN - 1 * S, OPEN, 5 * S), 4 * S);
    // The plain sum would pass the int64_t maximum by 5 s, which is signed overflow; the result
    // has to stop at the maximum.
    EXPECT_EQ(kor::mono_from_real(std::numeric_limits<int64_t>::max(), 0, 5 * S),
              std::numeric_limits<int64_t>::max());
}

}  // namespace

#include "stats/report_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "support/json_line.h"

namespace {

using kor::counters_snapshot;
using kor::interval_figures;
using kor::NS_PER_MS;
using kor::NS_PER_S;
using kor::report_context;

// Records the values in a fresh histogram and returns its counts, so percentiles in the expected
// results carry the rounding of real buckets instead of being exact. An empty list gives the
// counts of an empty histogram.
kor::histogram_counts lateness_of(const std::vector<int64_t>& values_ns) {
    kor::latency_histogram h;
    for (const int64_t v : values_ns) {
        h.record(v);
    }
    return kor::read_counts(h);
}

// Plays the part of the callback that names skip reasons. Reason 2 has capitals, a space and an
// exclamation mark, so it shows how a name is turned into a key; a null return makes the formatter
// fall back to the reason's number.
const char* decoder_reason_name(size_t reason) {
    switch (reason) {
        case 1:
            return "truncated";
        case 2:
            return "Not IPv4!";
        default:
            return nullptr;
    }
}

TEST(FormatSummary, Lines) {
    struct summary_case {
        std::string name;
        counters_snapshot end;
        report_context context;
        std::string expected;
    };
    std::vector<summary_case> cases;
    {
        // Ten seconds of run, four of them sending: the rates are over the four.
        summary_case c{"top speed, rates over the sending time", {}, {}, ""};
        c.end.mono_ns = 10 * NS_PER_S;
        c.end.first_send_ns = 2 * NS_PER_S;
        c.end.last_send_ns = 6 * NS_PER_S;
        c.end.passes_sent = 1;
        c.end.passes = 2;  // the reader's lead is not what the summary says
        c.end.messages = 1000;
        c.end.bytes = 500000;
        c.end.clients_accepted = 1;
        c.expected =
            "summary: passes=1 messages=1000 bytes=500000 duration_s=10.000 send_s=4.000 "
            "mbps=1.000 msgs_per_s=250.000 skipped=0 send_errors=0 partial_sends=0 clients=1 "
            "clients_replaced=0 clients_closed=0 clients_lost=0";
        cases.push_back(c);
    }
    {
        // No send times: the run's duration stands in. 100 at 2 us and 2 at 40 us: the p99
        // falls on the slow ones, capped by the true maximum.
        summary_case c{"paced, lateness, rates over the duration", {}, {}, ""};
        c.context.start_ns = 5 * NS_PER_S;
        c.context.paced = true;
        c.end.mono_ns = 7 * NS_PER_S;
        c.end.passes_sent = 3;
        c.end.passes = 3;
        c.end.messages = 102;
        c.end.bytes = 102000;
        std::vector<int64_t> late(100, 2000);
        late.push_back(40000);
        late.push_back(40000);
        c.end.lateness = lateness_of(late);
        c.end.send_errors = 7;
        c.end.partial_sends = 2;
        c.end.clients_accepted = 3;
        c.end.clients_replaced = 2;
        c.end.clients_closed = 4;
        c.end.clients_lost = 1;
        c.expected =
            "summary: passes=3 messages=102 bytes=102000 duration_s=2.000 send_s=2.000 "
            "mbps=0.408 msgs_per_s=51.000 late_p50_us=2.047 late_p99_us=40.000 "
            "late_max_us=40.000 skipped=0 send_errors=7 partial_sends=2 clients=3 "
            "clients_replaced=2 clients_closed=4 clients_lost=1";
        cases.push_back(c);
    }
    {
        summary_case c{"skips by reason, only the non-zero ones", {}, {}, ""};
        c.context.skip_reason_name = decoder_reason_name;
        c.end.mono_ns = NS_PER_S;
        c.end.skipped[1] = 3;
        c.end.skipped[2] = 1;
        c.end.skipped[5] = 2;
        c.expected =
            "summary: passes=0 messages=0 bytes=0 duration_s=1.000 send_s=1.000 mbps=0.000 "
            "msgs_per_s=0.000 skipped=6 skipped_truncated=3 skipped_not_ipv4_=1 "
            "skipped_reason5=2 send_errors=0 partial_sends=0 clients=0 clients_replaced=0 "
            "clients_closed=0 clients_lost=0";
        cases.push_back(c);
    }
    {
        // A run stopped as it began, paced, nothing sent: zeros, no division by zero.
        summary_case c{"zero duration", {}, {}, ""};
        c.context.start_ns = 42;
        c.context.paced = true;
        c.end.mono_ns = 42;
        c.expected =
            "summary: passes=0 messages=0 bytes=0 duration_s=0.000 send_s=0.000 mbps=0.000 "
            "msgs_per_s=0.000 late_p50_us=0.000 late_p99_us=0.000 late_max_us=0.000 skipped=0 "
            "send_errors=0 partial_sends=0 clients=0 clients_replaced=0 "
            "clients_closed=0 clients_lost=0";
        cases.push_back(c);
    }
    {
        // One message: first and last send coincide, so the time from the start up to it is
        // the basis, not the three seconds of waiting for the stop after it.
        summary_case c{"one send; rare events named when they happened", {}, {}, ""};
        c.end.mono_ns = 4 * NS_PER_S;
        c.end.first_send_ns = c.end.last_send_ns = NS_PER_S;
        c.end.messages = 1;
        c.end.bytes = 1000000;
        c.end.fanout_drops = 2;
        c.end.time_backwards = 4;
        c.end.schedule_shifts = 1;
        c.end.schedule_shift_ns = 1500 * NS_PER_MS;
        c.end.destination_limit_dropped = 7;
        c.expected =
            "summary: passes=0 messages=1 bytes=1000000 duration_s=4.000 send_s=1.000 "
            "mbps=8.000 msgs_per_s=1.000 skipped=0 send_errors=0 partial_sends=0 clients=0 "
            "clients_replaced=0 clients_closed=0 clients_lost=0 fanout_drops=2 time_backwards=4 "
            "schedule_shifts=1 schedule_shift_s=1.500 destination_limit_dropped=7";
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kor::format_summary(c.end, c.context), c.expected);
    }
}

// Scripts read the numbers with the simplest parsers: no exponent even for huge values.
TEST(FormatSummary, NumbersArePlainDecimal) {
    counters_snapshot end;
    // The sending time is 2 - 1 = 1 ns, which drives the rates to extremes. The byte count fits in
    // 64 bits but eight times it, 8e19, does not, so the bit rate must not be worked out in 64-bit
    // integers. The result is 8e19 bits in 1e-9 s, or 8e22 Mbit/s.
    end.mono_ns = 3;
    end.first_send_ns = 1;
    end.last_send_ns = 2;
    end.messages = UINT64_MAX;
    end.bytes = 10'000'000'000'000'000'000U;
    const std::string line = kor::format_summary(end, {});
    std::istringstream words(line);
    std::string word;
    words >> word;
    EXPECT_EQ(word, "summary:");
    // key=digits or key=digits.digits, nothing else.
    auto plain_pair = [](const std::string& w) {
        const size_t eq = w.find('=');
        // Rejects a word without an equals sign, with nothing before it, or with nothing after it.
        if (eq == std::string::npos || eq == 0 || eq + 1 == w.size()) {
            return false;
        }
        const std::string value = w.substr(eq + 1);
        const size_t point = value.find('.');
        const std::string whole = value.substr(0, point);
        // A whole number has no fraction to check, so a digit stands in for it. A value ending in
        // a point gives an empty fraction instead and is refused.
        const std::string fraction = point == std::string::npos ? "1" : value.substr(point + 1);
        auto digits = [](const std::string& d) {
            return !d.empty() && d.find_first_not_of("0123456789") == std::string::npos;
        };
        return digits(whole) && digits(fraction);
    };
    while (words >> word) {
        EXPECT_TRUE(plain_pair(word)) << word;
    }
    // The count must come out digit for digit: a double cannot hold this value and would round it
    // up by one. The spaces on both sides tie the match to the complete key and the complete
    // number.
    EXPECT_NE(line.find(" messages=18446744073709551615 "), std::string::npos) << line;
    const size_t at = line.find(" mbps=");
    ASSERT_NE(at, std::string::npos);
    // The offset of 6 skips the length of " mbps=" to reach the first digit. The rate is a double,
    // so it is compared with a relative tolerance rather than as text.
    EXPECT_NEAR(std::strtod(line.c_str() + at + 6, nullptr), 8e22, 8e22 * 1e-12);
}

// Three things lead to the numbered key: a callback that returns null, no callback at all, and an
// empty name. Otherwise letters become lower case and each unsuitable character becomes one
// underscore, so a quote, backslash or space can break neither the JSON nor the key=value words.
TEST(SkipKey, NamesAreKeySafe) {
    EXPECT_EQ(kor::skip_key(1, decoder_reason_name), "skipped_truncated");
    EXPECT_EQ(kor::skip_key(2, decoder_reason_name), "skipped_not_ipv4_");
    EXPECT_EQ(kor::skip_key(3, decoder_reason_name), "skipped_reason3");
    EXPECT_EQ(kor::skip_key(1, nullptr), "skipped_reason1");
    EXPECT_EQ(kor::skip_key(0, [](size_t) { return ""; }), "skipped_reason0");
    EXPECT_EQ(kor::skip_key(0, [](size_t) { return "a\"b\\c d"; }), "skipped_a_b_c_d");
}

TEST(FiguresBetween, RatesAndLatenessOfTheInterval) {
    report_context context;
    // Time is counted from the start of the run: 3 - 0.5 = 2.5 s, while the interval between the
    // snapshots is 3 - 1 = 2 s.
    context.start_ns = NS_PER_S / 2;
    counters_snapshot earlier;
    earlier.mono_ns = NS_PER_S;
    earlier.bytes = 1000;
    earlier.messages = 10;
    earlier.lateness = lateness_of(std::vector<int64_t>(1000, 1'000'000));
    // Counters only grow during a run, so the later snapshot begins as a copy of the earlier. The
    // differences are 250,000 bytes and 500 messages in 2 s: 1 Mbit/s and 250 messages a second.
    counters_snapshot later = earlier;
    later.mono_ns = 3 * NS_PER_S;
    later.bytes = 251000;
    later.messages = 510;
    // The later histogram has to contain the 1000 earlier values again, since subtraction takes
    // them out. Ten remain for the interval: nine of 100 ns and one of 5000 ns, so the median
    // falls on 100 and the p99 on 5000.
    std::vector<int64_t> late(1000, 1'000'000);
    late.insert(late.end(), 9, 100);
    late.push_back(5000);
    later.lateness = lateness_of(late);

    const interval_figures f = kor::figures_between(earlier, later, context);
    EXPECT_DOUBLE_EQ(f.t_s, 2.5);
    EXPECT_DOUBLE_EQ(f.interval_s, 2.0);
    EXPECT_DOUBLE_EQ(f.mbps, 1.0);
    EXPECT_DOUBLE_EQ(f.msgs_per_s, 250.0);
    EXPECT_EQ(f.late_count, 10U);
    EXPECT_EQ(f.late_p50_ns,
              kor::latency_histogram::upper_edge(kor::latency_histogram::index_of(100)));
    EXPECT_GE(f.late_p99_ns, 5000U);
    // The maximum is allowed to lie up to an eighth above the real value, 5625 ns here, as bucket
    // counts tell only the range a value fell in.
    EXPECT_LE(f.late_max_ns, 5000U + 5000U / 8) << "the 1 ms values were before the interval";

    // Two equal snapshots make an interval of zero length: the rates must be zero, not the result
    // of a division by zero.
    const interval_figures same = kor::figures_between(later, later, context);
    EXPECT_EQ(same.interval_s, 0.0);
    EXPECT_EQ(same.mbps, 0.0);
    EXPECT_EQ(same.msgs_per_s, 0.0);
    EXPECT_EQ(same.late_count, 0U);
}

TEST(PassProgress, WhatWasSentBytesThenFilesThenUnknown) {
    struct progress_case {
        uint64_t bytes_sent, bytes_total, files_sent, files_total;
        std::optional<double> expected;
    };
    const progress_case cases[] = {
        {250, 1000, 0, 4, 25.0},     // bytes known: they decide
        {0, 0, 1, 4, 25.0},          // only the files are known
        {0, 0, 0, 1, std::nullopt},  // one stream of unknown size, not read to its end
        {0, 0, 1, 1, 100.0},         // and read to its end
        {0, 0, 0, 0, std::nullopt},
        {1500, 1000, 0, 0, 100.0},  // a file that grew while it was read
        {1000, 1000, 4, 4, 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes_sent) + "/" + std::to_string(c.bytes_total) + " " +
                     std::to_string(c.files_sent) + "/" + std::to_string(c.files_total));
        counters_snapshot s;
        s.sent_pass = 1;
        s.sent_pass_bytes = c.bytes_sent;
        s.pass_bytes_total = c.bytes_total;
        s.sent_pass_files = c.files_sent;
        s.pass_files_total = c.files_total;
        // The reader at the end of its pass: its lead never shows.
        s.pass_bytes_done = c.bytes_total;
        s.pass_files_done = c.files_total;
        EXPECT_EQ(kor::pass_progress_pct(s), c.expected);
    }
}

TEST(TimeLeft, AtThePaceOfSendingSinceTheFirstSend) {
    struct left_case {
        const char* name;
        uint64_t planned;
        uint64_t total;  // bytes of a pass; 0: unknown
        // passes sent, the pass being sent and its bytes sent, 2 s after the first send
        uint64_t passes_sent, pass, bytes;
        std::optional<double> expected;
        int64_t duration_ns = 0;  // --duration; 0 for none
    };
    const left_case cases[] = {
        {"half a pass of one in 2 s: 2 s left", 1, 1000, 0, 1, 500, 2.0},
        {"a pass and a half of three", 3, 1000, 1, 2, 500, 2.0},
        {"every pass sent", 2, 1000, 2, 2, 1000, 0.0},
        {"nothing sent yet", 2, 1000, 0, 0, 0, std::nullopt},
        {"endless", 0, 1000, 0, 1, 500, std::nullopt},
        {"size unknown", 2, 0, 0, 1, 0, std::nullopt},
        {"endless, 5 s of duration", 0, 1000, 3, 4, 500, 3.0, 5 * NS_PER_S},
        {"endless, size unknown, 5 s of duration", 0, 0, 0, 1, 0, 3.0, 5 * NS_PER_S},
        {"the passes end before the duration", 1, 1000, 0, 1, 500, 2.0, 10 * NS_PER_S},
        {"the duration ends before the passes", 3, 1000, 0, 1, 500, 1.0, 3 * NS_PER_S},
        {"the duration over", 0, 1000, 3, 4, 500, 0.0, NS_PER_S},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        report_context context;
        context.passes_planned = c.planned;
        context.duration_ns = c.duration_ns;
        counters_snapshot earlier;
        earlier.mono_ns = NS_PER_S;
        counters_snapshot later;
        later.first_send_ns = NS_PER_S;
        later.mono_ns = 3 * NS_PER_S;
        later.pass_bytes_total = c.total;
        later.passes_sent = c.passes_sent;
        later.sent_pass = c.pass;
        later.sent_pass_bytes = c.bytes;
        const std::optional<double> left =
            kor::figures_between(earlier, later, context).time_left_s;
        ASSERT_EQ(left.has_value(), c.expected.has_value());
        if (left) {
            EXPECT_NEAR(*left, *c.expected, 1e-9);
        }
    }
}

TEST(FormatPositionAndTimeLeft, UnitsFollowTheTotal) {
    EXPECT_EQ(kor::format_position(12, 900), "12/900 B");
    EXPECT_EQ(kor::format_position(250, 1000), "0.2/1.0 kB");
    EXPECT_EQ(kor::format_position(12'345'678, 26'000'000), "12.3/26.0 MB");
    EXPECT_EQ(kor::format_position(5'000'000'000, 40'000'000'000), "5.0/40.0 GB");
    EXPECT_EQ(kor::format_position(1, 5'000'000'000'000'000), "0.0/5000.0 TB");
    EXPECT_EQ(kor::format_time_left(0), "0s");
    EXPECT_EQ(kor::format_time_left(1.2), "2s");
    EXPECT_EQ(kor::format_time_left(58.5), "59s");
    EXPECT_EQ(kor::format_time_left(59.5), "1m00s");
    EXPECT_EQ(kor::format_time_left(185), "3m05s");
    EXPECT_EQ(kor::format_time_left(7380), "2h03m");
    EXPECT_EQ(kor::format_time_left(-3), "0s");
}

TEST(FormatStatusLine, Lines) {
    struct status_case {
        std::string name;
        counters_snapshot now;
        interval_figures figures;
        report_context context;
        std::string expected;
    };
    std::vector<status_case> cases;
    {
        status_case c{"paced, pass of planned, progress by bytes", {}, {}, {}, ""};
        c.context.paced = true;
        c.context.passes_planned = 3;
        c.now.sent_pass = 2;
        c.now.passes_sent = 1;
        c.now.sent_pass_bytes = 250;
        c.now.pass = 3;  // the reader ahead: not what the line says
        c.now.pass_bytes_done = 900;
        c.now.pass_bytes_total = 1000;
        c.now.messages = 30000;
        c.now.bytes = 6000000;
        c.now.skipped[3] = 4;
        c.now.send_errors = 1;
        c.now.clients_accepted = 2;
        c.figures.t_s = 12.34;
        c.figures.mbps = 50.0;
        c.figures.msgs_per_s = 2500.0;
        c.figures.late_count = 10;
        c.figures.late_p50_ns = 3100;
        c.figures.late_p99_ns = 12300;
        c.figures.late_max_ns = 41000;
        c.figures.time_left_s = 65.2;
        c.expected =
            "stats: 12.3s pass 2/3 25.0% 0.2/1.0 kB 1m06s left | 50.000 Mbit/s 2500.0 msg/s | "
            "late p50 3.1 p99 12.3 max 41.0 us | 30000 msgs 6000000 bytes | skipped 4 errors 1 "
            "clients 2";
        cases.push_back(c);
    }
    {
        status_case c{"top speed, endless, progress unknown", {}, {}, {}, ""};
        c.now.sent_pass = 5;
        c.figures.t_s = 1.0;
        c.expected =
            "stats: 1.0s pass 5 | 0.000 Mbit/s 0.0 msg/s | 0 msgs 0 bytes | skipped 0 errors 0 "
            "clients 0";
        cases.push_back(c);
    }
    {
        status_case c{
            "paced, nothing sent in the interval, pass unknown, files known", {}, {}, {}, ""};
        c.context.paced = true;
        c.now.sent_pass_files = 1;
        c.now.pass_files_total = 4;
        c.figures.t_s = 2.0;
        c.expected =
            "stats: 2.0s 25.0% | 0.000 Mbit/s 0.0 msg/s | late - | 0 msgs 0 bytes | skipped 0 "
            "errors 0 clients 0";
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kor::format_status_line(c.now, c.figures, c.context), c.expected);
    }
}

TEST(FormatJsonRecord, ParsesBackWithEveryFigure) {
    report_context context;
    context.paced = true;
    context.skip_reason_name = decoder_reason_name;
    counters_snapshot now;
    now.real_ns = 1'700'000'000'123'000'000;
    now.sent_pass = 2;
    now.passes_sent = 1;
    now.sent_pass_bytes = 1;
    now.pass = 3;
    now.passes = 2;
    now.pass_bytes_done = 2;
    now.pass_bytes_total = 3;
    now.messages = 123456;
    now.bytes = 98765432;
    now.skipped[1] = 3;
    now.send_errors = 4;
    now.partial_sends = 5;
    now.clients_accepted = 6;
    now.clients_replaced = 2;
    now.clients_closed = 3;
    now.clients_lost = 1;
    interval_figures f;
    f.t_s = 7.25;
    f.interval_s = 1.0;
    f.mbps = 12.5;
    f.msgs_per_s = 1000.5;
    f.late_p50_ns = 1500;
    f.late_p99_ns = 20000;
    f.late_max_ns = 123456;
    f.time_left_s = 4.5;

    for (const bool final_record : {false, true}) {
        SCOPED_TRACE(final_record ? "final" : "interval");
        const std::string line = kor::format_json_record(now, f, context, final_record);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const auto obj = kor::test::parse_json_object(line);
        ASSERT_TRUE(obj) << line;
        auto number = [&](const std::string& key) {
            const auto it = obj->find(key);
            EXPECT_NE(it, obj->end()) << key;
            if (it == obj->end()) {
                return -1.0;
            }
            EXPECT_EQ(it->second.kind, kor::test::json_value::NUMBER) << key;
            return it->second.number;
        };
        EXPECT_DOUBLE_EQ(number("t"), 7.25);
        EXPECT_DOUBLE_EQ(number("unix_s"), 1700000000.123);
        EXPECT_DOUBLE_EQ(number("interval_s"), 1.0);
        EXPECT_DOUBLE_EQ(number("pass"), 2);
        EXPECT_DOUBLE_EQ(number("passes"), 1);
        EXPECT_NEAR(number("progress_pct"), 33.3, 1e-9);
        EXPECT_DOUBLE_EQ(number("input_bytes"), 1);
        EXPECT_DOUBLE_EQ(number("input_bytes_total"), 3);
        EXPECT_DOUBLE_EQ(number("time_left_s"), 4.5);
        EXPECT_DOUBLE_EQ(number("read_pass"), 3);
        EXPECT_DOUBLE_EQ(number("read_passes"), 2);
        EXPECT_DOUBLE_EQ(number("read_bytes"), 2);
        EXPECT_DOUBLE_EQ(number("messages"), 123456);
        EXPECT_DOUBLE_EQ(number("bytes"), 98765432);
        EXPECT_DOUBLE_EQ(number("mbps"), 12.5);
        EXPECT_DOUBLE_EQ(number("msgs_per_s"), 1000.5);
        EXPECT_DOUBLE_EQ(number("late_p50_us"), 1.5);
        EXPECT_DOUBLE_EQ(number("late_p99_us"), 20.0);
        EXPECT_DOUBLE_EQ(number("late_max_us"), 123.456);
        EXPECT_DOUBLE_EQ(number("skipped"), 3);
        EXPECT_DOUBLE_EQ(number("skipped_truncated"), 3);
        EXPECT_DOUBLE_EQ(number("send_errors"), 4);
        EXPECT_DOUBLE_EQ(number("partial_sends"), 5);
        EXPECT_DOUBLE_EQ(number("clients"), 6);
        EXPECT_DOUBLE_EQ(number("clients_replaced"), 2);
        EXPECT_DOUBLE_EQ(number("clients_closed"), 3);
        EXPECT_DOUBLE_EQ(number("clients_lost"), 1);
        ASSERT_EQ(obj->count("final"), 1U);
        EXPECT_EQ(obj->at("final").kind, kor::test::json_value::BOOLEAN);
        EXPECT_EQ(obj->at("final").boolean, final_record);
        ASSERT_EQ(obj->count("paced"), 1U);
        EXPECT_TRUE(obj->at("paced").boolean);
        EXPECT_EQ(obj->count("skipped_reason2"), 0U) << "zero reasons are left out";
    }

    // Unknown progress is null, not a made-up 0.
    now.pass_bytes_total = 0;
    const auto obj = kor::test::parse_json_object(kor::format_json_record(now, f, {}, false));
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->at("progress_pct").kind, kor::test::json_value::NUL);
    EXPECT_FALSE(obj->at("paced").boolean);
    EXPECT_EQ(obj->count("skipped_reason1"), 1U) << "without names the reason's number";
    EXPECT_EQ(obj->count("destination_limit_dropped"), 0U) << "named only when it happened";

    now.destination_limit_dropped = 12;
    const auto limited = kor::test::parse_json_object(kor::format_json_record(now, f, {}, false));
    ASSERT_TRUE(limited);
    ASSERT_EQ(limited->count("destination_limit_dropped"), 1U);
    EXPECT_DOUBLE_EQ(limited->at("destination_limit_dropped").number, 12);
}

// The reader in the tests rejects what a JSON parser would, so a malformed record cannot
// pass as parsed.
TEST(FormatJsonRecord, TestReaderIsStrict) {
    const char* bad[] = {"",
                         "{",
                         "{\"a\":}",
                         "{\"a\":1,}",
                         "{\"a\":01}",
                         "{\"a\":1}x",
                         "{\"a\":1,\"a\":2}",
                         "{a:1}",
                         "{\"a\":nan}",
                         "{\"a\":1.}",
                         "{\"a\":{\"b\":1}",
                         "{\"a\":{\"b\":}}"};
    for (const char* line : bad) {
        EXPECT_FALSE(kor::test::parse_json_object(line)) << line;
    }
    // Valid input must be accepted as well, or a reader that refused everything would pass the
    // loop above. These cover an empty object, spaces, a negative number with an exponent, an
    // escaped quote, null and nested objects.
    EXPECT_TRUE(kor::test::parse_json_object("{}"));
    EXPECT_TRUE(kor::test::parse_json_object("{\"a\": -1.5e3, \"b\": \"x\\\"y\", \"c\": null}"));
    EXPECT_TRUE(kor::test::parse_json_object("{\"a\":{\"b\":{}},\"c\":1}"));
}

// The ten destinations with the most messages, ties in the order the destinations appeared;
// the statistics object holds every one of them.
TEST(FormatDestinations, TopTenLinesAndAnObjectOfAll) {
    std::vector<kor::destination_figures> all;
    for (uint64_t i = 0; i < 12; ++i) {
        // 0..11 with 5, 6 and 7 tied at 50 messages.
        const uint64_t messages = i >= 5 && i <= 7 ? 50 : i * 10;
        // Bytes are a hundred times the messages and the errors equal the index, so a line built
        // from the wrong destination's figures cannot match, even among the tied ones.
        all.push_back({"239.1.1." + std::to_string(i) + ":30001", messages, messages * 100, i});
    }
    const std::string lines = kor::format_destination_lines(all);
    std::string expected;
    // Counts fall from 110 at index 11 to 80 at index 8, then come the three tied at 50 in their
    // original order. Index 1 with 10 messages and index 0 with none are the two cut off by the
    // limit of ten.
    for (const uint64_t i : {11, 10, 9, 8, 5, 6, 7, 4, 3, 2}) {
        const uint64_t messages = i >= 5 && i <= 7 ? 50 : i * 10;
        expected += "summary-destination: address=239.1.1." + std::to_string(i) +
                    ":30001 messages=" + std::to_string(messages) +
                    " bytes=" + std::to_string(messages * 100) +
                    " send_errors=" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(lines, expected);
    // The second argument replaces the limit of ten. With no destinations the result is an empty
    // string, without a heading or a blank line.
    EXPECT_EQ(kor::format_destination_lines(all, 1),
              "summary-destination: address=239.1.1.11:30001 messages=110 bytes=11000 "
              "send_errors=11\n");
    EXPECT_EQ(kor::format_destination_lines({}), "");

    const auto obj = kor::test::parse_json_object(kor::format_destinations_json(all));
    ASSERT_TRUE(obj);
    ASSERT_EQ(obj->size(), all.size());
    for (const kor::destination_figures& d : all) {
        SCOPED_TRACE(d.name);
        ASSERT_EQ(obj->count(d.name), 1U);
        // The reader keeps a nested object as text, so each destination is parsed a second time.
        // Exactly three members are expected, as the address is already the key.
        const auto one = kor::test::parse_json_object(obj->at(d.name).text);
        ASSERT_TRUE(one);
        EXPECT_EQ(one->size(), 3U);
        EXPECT_EQ(one->at("messages").number, static_cast<double>(d.messages));
        EXPECT_EQ(one->at("bytes").number, static_cast<double>(d.bytes));
        EXPECT_EQ(one->at("send_errors").number, static_cast<double>(d.send_errors));
    }
    EXPECT_EQ(kor::format_destinations_json({}), "{}");
}

// A run with fault rules: the seed and the four totals in the summary (also when 0), each
// destination's own figures in its line and object, the rules' lines after the summary, and
// a "faults" object in the record. A run without rules shows none of it.
TEST(FormatFaults, SummaryDestinationsAndRecord) {
    counters_snapshot end;
    end.messages = 90;
    end.fault_dropped = 12;
    end.fault_duplicated = 3;
    end.fault_delayed = 80;
    report_context context;
    EXPECT_EQ(kor::format_summary(end, context).find("fault_"), std::string::npos);
    EXPECT_EQ(kor::format_json_record(end, {}, context, true).find("faults"), std::string::npos);

    context.faults =
        kor::fault_report{18446744073709551615ULL, [] { return "lines\n"; },
                          [] { return std::string(R"({"drop=0.1":{"dropped":12}})"); }};
    const std::string summary = kor::format_summary(end, context);
    EXPECT_NE(summary.find(" seed=18446744073709551615 fault_dropped=12 fault_duplicated=3 "
                           "fault_reordered=0 fault_delayed=80 fault_disconnects=0"),
              std::string::npos)
        << summary;
    const auto record =
        kor::test::parse_json_object(kor::format_json_record(end, {}, context, true));
    ASSERT_TRUE(record);
    const auto faults = kor::test::parse_json_object(record->at("faults").text);
    ASSERT_TRUE(faults);
    EXPECT_EQ(faults->at("dropped").number, 12);
    EXPECT_EQ(faults->at("delayed").number, 80);
    EXPECT_EQ(faults->at("rules").text, R"({"drop=0.1":{"dropped":12}})");

    kor::destination_figures b{"239.2.1.1:30001", 90, 900, 0, true, 12, 3, 4, 80};
    EXPECT_EQ(kor::format_destination_lines({b}),
              "summary-destination: address=239.2.1.1:30001 messages=90 bytes=900 send_errors=0 "
              "fault_dropped=12 fault_duplicated=3 fault_reordered=4 fault_delayed=80\n");
    const auto obj = kor::test::parse_json_object(kor::format_destinations_json({b}));
    ASSERT_TRUE(obj);
    const auto one = kor::test::parse_json_object(obj->at(b.name).text);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->at("fault_reordered").number, 4);
}

TEST(FitToWidth, LeavesTheLastColumnFree) {
    struct width_case {
        size_t columns;
        std::string expected;
    };
    // Zero columns leaves the text whole; otherwise at most one character fewer than the columns
    // is kept. Six characters fit in 7 columns, lose one in 6, and nothing is left in 1. A
    // character in the last column could make a terminal wrap the line.
    const width_case cases[] = {
        {0, "abcdef"}, {80, "abcdef"}, {7, "abcdef"}, {6, "abcde"}, {2, "a"}, {1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        EXPECT_EQ(kor::fit_to_width("abcdef", c.columns), c.expected);
    }
}

// A status line on a terminal narrower than it loses whole parts from its end, the progress
// staying first.
TEST(FitToWidth, DropsWholePartsFromTheEndFirst) {
    const std::string line =
        "stats: 12.3s pass 2/3 25.0% 12.3/26.0 MB 1m06s left | 50.000 Mbit/s 2500.0 msg/s | "
        "late p50 3.1 p99 12.3 max 41.0 us | 30000 msgs 6000000 bytes | skipped 4 errors 1 "
        "clients 2";
    const std::string head = "stats: 12.3s pass 2/3 25.0% 12.3/26.0 MB 1m06s left";
    struct width_case {
        size_t columns;
        std::string expected;
    };
    const width_case cases[] = {
        {0, line},  {line.size() + 1, line}, {81, head + " | 50.000 Mbit/s 2500.0 msg/s"},
        {80, head}, {head.size() + 1, head}, {20, "stats: 12.3s pass 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string fitted = kor::fit_to_width(line, c.columns);
        EXPECT_EQ(fitted, c.expected);
        if (c.columns != 0) {
            EXPECT_LT(fitted.size(), c.columns);
        }
    }
}

}  // namespace

// The replay's timing as a receiver sees it: the real binary replays captures written here
// with known gaps to a UDP receiver that takes the kernel's receive timestamps, and every
// arrival is held against its schedule. The bounds are milliseconds, loose enough for a
// loaded machine; bench/capture_timing_bench.cpp measures the precision in microseconds.
// A run that misses a bound while the sender itself reports having been held up that long
// (its own lateness, in the summary) says nothing about the schedule, only about the
// machine: it is run again, a few times at most. A wrong schedule is not late by the
// sender's clock and fails at once; a sender that is always late fails every attempt.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/capture_writer.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/stamped_receiver.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

// The captures start at 2026-03-02T09:30:00Z.
constexpr int64_t BASE_S = 1772443800;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;
// How far an arrival may be from its schedule on a loaded machine, in ms (8, stretched by
// TEST_TIME_SCALE).
const double SLACK_MS = 8.0 * time_scale();
// Runs of one case at most, while the machine holds the sender up.
constexpr int ATTEMPTS = 5;

// Writes a nanosecond capture of UDP frames, frame k captured at_ms[k] after BASE_S, with the
// payload `tag` followed by k. Returns the payloads.
std::vector<std::string> write_timed(const std::string& path, const std::vector<double>& at_ms,
                                     const std::string& tag = "m") {
    capture_writer writer(path, DLT_EN10MB, 262144, true);
    std::vector<std::string> payloads;
    for (size_t k = 0; k < at_ms.size(); ++k) {
        payloads.push_back(tag + std::to_string(k));
        const auto offset_ns = static_cast<int64_t>(std::llround(at_ms[k] * 1e6));
        writer.add_at(udp_frame(payloads.back()), BASE_S * NS_PER_S + offset_ns);
    }
    return payloads;
}

// Every entry of `v` times `factor`.
std::vector<double> times(const std::vector<double>& v, double factor) {
    std::vector<double> out;
    for (const double x : v) {
        out.push_back(x * factor);
    }
    return out;
}

std::vector<std::string> heads(const std::vector<stamped_datagram>& got) {
    std::vector<std::string> out;
    for (const stamped_datagram& d : got) {
        out.push_back(d.head);
    }
    return out;
}

// Arrival times in ms after the first arrival.
std::vector<double> offsets_ms(const std::vector<stamped_datagram>& got) {
    std::vector<double> out;
    for (const stamped_datagram& d : got) {
        out.push_back(static_cast<double>(d.real_ns - got.front().real_ns) / 1e6);
    }
    return out;
}

// The largest |arrival offset - due offset| in ms; infinite when the counts differ.
double worst_deviation(const std::vector<stamped_datagram>& got,
                       const std::vector<double>& due_ms) {
    if (got.size() != due_ms.size() || got.empty()) {
        return HUGE_VAL;
    }
    const std::vector<double> at = offsets_ms(got);
    double worst = 0;
    for (size_t k = 0; k < at.size(); ++k) {
        worst = std::max(worst, std::abs(at[k] - due_ms[k]));
    }
    return worst;
}

// Every arrival within SLACK_MS of its due offset.
void expect_schedule(const std::vector<stamped_datagram>& got, const std::vector<double>& due_ms) {
    ASSERT_EQ(got.size(), due_ms.size());
    const std::vector<double> at = offsets_ms(got);
    for (size_t k = 0; k < at.size(); ++k) {
        EXPECT_NEAR(at[k], due_ms[k], SLACK_MS) << "message " << k;
    }
}

// "2026-03-02T09:30:00.250Z" for an instant in ns since the epoch (ms precision).
std::string iso_text(int64_t epoch_ns) {
    const time_t seconds = static_cast<time_t>(epoch_ns / NS_PER_S);
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(epoch_ns % NS_PER_S / NS_PER_MS));
    return text;
}

// "1772443800.250" for an instant in ns since the epoch (ms precision).
std::string unix_text(int64_t epoch_ns) {
    char text[64];
    std::snprintf(text, sizeof(text), "%lld.%03lld", static_cast<long long>(epoch_ns / NS_PER_S),
                  static_cast<long long>(epoch_ns % NS_PER_S / NS_PER_MS));
    return text;
}

int64_t real_now_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

class TimingE2E : public sender_test {
protected:
    // A fresh receiver for the next case of a table.
    void new_receiver() { receiver_ = std::make_unique<stamped_receiver>(64); }
    // Starts a UDP replay of captures (or of plain files) to the receiver with `args`.
    void start_udp(std::vector<std::string> args, bool exit_when_done = true, bool capture = true) {
        ASSERT_TRUE(receiver_->ok());
        port_ = receiver_->port();
        if (capture) {
            args.insert(args.end(), {"--filetype", "1", "--filter", "udp"});
        }
        args.insert(args.end(),
                    {"--protocol", "udp", "--exit-when-done", exit_when_done ? "1" : "0"});
        start(args);
    }
    // Waits for the sender to end by itself with status 0 and for the receiver to have taken
    // in everything; returns what arrived.
    std::vector<stamped_datagram> finish() {
        const auto status = sender_.wait_exit(scaled(30s));
        EXPECT_TRUE(status) << "still running 30 s after the start";
        if (status) {
            EXPECT_TRUE(status->exited && status->code == 0) << sender_.stderr_text();
        }
        EXPECT_TRUE(receiver_->settle());
        EXPECT_EQ(receiver_->unstamped(), 0U);
        return receiver_->datagrams();
    }
    // Runs a replay to its end; its summary goes to standard output, to compare the sender's
    // own lateness with what the receiver saw.
    std::vector<stamped_datagram> replay(std::vector<std::string> args) {
        start_udp(std::move(args));
        std::vector<stamped_datagram> got = finish();
        std::cout << summary() << std::endl;
        return got;
    }
    // The end-of-run line on standard error.
    std::string summary() const {
        const std::string err = sender_.stderr_text();
        const size_t at = err.find("summary:");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    }
    // The sender's own largest lateness, in ms, from the summary (0 when it shows none).
    double sender_late_max_ms() const {
        const std::string line = summary();
        const size_t at = line.find("late_max_us=");
        return at == std::string::npos ? 0.0 : std::stod(line.substr(at + 12)) / 1000;
    }
    // A replay with a fresh receiver, repeated while `worst_ms` of what arrived exceeds
    // `bound_ms` and the sender reports having been held up by more than half of it; `args`
    // is asked anew for each attempt. The last attempt's arrivals, for the caller's checks.
    std::vector<stamped_datagram> replay_unstalled(
        const std::function<std::vector<std::string>()>& args, double bound_ms,
        const std::function<double(const std::vector<stamped_datagram>&)>& worst_ms) {
        std::vector<stamped_datagram> got;
        for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
            new_receiver();
            got = replay(args());
            const double worst = worst_ms(got);
            const double held_up = sender_late_max_ms();
            std::cout << "largest deviation " << worst << " ms; the sender's own lateness at most "
                      << held_up << " ms" << std::endl;
            if (worst <= bound_ms || held_up <= bound_ms / 2 || HasFailure()) {
                break;
            }
            std::cout << "held up by the machine; once more" << std::endl;
        }
        return got;
    }
    // replay_unstalled for `args` against the due offsets, which are then checked.
    std::vector<stamped_datagram> replay_on_schedule(const std::vector<std::string>& args,
                                                     const std::vector<double>& due_ms) {
        std::vector<stamped_datagram> got = replay_unstalled(
            [&] { return args; }, SLACK_MS,
            [&](const std::vector<stamped_datagram>& g) { return worst_deviation(g, due_ms); });
        expect_schedule(got, due_ms);
        return got;
    }

    std::unique_ptr<stamped_receiver> receiver_ = std::make_unique<stamped_receiver>(64);
};

TEST_F(TimingE2E, SpeedKeepsTheCapturesGapsScaled) {
    // Bursts of sub-millisecond gaps, quiet stretches, and a one-second span in replay.
    const std::vector<double> replay_ms = {0, 0.2, 0.4, 1, 50, 50.5, 300, 301, 302, 700, 999, 1000};
    for (const char* speed : {"1", "10"}) {
        SCOPED_TRACE(std::string("--speed ") + speed);
        const std::string capture = dir_.file(std::string("gaps") + speed + ".pcap");
        write_timed(capture, times(replay_ms, std::stod(speed)));
        const auto got = replay_on_schedule({"--filepath", capture, "--speed", speed}, replay_ms);
        ASSERT_FALSE(got.empty());
        EXPECT_NEAR(offsets_ms(got).back(), 1000.0, 10.0) << "the run's length is off by over 1 %";
        EXPECT_NE(summary().find("late_p99_us="), std::string::npos) << summary();
    }
}

TEST_F(TimingE2E, BurstLeavesMessageByMessageNotInOneWrite) {
    // 40 messages 40 us apart: each gap is shorter than the sender's spin before a due time,
    // so it spins from one to the next. What it has sent must leave then, not together with
    // the rest of the burst in one write at the end.
    std::vector<double> burst_ms;
    for (int k = 0; k < 40; ++k) {
        burst_ms.push_back(0.04 * k);
    }
    write_timed(dir_.file("burst.pcap"), burst_ms);
    const auto off_schedule_by = [&](const std::vector<stamped_datagram>& g) {
        return worst_deviation(g, burst_ms);
    };
    const auto got = replay_unstalled(
        [&] {
            return std::vector<std::string>{"--filepath", dir_.file("burst.pcap"), "--speed", "1"};
        },
        // A quarter of the burst's span. One write for all arrives within a few microseconds,
        // off by the whole span, while the sender's own lateness stays near zero; a run the
        // machine held up mid-burst (seen: 0.68 ms under ASan on two loaded cores) is
        // recognised by that lateness and made again.
        burst_ms.back() / 4, off_schedule_by);
    ASSERT_EQ(got.size(), burst_ms.size());
    EXPECT_GT(offsets_ms(got).back(), burst_ms.back() / 2);
    // And the middle of the burst is not sent with its end either.
    EXPECT_LT(offsets_ms(got)[20], burst_ms.back() * 3 / 4);
}

TEST_F(TimingE2E, PacketRateSpacesMessagesEvenly) {
    // The capture's own times, irregular on purpose, do not count.
    const std::vector<double> captured_ms = {0, 1, 700, 701, 702, 3000};
    struct rate_case {
        const char* pps;
        size_t messages;
        double interval_ms;
    };
    for (const rate_case& c : {rate_case{"20", 6, 50}, rate_case{"0.5", 2, 2000}}) {
        SCOPED_TRACE(std::string("--pps ") + c.pps);
        const std::string capture = dir_.file(std::string("rate") + c.pps + ".pcap");
        write_timed(capture,
                    std::vector<double>(captured_ms.begin(),
                                        captured_ms.begin() + static_cast<long>(c.messages)));
        std::vector<double> due_ms;
        for (size_t k = 0; k < c.messages; ++k) {
            due_ms.push_back(static_cast<double>(k) * c.interval_ms);
        }
        replay_on_schedule({"--filepath", capture, "--pps", c.pps}, due_ms);
    }
}

TEST_F(TimingE2E, LoopDelayIsTheQuietBetweenPasses) {
    write_timed(dir_.file("pass.pcap"), {0, 40, 100});
    struct pass_case {
        std::vector<std::string> pacing;
        std::vector<double> pass_ms;  // due offsets within a pass
        double quiet_ms;              // from the last message of a pass to the next one's first
    };
    const std::vector<pass_case> cases = {
        {{"--speed", "1"}, {0, 40, 100}, 200},
        // At a packet rate the pause comes on top of the interval after the last message.
        {{"--pps", "20"}, {0, 50, 100}, 250},
        // At a bit rate on top of the next message's time: 16 us for these 2 bytes at 1 Mbit/s.
        {{"--mbps", "1"}, {0, 0, 0}, 200},
    };
    for (const pass_case& c : cases) {
        SCOPED_TRACE(c.pacing.front());
        std::vector<std::string> args = {"--filepath", dir_.file("pass.pcap"), "--loopback",
                                         "2",          "--loop-delay",         "200"};
        args.insert(args.end(), c.pacing.begin(), c.pacing.end());
        // A pass starts from the previous one's last send, so each pass is measured from
        // its own first arrival and the quiet from the last arrival before it.
        const auto deviations = [&](const std::vector<stamped_datagram>& g) {
            std::vector<double> out;
            const size_t n = c.pass_ms.size();
            if (g.size() != 2 * n) {
                return std::vector<double>(1, HUGE_VAL);
            }
            const std::vector<double> at = offsets_ms(g);
            for (size_t k = 0; k < 2 * n; ++k) {
                out.push_back(at[k] - at[k < n ? 0 : n] - c.pass_ms[k % n]);
            }
            out.push_back(at[n] - at[n - 1] - c.quiet_ms);
            return out;
        };
        const auto worst = [&](const std::vector<stamped_datagram>& g) {
            double w = 0;
            for (const double d : deviations(g)) {
                w = std::max(w, std::abs(d));
            }
            return w;
        };
        const auto got = replay_unstalled([&] { return args; }, SLACK_MS, worst);
        for (const double d : deviations(got)) {
            EXPECT_LT(std::abs(d), SLACK_MS);
        }
        EXPECT_EQ(heads(got), (std::vector<std::string>{"m0", "m1", "m2", "m0", "m1", "m2"}));
    }
}

TEST_F(TimingE2E, FromAndToDeliverExactlyTheWindow) {
    // m0..m9 one every 100 ms from 09:30:00.000Z; each bound lies on a message, so the window
    // shows whether it is half-open: [m3, m7).
    const std::vector<std::string> all =
        write_timed(dir_.file("window.pcap"), {0, 100, 200, 300, 400, 500, 600, 700, 800, 900});
    const std::vector<std::string> m3_to_m6(all.begin() + 3, all.begin() + 7);
    struct window_case {
        std::vector<std::string> bounds;
        std::vector<std::string> expected;
    };
    const std::vector<window_case> cases = {
        {{"--from", "0.3", "--to", "0.7"}, m3_to_m6},
        {{"--from", "2026-03-02T09:30:00.300Z", "--to", "2026-03-02T09:30:00.700Z"}, m3_to_m6},
        {{"--from", "2026-03-02T10:30:00.3+01:00", "--to", "2026-03-02 09:30:00,7z"}, m3_to_m6},
        {{"--from", "1772443800.3", "--to", "1772443800.700"}, m3_to_m6},
        // Mixed forms, and one bound alone.
        {{"--from", "0.3", "--to", "1772443800.7"}, m3_to_m6},
        {{"--from", "0.85"}, {all.begin() + 9, all.end()}},
        {{"--to", "2026-03-02T09:30:00.150Z"}, {all.begin(), all.begin() + 2}},
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.bounds[0] + " " + c.bounds[1]);
        new_receiver();
        std::vector<std::string> args = {"--filepath", dir_.file("window.pcap")};
        args.insert(args.end(), c.bounds.begin(), c.bounds.end());
        EXPECT_EQ(heads(replay(args)), c.expected);
    }
    // Paced, the schedule starts at the window's first message, not at the input's.
    const auto got = replay_on_schedule(
        {"--filepath", dir_.file("window.pcap"), "--from", "0.3", "--to", "0.7", "--speed", "1"},
        {0, 100, 200, 300});
    EXPECT_EQ(heads(got), m3_to_m6);
    // The window and the limit select the same messages whatever the pacing.
    const std::vector<std::vector<std::string>> pacings = {
        {}, {"--mbps", "10"}, {"--pps", "1000"}, {"--speed", "10"}};
    for (const std::vector<std::string>& pacing : pacings) {
        SCOPED_TRACE(pacing.empty() ? "top speed" : pacing.front());
        new_receiver();
        std::vector<std::string> args = {
            "--filepath", dir_.file("window.pcap"), "--from", "0.3", "--to", "0.7", "--limit", "3"};
        args.insert(args.end(), pacing.begin(), pacing.end());
        EXPECT_EQ(heads(replay(args)), std::vector<std::string>(all.begin() + 3, all.begin() + 6));
    }
}

TEST_F(TimingE2E, LimitEndsTheRunAsAfterTheLastPass) {
    const std::vector<std::string> pass = write_timed(dir_.file("five.pcap"), {0, 1, 2, 3, 4});
    // Within the first pass, and across passes.
    for (const char* limit : {"3", "13"}) {
        SCOPED_TRACE(std::string("--limit ") + limit);
        new_receiver();
        std::vector<std::string> expected;
        for (size_t k = 0; k < std::stoul(limit); ++k) {
            expected.push_back(pass[k % pass.size()]);
        }
        EXPECT_EQ(heads(replay({"--filepath", dir_.file("five.pcap"), "--loopback", "3", "--limit",
                                limit, "--pps", "1000"})),
                  expected);
    }
    // Without --exit-when-done the run waits for its stop, as after the last pass.
    new_receiver();
    start_udp({"--filepath", dir_.file("five.pcap"), "--loopback", "0", "--limit", "7"}, false);
    ASSERT_TRUE(receiver_->wait_for_count(7));
    ASSERT_TRUE(receiver_->settle());
    EXPECT_TRUE(sender_.running());
    stop_with(SIGINT);
    EXPECT_EQ(receiver_->count(), 7U);
    EXPECT_NE(summary().find(" messages=7 "), std::string::npos) << summary();
}

TEST_F(TimingE2E, DurationEndsAnEndlessRun) {
    write_timed(dir_.file("tenth.pcap"), {0, 100, 200, 300, 400, 500, 600, 700, 800, 900});
    struct duration_case {
        std::vector<std::string> pacing;
        const char* duration;
        size_t expected;
    };
    const std::vector<duration_case> cases = {
        // Due at 0 .. 400 ms: within 0.45 s; the one due at 500 ms is not sent.
        {{"--speed", "1"}, "0.45", 5},
        // The second pass would start at 1 s: exactly ten messages in one second.
        {{"--pps", "10"}, "1", 10},
    };
    for (const duration_case& c : cases) {
        SCOPED_TRACE(c.pacing.front());
        new_receiver();
        std::vector<std::string> args = {
            "--filepath", dir_.file("tenth.pcap"), "--loopback", "0", "--duration", c.duration};
        args.insert(args.end(), c.pacing.begin(), c.pacing.end());
        EXPECT_EQ(replay(args).size(), c.expected);
    }
}

TEST_F(TimingE2E, MaxLatenessKeepsTheSpacingAfterAStall) {
    // One message every 50 ms for a second: a capture at its own pace, or a plain file at a
    // bit rate (2500-byte chunks at 0.4 Mbit/s, the first followed by two chunks' time). The
    // sender is stopped for 300 ms early on, as a stalled disk or a descheduled process would
    // hold it up.
    std::vector<double> every_50_ms;
    std::vector<double> at_the_rate_ms = {0};
    for (int k = 0; k <= 20; ++k) {
        every_50_ms.push_back(50.0 * k);
        if (k > 0) {
            at_the_rate_ms.push_back(50.0 * (k + 1));
        }
    }
    write_timed(dir_.file("steady.pcap"), every_50_ms);
    write_file(dir_.file("steady.bin"), std::string(21 * 2500, 'x'));
    struct stall_case {
        std::vector<std::string> args;
        bool capture;
        std::vector<double> due_ms;
    };
    const std::vector<stall_case> cases = {
        {{"--filepath", dir_.file("steady.pcap"), "--speed", "1"}, true, every_50_ms},
        {{"--filepath", dir_.file("steady.bin"), "--chunk", "2500", "--mbps", "0.4"},
         false,
         at_the_rate_ms},
    };
    for (const stall_case& c : cases) {
        for (const bool limited : {false, true}) {
            SCOPED_TRACE(c.args.back() + (limited ? ", --max-lateness 20" : ", unlimited"));
            new_receiver();
            std::vector<std::string> args = c.args;
            if (limited) {
                args.insert(args.end(), {"--max-lateness", "20"});
            }
            start_udp(args, true, c.capture);
            ASSERT_TRUE(receiver_->wait_for_count(4));
            sender_.send_signal(SIGSTOP);
            // The stall itself: the time the sender is held, not a wait for a condition.
            std::this_thread::sleep_for(300ms);
            sender_.send_signal(SIGCONT);
            const auto got = finish();
            ASSERT_EQ(got.size(), c.due_ms.size());
            const std::vector<double> at = offsets_ms(got);
            size_t burst_gaps = 0;
            double smallest_gap = HUGE_VAL;
            for (size_t k = 1; k < at.size(); ++k) {
                const double gap = at[k] - at[k - 1];
                burst_gaps += gap < 5.0 ? 1 : 0;
                smallest_gap = std::min(smallest_gap, gap);
            }
            // Where the last five messages stand against the schedule: one stall of the
            // machine moves one of them, not all.
            double nearest = HUGE_VAL;
            for (size_t k = at.size() - 5; k < at.size(); ++k) {
                nearest = std::min(nearest, at[k] - c.due_ms[k]);
            }
            if (limited) {
                // The schedule moved once the stall was over: no burst (the first gap after
                // it may be short by the 20 ms allowed) and the end comes later by about the
                // stall.
                EXPECT_GT(smallest_gap, 50.0 - 20.0 - SLACK_MS);
                EXPECT_GT(nearest, 200.0);
                EXPECT_NE(summary().find("schedule_shifts="), std::string::npos) << summary();
            } else {
                // Caught up in a burst, then back on the schedule.
                EXPECT_GE(burst_gaps, 3U);
                EXPECT_LT(std::abs(nearest), SLACK_MS);
                EXPECT_EQ(summary().find("schedule_shifts="), std::string::npos) << summary();
            }
        }
    }
}

// The time a TCP receiver spends away counts as lateness like any other hold-up, at a bit
// rate as at a packet rate: a returning client is sent the backlog at once, unless
// --max-lateness moves the schedule, and then it gets the rate from its return on.
TEST_F(TimingE2E, AReturningTcpClientGetsTheRateUnderMaxLateness) {
    // 100-byte chunks, one every 10 ms either way.
    write_file(dir_.file("feed.bin"), std::string(200000, 'x'));
    const std::vector<std::vector<std::string>> pacings = {{"--pps", "100"}, {"--mbps", "0.08"}};
    // 30 messages take 290 ms at the rate, the first going out on the return.
    constexpr size_t BYTES = 3000;
    for (const std::vector<std::string>& pacing : pacings) {
        for (const bool limited : {false, true}) {
            SCOPED_TRACE(pacing.front() + (limited ? ", --max-lateness 10" : ", unlimited"));
            port_ = free_port();
            std::vector<std::string> args = {"--filepath", dir_.file("feed.bin"), "--chunk", "100"};
            args.insert(args.end(), pacing.begin(), pacing.end());
            if (limited) {
                args.insert(args.end(), {"--max-lateness", "10"});
            }
            start(args);
            auto first = connect_when_listening(port_);
            ASSERT_TRUE(first);
            ASSERT_TRUE(first->wait_for_size(1000));
            first->disconnect();
            // The client's absence itself: the time nobody receives, not a wait for a condition.
            std::this_thread::sleep_for(1s);
            const auto returned = std::chrono::steady_clock::now();
            tcp_peer second(port_, read_mode::everything);
            ASSERT_TRUE(second.connected());
            ASSERT_TRUE(second.wait_for_size(BYTES));
            const double took_ms = std::chrono::duration<double, std::milli>(
                                       std::chrono::steady_clock::now() - returned)
                                       .count();
            std::cout << BYTES << " bytes " << took_ms << " ms after the return" << std::endl;
            if (limited) {
                EXPECT_GT(took_ms, 290.0 - 10.0 - SLACK_MS);
            } else {
                EXPECT_LT(took_ms, 145.0 * time_scale());
            }
            stop_with(SIGINT);
        }
    }
}

TEST_F(TimingE2E, StartAtSendsTheFirstMessageAtThatInstant) {
    // With a window, the instant is the window's first message's.
    write_timed(dir_.file("start.pcap"), {0, 100, 200, 300});
    const std::vector<double> due_ms = {0, 100, 200};
    const double START_BOUND_MS = 30.0 * time_scale();
    for (const bool iso : {false, true}) {
        SCOPED_TRACE(iso ? "ISO 8601" : "Unix seconds");
        int64_t at_ns = 0;
        // From the instant: never early; later than the 10 ms aimed at only on a loaded machine.
        const auto late_ms = [&](const std::vector<stamped_datagram>& g) {
            return g.empty() ? HUGE_VAL : static_cast<double>(g.front().real_ns - at_ns) / 1e6;
        };
        const auto got = replay_unstalled(
            [&] {
                // A whole millisecond a second ahead, so that the text says the instant exactly.
                at_ns = (real_now_ns() / NS_PER_MS + 1000) * NS_PER_MS;
                return std::vector<std::string>{
                    "--filepath", dir_.file("start.pcap"),
                    "--speed",    "1",
                    "--from",     "0.1",
                    "--start-at", iso ? iso_text(at_ns) : unix_text(at_ns)};
            },
            START_BOUND_MS,
            [&](const std::vector<stamped_datagram>& g) {
                return std::max(std::abs(late_ms(g)), worst_deviation(g, due_ms));
            });
        ASSERT_EQ(heads(got), (std::vector<std::string>{"m1", "m2", "m3"}));
        std::cout << "first message " << late_ms(got) * 1000 << " us after --start-at" << std::endl;
        EXPECT_GE(late_ms(got), -1.0);
        EXPECT_LE(late_ms(got), START_BOUND_MS);
        expect_schedule(got, due_ms);
    }
}

// Two senders of two channels, started together with one --from and one --start-at: each
// message goes out as long after the start as it was captured after --from, so the lull
// before a channel's first message and the offsets between the channels are kept, as the
// receivers' kernel timestamps show.
TEST_F(TimingE2E, SendersWithOneFromAndStartAtKeepTheirCapturedOffsets) {
    // Each capture has a message before --from (09:30:00Z), which the window leaves out.
    const std::vector<double> a_ms = {-100, 40, 90, 140};
    const std::vector<double> b_ms = {-50, 65.095, 90.095, 140.095};
    write_timed(dir_.file("a.pcap"), a_ms, "a");
    write_timed(dir_.file("b.pcap"), b_ms, "b");
    const double START_BOUND_MS = 30.0 * time_scale();
    for (const bool iso : {true, false}) {
        SCOPED_TRACE(iso ? "ISO 8601" : "Unix seconds");
        const std::string from = iso ? "2026-03-02T09:30:00Z" : "1772443800";
        std::vector<stamped_datagram> got_a;
        std::vector<stamped_datagram> got_b;
        int64_t at_ns = 0;
        double worst = HUGE_VAL;
        for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
            stamped_receiver receiver_a(64);
            stamped_receiver receiver_b(64);
            ASSERT_TRUE(receiver_a.ok() && receiver_b.ok());
            // A whole millisecond ahead, time enough for both to be ready.
            at_ns =
                (real_now_ns() / NS_PER_MS + static_cast<int64_t>(1000 * time_scale())) * NS_PER_MS;
            const std::string start_at = iso ? iso_text(at_ns) : unix_text(at_ns);
            process_runner senders[2];
            const std::pair<const char*, uint16_t> inputs[2] = {{"a.pcap", receiver_a.port()},
                                                                {"b.pcap", receiver_b.port()}};
            for (size_t i = 0; i < 2; ++i) {
                senders[i].start({"--filepath", dir_.file(inputs[i].first), "--filetype", "1",
                                  "--filter", "udp", "--protocol", "udp", "--port",
                                  std::to_string(inputs[i].second), "--speed", "1", "--from", from,
                                  "--start-at", start_at, "--exit-when-done", "1"});
            }
            double held_up_ms = 0;
            for (process_runner& sender : senders) {
                const auto status = sender.wait_exit(scaled(30s));
                ASSERT_TRUE(status && status->exited && status->code == 0) << sender.stderr_text();
                const std::string err = sender.stderr_text();
                const size_t late = err.find("late_max_us=");
                if (late != std::string::npos) {
                    held_up_ms = std::max(held_up_ms, std::stod(err.substr(late + 12)) / 1000);
                }
            }
            ASSERT_TRUE(receiver_a.settle() && receiver_b.settle());
            got_a = receiver_a.datagrams();
            got_b = receiver_b.datagrams();
            ASSERT_EQ(heads(got_a), (std::vector<std::string>{"a1", "a2", "a3"}));
            ASSERT_EQ(heads(got_b), (std::vector<std::string>{"b1", "b2", "b3"}));
            // Every arrival against the start plus its capture time after --from.
            worst = 0;
            for (size_t k = 0; k < 3; ++k) {
                worst = std::max(
                    worst,
                    std::abs(static_cast<double>(got_a[k].real_ns - at_ns) / 1e6 - a_ms[k + 1]));
                worst = std::max(
                    worst,
                    std::abs(static_cast<double>(got_b[k].real_ns - at_ns) / 1e6 - b_ms[k + 1]));
            }
            std::cout << "largest deviation from the start " << worst
                      << " ms; the senders' own lateness at most " << held_up_ms << " ms"
                      << std::endl;
            if (worst <= START_BOUND_MS || held_up_ms <= START_BOUND_MS / 2) {
                break;
            }
            std::cout << "held up by the machine; once more" << std::endl;
        }
        EXPECT_LE(worst, START_BOUND_MS);
        // And between the channels, message by message.
        for (size_t k = 0; k < 3; ++k) {
            const double between_ms =
                static_cast<double>(got_b[k].real_ns - got_a[k].real_ns) / 1e6;
            std::cout << "b" << k + 1 << " after a" << k + 1 << ": " << between_ms * 1000
                      << " us, captured " << (b_ms[k + 1] - a_ms[k + 1]) * 1000 << " us"
                      << std::endl;
            EXPECT_NEAR(between_ms, b_ms[k + 1] - a_ms[k + 1], SLACK_MS) << "message " << k + 1;
        }
    }
}

TEST_F(TimingE2E, CaptureTimeRunsOnAcrossFilesAndNeverBackwards) {
    struct files_case {
        const char* name;
        std::vector<std::vector<double>> files;  // capture times of each file, in order
        std::vector<double> due_ms;
        const char* backwards;  // the summary's count, or null when none is expected
    };
    const std::vector<files_case> cases = {
        // The gap between the files is kept.
        {"gap", {{0, 100, 200}, {500, 600}}, {0, 100, 200, 500, 600}, nullptr},
        // The second file starts before the first ends: placed right after it, its own
        // spacing kept, and not counted as time going back.
        {"overlap", {{0, 100, 200}, {150, 250}}, {0, 100, 200, 200, 300}, nullptr},
        // Within a file, an earlier time is due at once and counted.
        {"backwards", {{0, 100, 50, 200}}, {0, 100, 100, 200}, "time_backwards=1"},
    };
    for (const files_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir_.file(c.name);
        std::filesystem::create_directory(input);
        std::vector<std::string> expected;
        for (size_t f = 0; f < c.files.size(); ++f) {
            const std::string tag = std::string(1, static_cast<char>('a' + f));
            for (const std::string& p : write_timed(input + "/" + tag + ".pcap", c.files[f], tag)) {
                expected.push_back(p);
            }
        }
        const auto got = replay_on_schedule({"--filepath", input, "--speed", "1"}, c.due_ms);
        EXPECT_EQ(heads(got), expected);
        if (c.backwards != nullptr) {
            EXPECT_NE(summary().find(c.backwards), std::string::npos) << summary();
        } else {
            EXPECT_EQ(summary().find("time_backwards"), std::string::npos) << summary();
        }
    }
}

}  // namespace
}  // namespace kor::test

// Fault rules (--fault, --seed) run by the real binary and met by receivers on loopback:
// numbered drops, duplicates and reordering exactly where the summary says, an A and a B
// line (--map duplication) faulted independently, line B behind line A by its delay as the
// kernel's receive stamps measure it, the same seed giving the same received sequence under
// every kind of pacing, the counters of the summary, the per-destination lines and the
// statistics file, the debug marks, and the refusals of malformed rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/json_line.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/stamped_receiver.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t MESSAGE = 16;  // bytes of each message: its number, then a filler

std::string numbered(uint64_t n) {
    std::string m(MESSAGE, static_cast<char>('a' + n % 26));
    memcpy(m.data(), &n, 8);
    return m;
}

uint64_t number_of(const std::string& head) {
    uint64_t n = 0;
    memcpy(&n, head.data(), std::min<size_t>(8, head.size()));
    return n;
}

std::vector<uint64_t> numbers(const std::vector<stamped_datagram>& got) {
    std::vector<uint64_t> out;
    for (const stamped_datagram& d : got) {
        out.push_back(number_of(d.head));
    }
    return out;
}

std::vector<uint64_t> one_to(uint64_t n) {
    std::vector<uint64_t> out;
    for (uint64_t i = 1; i <= n; ++i) {
        out.push_back(i);
    }
    return out;
}

// The key=value pairs of each "summary-fault: " line, by rule.
std::map<std::string, std::string> fault_lines(const std::string& err) {
    std::map<std::string, std::string> out;
    for (const std::string& line : lines_of(err)) {
        const std::string head = "summary-fault: rule=";
        if (line.rfind(head, 0) == 0) {
            const auto blank = line.find(' ', head.size());
            out[line.substr(head.size(), blank - head.size())] = line.substr(blank + 1);
        }
    }
    return out;
}

class FaultInjectionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a_.ok() && b_.ok());
        std::string plain;
        for (uint64_t i = 1; i <= PLAIN_COUNT; ++i) {
            plain += numbered(i);
        }
        write_file(plain_, plain);
    }

    // A capture of `count` messages to 10.0.0.2:5000, `gap_ns` apart.
    void write_feed(uint64_t count, int64_t gap_ns) {
        capture_writer w(feed_, DLT_EN10MB, 262144, true);
        frame_options o;
        o.dst_ip = ipv4("10.0.0.2");
        o.dst_port = 5000;
        for (uint64_t i = 1; i <= count; ++i) {
            w.add_at(udp_frame(numbered(i), o),
                     1700000000LL * 1000000000LL + static_cast<int64_t>(i) * gap_ns);
        }
    }

    // The plain file to receiver A alone, in chunks of one message.
    run_result run_plain(std::vector<std::string> args, int expect_status = 0) {
        args.insert(args.begin(),
                    {"--filepath", plain_, "--chunk", std::to_string(MESSAGE), "--protocol", "udp",
                     "--port", std::to_string(a_.port()), "--exit-when-done", "1"});
        return finish(run_binary(args, 60s), expect_status);
    }

    // The feed as an A and a B line: 10.0.0.2:5000 to receivers A and B.
    run_result run_lines(std::vector<std::string> args, int expect_status = 0) {
        args.insert(args.begin(), {"--filepath", feed_, "--filetype", "1", "--filter", "udp",
                                   "--protocol", "udp", "--destination", "capture", "--map",
                                   "10.0.0.2:5000=127.0.0.1:" + std::to_string(a_.port()) +
                                       ",127.0.0.1:" + std::to_string(b_.port()),
                                   "--exit-when-done", "1", "--stats-file", stats_});
        return finish(run_binary(args, 60s), expect_status);
    }

    run_result finish(run_result r, int expect_status) {
        EXPECT_TRUE(r.status.exited) << r.err;
        EXPECT_EQ(r.status.code, expect_status) << r.err;
        EXPECT_TRUE(a_.settle());
        EXPECT_TRUE(b_.settle());
        return r;
    }

    std::string a_name() const { return "127.0.0.1:" + std::to_string(a_.port()); }
    std::string b_name() const { return "127.0.0.1:" + std::to_string(b_.port()); }

    static constexpr uint64_t PLAIN_COUNT = 2000;
    stamped_receiver a_{MESSAGE};
    stamped_receiver b_{MESSAGE};
    temp_dir dir_;
    std::string plain_ = dir_.file("feed.bin");
    std::string feed_ = dir_.file("feed.pcap");
    std::string stats_ = dir_.file("stats.jsonl");
};

TEST_F(FaultInjectionE2E, DropAtDropsExactlyThoseMessages) {
    const run_result r = run_plain({"--fault", "drop-at=2,5-7", "--fault", "drop-at=2000"});
    std::vector<uint64_t> expected;
    for (uint64_t i = 1; i <= PLAIN_COUNT; ++i) {
        if (i != 2 && (i < 5 || i > 7) && i != PLAIN_COUNT) {
            expected.push_back(i);
        }
    }
    EXPECT_EQ(numbers(a_.datagrams()), expected);
    const auto summary = summary_of(r.err);
    EXPECT_EQ(summary.at("messages"), std::to_string(expected.size()));
    EXPECT_EQ(summary.at("fault_dropped"), "5");
    EXPECT_EQ(summary.at("fault_duplicated"), "0");
    const auto rules = fault_lines(r.err);
    EXPECT_EQ(rules.at("drop-at=2,5-7"), "dropped=4");
    EXPECT_EQ(rules.at("drop-at=2000"), "dropped=1");
}

// Duplicates on line A and reordering on line B, counted exactly at the receivers and in
// each destination's figures; the two lines keep the rest of the stream intact.
TEST_F(FaultInjectionE2E, DuplicatesAndReorderingAreExactAtTheReceivers) {
    constexpr uint64_t N = 3000;
    write_feed(N, 1000);
    const run_result r = run_lines({"--fault", a_name() + "/dup=0.02", "--fault",
                                    b_name() + "/reorder=0.02:3", "--seed", "4242"});
    const std::vector<uint64_t> on_a = numbers(a_.datagrams());
    const std::vector<uint64_t> on_b = numbers(b_.datagrams());

    uint64_t repeats = 0;
    std::vector<uint64_t> a_once;
    for (size_t i = 0; i < on_a.size(); ++i) {
        if (i > 0 && on_a[i] == on_a[i - 1]) {
            ++repeats;
        } else {
            a_once.push_back(on_a[i]);
        }
    }
    EXPECT_EQ(a_once, one_to(N));
    EXPECT_GT(repeats, 0U);

    // On B every message once; a held-back one after exactly 3 later ones.
    std::vector<uint64_t> sorted_b = on_b;
    std::sort(sorted_b.begin(), sorted_b.end());
    EXPECT_EQ(sorted_b, one_to(N));
    uint64_t late = 0;
    uint64_t highest = 0;
    for (size_t i = 0; i < on_b.size(); ++i) {
        if (highest > on_b[i]) {
            ++late;
            const size_t from = i - std::min<size_t>(i, 40);
            const auto overtaken = std::count_if(on_b.begin() + static_cast<ptrdiff_t>(from),
                                                 on_b.begin() + static_cast<ptrdiff_t>(i),
                                                 [&](uint64_t m) { return m > on_b[i]; });
            // Held back among the last three, it goes after the pass's last message, with
            // whatever else is held there: the draws depend on the receivers' ports, so some
            // runs hold one or two back there.
            if (N - on_b[i] >= 3) {
                EXPECT_EQ(overtaken, 3) << "message " << on_b[i];
            } else {
                EXPECT_LE(overtaken, N - on_b[i]) << "message " << on_b[i];
            }
        }
        highest = std::max(highest, on_b[i]);
    }
    EXPECT_GT(late, 0U);

    const auto summary = summary_of(r.err);
    EXPECT_EQ(summary.at("fault_duplicated"), std::to_string(repeats));
    // Every message seen late was held back; so may be one among the pass's last three that
    // went out after the end in its own place, overtaken by nothing.
    const uint64_t reordered = std::stoull(summary.at("fault_reordered"));
    EXPECT_GE(reordered, late);
    EXPECT_LE(reordered, late + 3);
    EXPECT_EQ(summary.at("seed"), "4242");
    EXPECT_EQ(fault_lines(r.err).at(a_name() + "/dup=0.02"),
              "duplicated=" + std::to_string(repeats));
    // The per-destination lines carry each line's own figures.
    for (const std::string& line : lines_of(r.err)) {
        if (line.find("summary-destination: address=" + a_name()) == 0) {
            EXPECT_NE(line.find("messages=" + std::to_string(N + repeats)), std::string::npos)
                << line;
            EXPECT_NE(line.find("fault_duplicated=" + std::to_string(repeats)), std::string::npos)
                << line;
        }
        if (line.find("summary-destination: address=" + b_name()) == 0) {
            EXPECT_NE(line.find("fault_reordered=" + std::to_string(reordered)), std::string::npos)
                << line;
            EXPECT_NE(line.find("fault_duplicated=0"), std::string::npos) << line;
        }
    }
    // The statistics file's last record holds the same figures.
    std::ifstream in(stats_);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        last = line;
    }
    const auto record = parse_json_object(last);
    ASSERT_TRUE(record) << last;
    const auto faults = parse_json_object(record->at("faults").text);
    ASSERT_TRUE(faults) << last;
    EXPECT_EQ(faults->at("duplicated").number, static_cast<double>(repeats));
    EXPECT_EQ(faults->at("reordered").number, static_cast<double>(reordered));
    const auto destinations = parse_json_object(record->at("destinations").text);
    ASSERT_TRUE(destinations);
    const auto b_figures = parse_json_object(destinations->at(b_name()).text);
    ASSERT_TRUE(b_figures);
    EXPECT_EQ(b_figures->at("fault_reordered").number, static_cast<double>(reordered));
}

// Loss on A and bursts on B: each line loses its own messages, and between them the two
// lines carry all but the rare message both lost by chance (what an arbitrating receiver
// needs).
TEST_F(FaultInjectionE2E, TwoLinesLoseIndependently) {
    constexpr uint64_t N = 20000;
    write_feed(N, 1000);
    const run_result r = run_lines({"--fault", a_name() + "/drop=0.1%", "--fault",
                                    b_name() + "/drop-burst=20@0.0005", "--seed", "17"});
    std::vector<uint64_t> on_a = numbers(a_.datagrams());
    std::vector<uint64_t> on_b = numbers(b_.datagrams());
    ASSERT_TRUE(std::is_sorted(on_a.begin(), on_a.end()));
    ASSERT_TRUE(std::is_sorted(on_b.begin(), on_b.end()));
    std::vector<uint64_t> either;
    std::set_union(on_a.begin(), on_a.end(), on_b.begin(), on_b.end(), std::back_inserter(either));
    const auto summary = summary_of(r.err);
    const uint64_t dropped = std::stoull(summary.at("fault_dropped"));
    EXPECT_EQ(dropped, 2 * N - on_a.size() - on_b.size());
    EXPECT_LT(N - on_a.size(), N / 200);  // about 0.1 %
    EXPECT_GT(N - on_a.size(), 0U);
    EXPECT_GT(N - on_b.size(), 0U);
    // B's gaps are whole bursts of 20, apart from one the end of the pass cuts short. A
    // burst starts only after a message went, so no two gaps run together.
    uint64_t expected = 1;
    for (const uint64_t got : on_b) {
        if (got != expected) {
            EXPECT_EQ(got - expected, 20U) << "gap before message " << got;
        }
        expected = got + 1;
    }
    EXPECT_LE(N + 1 - expected, 20U) << "gap at the end";
    // At 0.1 % on A and some 1 % on B the lines share a lost message by chance only rarely:
    // some 0.2 a run. The draws depend on each line's address and port as well as the seed,
    // and the receivers' ports differ from run to run, so a run may share one or two; more
    // than 4 (a chance of about 1 in 100,000 with independent lines) says the lines lose
    // together.
    EXPECT_LE(N - either.size(), 4U);
    const std::vector<uint64_t> all = one_to(N);
    EXPECT_TRUE(std::includes(all.begin(), all.end(), either.begin(), either.end()));
    // The summary counts only the messages a copy of which went out.
    EXPECT_EQ(summary.at("messages"), std::to_string(either.size()));
}

// Line B 20 ms behind line A, paced at capture time: by the kernel's receive stamps, the
// median of each message's B-minus-A time is the delay within a millisecond.
TEST_F(FaultInjectionE2E, DelayPutsLineBBehindLineA) {
    constexpr uint64_t N = 200;
    write_feed(N, 2000000);  // 2 ms apart: 0.4 s
    const run_result r = run_lines({"--speed", "1", "--fault", b_name() + "/delay=20"});
    const auto on_a = a_.datagrams();
    const auto on_b = b_.datagrams();
    ASSERT_EQ(on_a.size(), N);
    ASSERT_EQ(on_b.size(), N);
    std::map<uint64_t, int64_t> a_at;
    for (const stamped_datagram& d : on_a) {
        a_at[number_of(d.head)] = d.real_ns;
    }
    std::vector<int64_t> lag;
    for (const stamped_datagram& d : on_b) {
        lag.push_back(d.real_ns - a_at.at(number_of(d.head)));
    }
    std::sort(lag.begin(), lag.end());
    const int64_t median = lag[lag.size() / 2];
    const auto slack = static_cast<int64_t>(1000000 * time_scale());
    EXPECT_NEAR(static_cast<double>(median), 20e6, static_cast<double>(slack));
    EXPECT_EQ(numbers(on_b), one_to(N));
    EXPECT_EQ(summary_of(r.err).at("fault_delayed"), std::to_string(N));
}

// The same seed and input give the same received sequence whatever the pacing; a run without
// --seed names its seed, and that seed repeats it.
TEST_F(FaultInjectionE2E, TheSameSeedGivesTheSameSequenceUnderEveryPacing) {
    const std::vector<std::string> rules = {"--fault",  "drop=0.05",        "--fault",
                                            "dup=0.03", "--fault",          "reorder=0.03:2",
                                            "--fault",  "drop-burst=4@0.01"};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), rules.begin(), rules.end());
        return extra;
    };
    const run_result first = run_plain(with({"--seed", "99"}));
    const std::vector<uint64_t> reference = numbers(a_.take());
    ASSERT_LT(reference.size(), PLAIN_COUNT * 2);
    ASSERT_NE(reference, one_to(PLAIN_COUNT));
    EXPECT_NE(first.out.find("\nfault: drop=0.05 dup=0.03 reorder=0.03:2 drop-burst=4@0.01\n"
                             "seed: 99\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(summary_of(first.err).at("seed"), "99");

    for (const std::vector<std::string>& pacing : std::vector<std::vector<std::string>>{
             {}, {"--pps", "50000"}, {"--mbps", "20"}, {"--busy-poll", "1"}}) {
        std::string name;
        for (const std::string& p : pacing) {
            name += p + " ";
        }
        SCOPED_TRACE(name);
        std::vector<std::string> args = with({"--seed", "99"});
        args.insert(args.end(), pacing.begin(), pacing.end());
        run_plain(args);
        EXPECT_EQ(numbers(a_.take()), reference);
    }
    // Passes repeat their numbering; --loopback 2 is the reference's messages, then a pass
    // with draws of its own.
    run_plain(with({"--seed", "99", "--loopback", "2", "--preload", "1"}));
    const std::vector<uint64_t> two = numbers(a_.take());
    ASSERT_GT(two.size(), reference.size());
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), two.begin()));

    // Without --seed: a seed of its own, named, and repeatable.
    const run_result unseeded = run_plain(with({}));
    const std::vector<uint64_t> got = numbers(a_.take());
    const std::string seed = summary_of(unseeded.err).at("seed");
    EXPECT_NE(unseeded.out.find("\nseed: " + seed + "\n"), std::string::npos);
    run_plain(with({"--seed", seed}));
    EXPECT_EQ(numbers(a_.take()), got);
}

// Capture timing and top speed over the two lines: the same faults either way.
TEST_F(FaultInjectionE2E, CaptureTimingKeepsTheFaults) {
    constexpr uint64_t N = 500;
    write_feed(N, 100000);  // 0.1 ms apart
    const std::vector<std::string> rules = {"--fault",      "drop=0.05", "--fault",
                                            "reorder=0.05", "--seed",    "5"};
    run_lines(rules);
    const auto a_top = numbers(a_.take());
    const auto b_top = numbers(b_.take());
    std::vector<std::string> paced = rules;
    paced.insert(paced.end(), {"--speed", "2"});
    run_lines(paced);
    EXPECT_EQ(numbers(a_.take()), a_top);
    EXPECT_EQ(numbers(b_.take()), b_top);
    EXPECT_NE(a_top, b_top);

    // Every message held back: what is still held at the end goes after the pass, at the
    // pass's last capture time, which is no step back in time for the schedule.
    const run_result r = run_lines({"--speed", "2", "--fault", "reorder=1:2"});
    EXPECT_EQ(summary_of(r.err).count("time_backwards"), 0U) << r.err;
    EXPECT_EQ(numbers(a_.take()).size(), N);
}

// --debug 1 marks each faulted message before its dump, or where it is dropped, in order.
TEST_F(FaultInjectionE2E, DebugMarksEachFaultedMessage) {
    const run_result r =
        run_plain({"--fault", "drop-at=3", "--fault", "dup=1", "--debug", "1", "--limit", "4"});
    const std::string dest = a_name();
    EXPECT_EQ(count_of(r.out, "fault: duplicated message "), 3U);
    EXPECT_NE(r.out.find("fault: dropped message 3 to " + dest + " (drop-at=3)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("fault: duplicated message 4 to " + dest + " (dup=1)\nseq: "),
              std::string::npos)
        << r.out;
    // In the order of the dumps (one per message): the dropped message's mark after the dumps
    // of the two before it, although all four go in one batch.
    const size_t dropped = r.out.find("fault: dropped message 3");
    ASSERT_NE(r.out.find("seq: 3\n"), std::string::npos) << r.out;
    EXPECT_GT(dropped, r.out.find("seq: 2\n")) << r.out;
    EXPECT_LT(dropped, r.out.find("seq: 3\n")) << r.out;
    EXPECT_EQ(numbers(a_.datagrams()), (std::vector<uint64_t>{1, 1, 2, 2, 4, 4}));
}

TEST_F(FaultInjectionE2E, ARuleForADestinationNeverSentToIsNamedOnce) {
    write_feed(10, 1000);
    const run_result r = run_lines({"--fault", "10.9.9.9:1/drop=1", "--fault", "dup=0"});
    EXPECT_EQ(count_of(r.err, "--fault 10.9.9.9:1/drop=1: the run sent nothing"), 1U) << r.err;
    EXPECT_EQ(count_of(r.err, "--fault dup=0:"), 0U) << r.err;
    EXPECT_EQ(a_.count(), 10U);
}

// TCP: every client connection is closed after exactly BYTES bytes of its stream, cut in
// the middle of a message; the next client takes the stream up at the message after that
// one, so between them the clients get the whole input but the rest of each cut message.
TEST_F(FaultInjectionE2E, DisconnectAtClosesEachClientAfterItsBytes) {
    constexpr size_t CHUNK = 1000;
    std::string input;
    for (uint64_t i = 0; input.size() < 400 * CHUNK; ++i) {
        input += std::string(8, static_cast<char>('A' + i % 26)) + std::to_string(1000000 + i);
    }
    input.resize(400 * CHUNK);
    write_file(plain_, input);
    const uint16_t port = free_port();
    process_runner sender;
    sender.start({"--filepath", plain_, "--chunk", std::to_string(CHUNK), "--port",
                  std::to_string(port), "--exit-when-done", "1", "--fault", "disconnect-at=25500",
                  "--seed", "3"});
    std::vector<std::string> pieces;
    for (int client = 0; client < 40 && sender.running(); ++client) {
        auto peer = connect_when_listening(port, read_mode::everything, 2s);
        if (!peer) {
            break;
        }
        EXPECT_TRUE(peer->wait_for_eof())
            << "client " << client << " got " << peer->size() << " bytes and no end; sender:\n"
            << sender.stderr_text();
        if (peer->size() > 0) {
            pieces.push_back(peer->bytes());
        }
    }
    const auto status = sender.wait_exit(10s);
    ASSERT_TRUE(status && status->exited) << sender.stderr_text();
    EXPECT_EQ(status->code, 0) << sender.stderr_text();
    // Each client takes the stream on from the message after the one its predecessor was
    // cut in, to the end: 26 messages a client, the last one gets the 10 left.
    ASSERT_EQ(pieces.size(), 16U) << sender.stderr_text();
    size_t at = 0;
    size_t disconnected = 0;
    for (const std::string& piece : pieces) {
        EXPECT_EQ(input.compare(at, piece.size(), piece), 0) << "the piece from byte " << at;
        EXPECT_LE(piece.size(), 25500U);
        disconnected += piece.size() == 25500 ? 1 : 0;
        at = (at + piece.size() + CHUNK - 1) / CHUNK * CHUNK;
    }
    EXPECT_EQ(at, input.size());
    EXPECT_EQ(disconnected, 15U);
    const auto summary = summary_of(sender.stderr_text());
    EXPECT_EQ(summary.at("fault_disconnects"), std::to_string(disconnected));
    EXPECT_EQ(
        count_of(sender.stderr_text(), "disconnected after 25500 bytes (--fault disconnect-at)"),
        disconnected);
    EXPECT_EQ(fault_lines(sender.stderr_text()).at("disconnect-at=25500"),
              "disconnects=" + std::to_string(disconnected));
}

// --limit counts the input's messages, each handed through the fault stage: the messages up
// to the limit go out as the rules say, the ones held back when it is reached included, and
// the message past it is neither sent nor counted as faulted.
TEST_F(FaultInjectionE2E, TheLimitEndsTheInputBeforeTheFaultStage) {
    constexpr uint64_t LIMIT = 100;
    struct limit_case {
        const char* rule;
        const char* figure;  // the summary's fault figure of the rule
        uint64_t faulted;    // its value
        uint64_t datagrams;  // what the receiver gets
    };
    const limit_case cases[] = {
        {"reorder=1:4", "fault_reordered", LIMIT, LIMIT},  // every one held back at the limit
        {"dup=1", "fault_duplicated", LIMIT, 2 * LIMIT},
        {"drop-at=101", "fault_dropped", 0, LIMIT},
        {"drop-at=100", "fault_dropped", 1, LIMIT - 1},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.rule);
        const run_result r =
            run_plain({"--fault", c.rule, "--limit", std::to_string(LIMIT), "--seed", "1"});
        std::vector<uint64_t> got = numbers(a_.take());
        EXPECT_EQ(got.size(), c.datagrams) << r.err;
        std::sort(got.begin(), got.end());
        got.erase(std::unique(got.begin(), got.end()), got.end());
        std::vector<uint64_t> expected = one_to(LIMIT);
        if (c.datagrams < LIMIT) {
            expected.pop_back();
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(summary_of(r.err).at(c.figure), std::to_string(c.faulted)) << r.err;
    }
}

TEST_F(FaultInjectionE2E, MalformedRulesAreRefusedNamingTheRule) {
    // Each refusal says what is wrong with the rule, before the forms accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"drop=2", "\"2\" is not a probability (0 to 1, or 0% to 100%)"},
        {"drop", "expected [DEST/]KIND=VALUE"},
        {"lose=0.1",
         "unknown kind \"lose\" (drop, drop-burst, drop-at, dup, reorder, delay or "
         "disconnect-at)"},
        {"drop-burst=0@0.1", "expected N@P with N a whole number from 1 to 1000000"},
        {"reorder=0.1:0", "the depth \"0\" is not a whole number from 1 to 64"},
        {"reorder=0.1:65", "the depth \"65\" is not a whole number from 1 to 64"},
        {"delay=0", "\"0\" is not a delay in milliseconds (above 0, up to 60000)"},
        {"delay=60001", "\"60001\" is not a delay in milliseconds (above 0, up to 60000)"},
        {"drop-at=0", "\"0\" is not a message number (from 1) or a range I-J"},
        {"1.2.3/drop=0.1", "\"1.2.3\" is not an IPv4 address"},
        {"ff05::1:5000/drop=0.1",
         "\"ff05::1:5000\": an IPv6 address goes in brackets, such as [ff05::1]:5000"},
        {"drop=0.1 ", "\"0.1 \" is not a probability (0 to 1, or 0% to 100%)"},
    };
    for (const auto& [rule, why] : cases) {
        SCOPED_TRACE(rule);
        const run_result r =
            run_binary({"--filepath", plain_, "--protocol", "udp", "--fault", rule});
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 2);
        EXPECT_NE(r.err.find("bad value for --fault: \"" + rule + "\": " + why + "; accepted: "),
                  std::string::npos)
            << r.err;
    }
    const run_result seed = run_binary({"--filepath", plain_, "--seed", "-1"});
    EXPECT_EQ(seed.status.code, 2);
    EXPECT_NE(seed.err.find("bad value for --seed: \"-1\""), std::string::npos) << seed.err;
    const run_result tcp = run_binary({"--filepath", plain_, "--fault", "drop=0.1"});
    EXPECT_EQ(tcp.status.code, 2);
    EXPECT_NE(tcp.err.find("refused: --fault drop=0.1 needs --protocol udp"), std::string::npos)
        << tcp.err;
    const run_result udp =
        run_binary({"--filepath", plain_, "--protocol", "udp", "--fault", "disconnect-at=100"});
    EXPECT_EQ(udp.status.code, 2);
    EXPECT_NE(udp.err.find("refused: --fault disconnect-at=100 needs --protocol tcp"),
              std::string::npos)
        << udp.err;
}

}  // namespace
}  // namespace kor::test

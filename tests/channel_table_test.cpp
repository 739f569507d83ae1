// The channel table of multi-channel replays: far more destinations than a few thousand, each
// with its own channel and output; what it holds never moves while it grows, also under a
// reader on another thread; a limit, where one is set, refuses whole channels only, and a
// capture that meets it names it once and counts what it could not send.
#include "route/channel_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "route/router.h"
#include "source/capture_source.h"
#include "stats/run_counters.h"
#include "support/capture_writer.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"

namespace kor {
namespace {

// 10.1.x.y:port for i, distinct for every i below 65536.
endpoint destination(uint32_t i, uint16_t port = 30001) {
    return details::v4_endpoint(0x0a010000U | i, port);
}

uint32_t host_address(const endpoint& e) {
    return (uint32_t{e.address[0]} << 24) | (uint32_t{e.address[1]} << 16) |
           (uint32_t{e.address[2]} << 8) | e.address[3];
}

destination_map rules(const std::vector<std::string>& texts, bool drop_unmapped = false) {
    std::vector<map_rule> parsed;
    for (const std::string& t : texts) {
        parsed.push_back(parse_map_rule(t));
    }
    return destination_map(std::move(parsed), drop_unmapped);
}

// The rules no captured destination was routed by, as written, for the line that names each:
// one whose FROM matches nothing met, and one that matches but is outranked by a more
// specific rule, sent nothing; a rule that drops (with --unmapped drop none) or whose
// destination found no room still applied.
TEST(ChannelTable, NamesTheRulesThatAppliedToNoDestination) {
    channel_table table(rules({"10.9.9.9:1=127.0.0.1:1", ":30001=127.0.0.1:2",
                               "10.1.0.1=127.0.0.1:3", "10.1.0.2:30001=127.0.0.1:4,127.0.0.1:5"}),
                        1);
    EXPECT_EQ(table.unused_rules(),
              (std::vector<std::string>{"10.9.9.9:1=127.0.0.1:1", ":30001=127.0.0.1:2",
                                        "10.1.0.1=127.0.0.1:3",
                                        "10.1.0.2:30001=127.0.0.1:4,127.0.0.1:5"}));
    EXPECT_EQ(table.channel_for(destination(1)), 0U);
    EXPECT_EQ(table.channel_for(destination(2)), channel_table::OVER_LIMIT);
    EXPECT_EQ(table.unused_rules(),
              (std::vector<std::string>{"10.9.9.9:1=127.0.0.1:1", ":30001=127.0.0.1:2"}));
    channel_table other(rules({"10.9.9.9:1=127.0.0.1:1", ":30001=127.0.0.1:2"}));
    other.channel_for(destination(7));
    EXPECT_EQ(other.unused_rules(), (std::vector<std::string>{"10.9.9.9:1=127.0.0.1:1"}));
}

TEST(ChannelTable, TensOfThousandsOfDestinationsEachGetTheirOwnChannelAndOutput) {
    constexpr uint32_t COUNT = 50000;
    channel_table table(rules({}));
    // An output taken before the table grows is where it was after.
    ASSERT_EQ(table.channel_for(destination(0)), 0U);
    const channel_table::output* first = &table.out(0);
    for (uint32_t i = 1; i < COUNT; ++i) {
        ASSERT_EQ(table.channel_for(destination(i)), i);
    }
    EXPECT_EQ(table.output_count(), COUNT);
    EXPECT_EQ(table.overflow(), 0U);
    EXPECT_EQ(&table.out(0), first);
    for (const uint32_t i : {0U, 4095U, 4096U, 4097U, 10000U, COUNT - 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table.channel_for(destination(i)), i);  // found again, not added
        const channel_table::channel& c = table.get(i);
        ASSERT_EQ(c.count, 1U);
        const channel_table::output& o = table.out(c.outputs[0]);
        EXPECT_EQ(o.name, details::to_string(destination(i)));
        EXPECT_EQ(ntohl(o.address.v4.sin_addr.s_addr), host_address(destination(i)));
        EXPECT_EQ(ntohs(o.address.v4.sin_port), 30001);
    }
    EXPECT_EQ(table.output_count(), COUNT);
    EXPECT_EQ(table.max_destinations(), channel_table::DEFAULT_MAX_DESTINATIONS);
}

// The summary's thread reads the outputs while the main thread adds them: every output below
// the count it reads is whole (the thread sanitizer checks the rest).
TEST(ChannelTable, OutputsReadOnAnotherThreadWhileTheTableGrowsAreWhole) {
    constexpr uint32_t COUNT = 20000;
    channel_table table(rules({}));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> checked{0};
    std::atomic<uint64_t> wrong{0};
    std::thread reader([&] {
        uint32_t seen = 0;
        while (!done.load() || seen < table.output_count()) {
            const uint32_t n = table.output_count();
            for (; seen < n; ++seen) {
                const channel_table::output& o = table.out(seen);
                if (o.name != details::to_string(destination(seen)) ||
                    ntohl(o.address.v4.sin_addr.s_addr) != host_address(destination(seen))) {
                    wrong.fetch_add(1);
                }
                o.messages.get();
                checked.fetch_add(1);
            }
        }
    });
    for (uint32_t i = 0; i < COUNT; ++i) {
        table.channel_for(destination(i));
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(checked.load(), COUNT);
    EXPECT_EQ(wrong.load(), 0U);
}

TEST(ChannelTable, ALimitRefusesWholeChannelsAndCountsEachDestinationOnce) {
    struct limit_case {
        const char* what;
        uint32_t limit;
        std::vector<std::string> rules;
        std::vector<endpoint> captured;  // looked up in this order, each twice
        std::vector<uint32_t> channels;  // what each gets
        uint32_t outputs;                // outputs made in all
        uint64_t overflow;               // captured destinations refused
    };
    const endpoint a = destination(1);
    const endpoint b = destination(2);
    const endpoint c = destination(3);
    const endpoint d = destination(4);
    const uint32_t OVER = channel_table::OVER_LIMIT;
    const uint32_t DROP = channel_table::DROPPED;
    const limit_case cases[] = {
        {"as many destinations as the limit", 3, {}, {a, b, c}, {0, 1, 2}, 3, 0},
        {"one more than the limit", 3, {}, {a, b, c, d}, {0, 1, 2, OVER}, 3, 1},
        {"channels sharing an output",
         3,
         {"10.1.0.2=10.9.9.9:1", "10.1.0.3=10.9.9.9:1"},
         {a, b, c, d},
         {0, 1, 2, OVER},
         2,
         1},
        // b's two copies would need two outputs where one is left: neither is made, and c,
        // which needs the one, still gets it.
        {"copies that do not all fit",
         2,
         {"10.1.0.2=10.9.9.1:1,10.9.9.2:1"},
         {a, b, c},
         {0, OVER, 1},
         2,
         1},
        {"a limit of one", 1, {}, {a, b}, {0, OVER}, 1, 1},
    };
    for (const limit_case& k : cases) {
        SCOPED_TRACE(k.what);
        channel_table table(rules(k.rules), k.limit);
        for (int round = 0; round < 2; ++round) {
            for (size_t i = 0; i < k.captured.size(); ++i) {
                EXPECT_EQ(table.channel_for(k.captured[i]), k.channels[i])
                    << "destination " << i << ", round " << round;
            }
        }
        EXPECT_EQ(table.output_count(), k.outputs);
        EXPECT_EQ(table.overflow(), k.overflow);
        EXPECT_EQ(table.max_destinations(), k.limit);
    }
    // What the map drops is no overflow, whatever the room.
    channel_table dropping(rules({"10.1.0.1=10.9.9.9:1"}, true), 1);
    EXPECT_EQ(dropping.channel_for(b), DROP);
    EXPECT_EQ(dropping.channel_for(a), 0U);
    EXPECT_EQ(dropping.channel_for(c), DROP);
    EXPECT_EQ(dropping.overflow(), 0U);
}

// A capture whose destinations outnumber the limit: the messages to those that found room are
// emitted, the rest counted as destination_limit_dropped (not as unmapped), and one line on
// standard error names the limit, once however often it is met.
TEST(ChannelTable, ALimitMetInACaptureIsNamedOnceAndCounted) {
    test::temp_dir dir;
    std::vector<test::frame_t> frames;
    std::vector<std::string> sent;
    for (uint32_t i = 0; i < 30; ++i) {
        test::frame_options o;
        o.dst_ip = host_address(destination(i % 5));  // five destinations, each six times
        o.dst_port = 30001;
        const std::string payload = "#" + std::to_string(i);
        frames.push_back(test::udp_frame(payload, o));
        if (i % 5 < 3) {
            sent.push_back(payload);
        }
    }
    test::write_capture(dir.file("feed.pcap"), frames);
    channel_table table(rules({}), 3);
    run_counters counters;
    capture_source source(test::stdio_diagnostics(), {dir.file("feed.pcap")}, "udp",
                          capture_options{});
    router route(table, counters, test::stdio_diagnostics());
    ASSERT_TRUE(source.attach_router(
        [&](dataBuffer& msg, const details::ip_endpoint& to) { return route.route(msg, to); }));
    source.attach_counters(counters);
    test::stdout_capture err(STDERR_FILENO);
    source.prepare();
    std::vector<std::string> emitted;
    for (int pass = 0; pass < 2; ++pass) {
        source.run_pass([&](data_t msg) {
            emitted.emplace_back(msg->buf, msg->length);
            return true;
        });
    }
    EXPECT_EQ(err.stop(),
              "More than 3 destinations: messages to the others are not sent, counted as "
              "destination_limit_dropped\n");
    std::vector<std::string> expected = sent;
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(emitted, expected);
    EXPECT_EQ(counters.destination_limit_dropped.get(), 2U * 12U);
    EXPECT_EQ(counters.unmapped_dropped.get(), 0U);
    EXPECT_EQ(table.overflow(), 2U);
}

}  // namespace
}  // namespace kor

namespace kor {
namespace {

// The bytes of an IPv4 destination as the first bytes of an IPv6 one are another destination:
// each gets its own channel and an output of its own family.
TEST(ChannelTable, DestinationsOfBothFamiliesAreToldApart) {
    channel_table table(rules({"[ff05::1]:5000=239.1.1.1:6000"}));
    endpoint v6;
    v6.family = details::ip_family::v6;
    v6.address = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.port = 5000;
    endpoint v6_same_bytes = v6;
    v6_same_bytes.address = {10, 1, 0, 1};
    const endpoint v4 = destination(1, 5000);
    const uint32_t a = table.channel_for(v6);
    const uint32_t b = table.channel_for(v6_same_bytes);
    const uint32_t c = table.channel_for(v4);
    EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({0, 1, 2}));
    const channel_table::output& mapped = table.out(table.get(a).outputs[0]);
    EXPECT_EQ(mapped.name, "239.1.1.1:6000");
    EXPECT_EQ(mapped.address.any.sa_family, AF_INET);
    EXPECT_EQ(ntohs(mapped.address.v4.sin_port), 6000);
    const channel_table::output& same = table.out(table.get(b).outputs[0]);
    EXPECT_EQ(same.name, "[a01:1::]:5000");
    EXPECT_EQ(same.address.any.sa_family, AF_INET6);
    EXPECT_EQ(details::socket_address_length(same.address), sizeof(sockaddr_in6));
    EXPECT_EQ(ntohs(same.address.v6.sin6_port), 5000);
    EXPECT_EQ(memcmp(&same.address.v6.sin6_addr, v6_same_bytes.address.data(), 16), 0);
    EXPECT_EQ(table.out(table.get(c).outputs[0]).name, "10.1.0.1:5000");
    EXPECT_EQ(table.channel_for(v6), a);
}

}  // namespace
}  // namespace kor

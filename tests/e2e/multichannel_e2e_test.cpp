// Multi-channel replays by the real binary (--destination capture): every datagram to its
// captured destination on one timeline (multicast groups across two network namespaces,
// unicast on loopback), remap rules and their precedence, A/B duplication, unmapped
// destinations dropped, a destination that refuses datagrams; the listing of a capture's
// destinations; refused rules and map files; the per-destination figures of the summary and
// of the statistics file against what each receiver counted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/json_line.h"
#include "support/loopback_peer.h"
#include "support/netns_pair.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"

namespace kor::test {
namespace {

// One captured datagram: its destination as "a.b.c.d:port" and its payload.
struct message {
    std::string to;
    std::string payload;
};

std::string endpoint(const std::string& address, uint16_t port) {
    return address + ":" + std::to_string(port);
}

// `count` messages spread over `destinations` in an irregular order, each payload naming its
// destination and its place in the capture, of lengths that differ from one to the next.
std::vector<message> interleaved(const std::vector<std::string>& destinations, size_t count) {
    std::vector<message> out;
    uint32_t x = 12345;
    for (size_t i = 0; i < count; ++i) {
        x = x * 1103515245U + 12345U;
        const std::string& to = destinations[(x >> 16) % destinations.size()];
        out.push_back({to, to + " #" + std::to_string(i) + " " +
                               std::string(1 + (i * 37) % 180, static_cast<char>('a' + i % 26))});
    }
    return out;
}

// A capture of the messages, each a UDP frame to its destination, in order.
void write_messages(const std::string& path, const std::vector<message>& messages) {
    std::vector<frame_t> frames;
    for (const message& m : messages) {
        const auto colon = m.to.find(':');
        frame_options o;
        o.dst_ip = ipv4(m.to.substr(0, colon).c_str());
        o.dst_port = static_cast<uint16_t>(std::stoul(m.to.substr(colon + 1)));
        frames.push_back(udp_frame(m.payload, o));
    }
    write_capture(path, frames);
}

// The payloads of the messages captured for any of `captured`, in capture order.
std::vector<std::string> payloads_to(const std::vector<message>& messages,
                                     const std::set<std::string>& captured) {
    std::vector<std::string> out;
    for (const message& m : messages) {
        if (captured.count(m.to) != 0) {
            out.push_back(m.payload);
        }
    }
    return out;
}

struct figures {
    uint64_t messages = 0;
    uint64_t bytes = 0;
    uint64_t send_errors = 0;
    friend bool operator==(const figures&, const figures&) = default;
};

using figures_by_destination = std::map<std::string, figures>;

void PrintTo(const figures& f, std::ostream* os) {
    *os << "{messages=" << f.messages << " bytes=" << f.bytes << " send_errors=" << f.send_errors
        << "}";
}

figures counted(const std::vector<std::string>& datagrams) {
    figures f;
    for (const std::string& d : datagrams) {
        ++f.messages;
        f.bytes += d.size();
    }
    return f;
}

// The key=value pairs of the first line of `text` that starts with `head`.
std::map<std::string, std::string> pairs_of_line(const std::string& text, const std::string& head) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(head, 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(head.size()));
        for (std::string word; words >> word;) {
            const auto equals = word.find('=');
            out[word.substr(0, equals)] =
                equals == std::string::npos ? "" : word.substr(equals + 1);
        }
        break;
    }
    return out;
}

// The summary-destination lines of a run's standard error, by address; each address once.
figures_by_destination summary_destinations(const std::string& err) {
    figures_by_destination out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const std::string head = "summary-destination: ";
        if (line.rfind(head, 0) != 0) {
            continue;
        }
        const auto kv = pairs_of_line(line, head);
        const std::string address = kv.count("address") != 0 ? kv.at("address") : "?";
        EXPECT_EQ(out.count(address), 0U) << "twice: " << address;
        out[address] = {std::stoull(kv.at("messages")), std::stoull(kv.at("bytes")),
                        std::stoull(kv.at("send_errors"))};
    }
    return out;
}

// The "destinations" object of the last record of a statistics file (the final one).
figures_by_destination json_destinations(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        last = line;
    }
    figures_by_destination out;
    const auto record = parse_json_object(last);
    EXPECT_TRUE(record) << last;
    if (!record) {
        return out;
    }
    EXPECT_TRUE(record->at("final").boolean);
    const json_value& destinations = record->at("destinations");
    EXPECT_EQ(destinations.kind, json_value::OBJECT);
    const auto each = parse_json_object(destinations.text);
    EXPECT_TRUE(each) << destinations.text;
    for (const auto& [address, value] : each.value_or(json_object{})) {
        const auto f = parse_json_object(value.text);
        EXPECT_TRUE(f) << address;
        if (f) {
            out[address] = {static_cast<uint64_t>(f->at("messages").number),
                            static_cast<uint64_t>(f->at("bytes").number),
                            static_cast<uint64_t>(f->at("send_errors").number)};
        }
    }
    return out;
}

// A receiver's socket on `address`:`port`; ok() tells whether the port could be had.
std::unique_ptr<udp_peer> receiver(const std::string& address, uint16_t port) {
    udp_peer_options o;
    o.bind_ip = address;
    o.port = port;
    return std::make_unique<udp_peer>(o);
}

// Sends one datagram from the test itself.
bool send_control(const std::string& address, uint16_t port, const std::string& payload) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool sent = fd >= 0 && sendto(fd, payload.data(), payload.size(), 0,
                                        reinterpret_cast<const sockaddr*>(&to),
                                        sizeof(to)) == static_cast<ssize_t>(payload.size());
    if (fd >= 0) {
        close(fd);
    }
    return sent;
}

// Nothing but the control datagram reaches `peer`: anything the sender had sent it would have
// been queued ahead of it.
void expect_nothing_but_control(udp_peer& peer, const std::string& address) {
    ASSERT_TRUE(send_control(address, peer.port(), "control"));
    ASSERT_TRUE(peer.wait_for_count(1));
    EXPECT_EQ(peer.datagrams(), std::vector<std::string>{"control"});
}

class MultiChannelE2E : public ::testing::Test {
protected:
    // Replays the capture with --destination capture to the end and returns what it printed.
    run_result replay(std::vector<std::string> args) {
        args.insert(args.begin(), {"--filepath", capture_, "--filetype", "1", "--filter", "udp",
                                   "--protocol", "udp", "--destination", "capture",
                                   "--exit-when-done", "1", "--stats-file", stats_});
        run_result r = run_binary(args);
        EXPECT_TRUE(r.status.exited && r.status.code == 0) << "status " << r.status.code << "\n"
                                                           << r.err;
        return r;
    }

    // Distinct ports, each free on loopback a moment ago.
    std::vector<uint16_t> ports(size_t n) {
        std::set<uint16_t> seen;
        while (seen.size() < n) {
            seen.insert(free_port(true));
        }
        return {seen.begin(), seen.end()};
    }

    temp_dir dir_;
    std::string capture_ = dir_.file("feed.pcap");
    std::string stats_ = dir_.file("stats.jsonl");
};

// Four groups and two unicast receivers on one timeline, sent from one namespace through its
// device to receivers in the other: each group's receiver gets its own messages in order, a
// receiver of every group the groups' messages in the capture's order. A subnet broadcast in
// the capture is refused by the system (no SO_BROADCAST); it is counted there and nothing
// else is held up.
TEST_F(MultiChannelE2E, CapturedGroupsAndUnicastGoToTheirOwnReceiversOnOneTimeline) {
    netns_pair net;
    if (!net.ok()) {
        GTEST_SKIP() << "cannot create network namespaces here";
    }
    // A fresh namespace: every port is free.
    constexpr uint16_t GROUP_PORT = 30001;
    const std::vector<std::string> groups = {"239.1.1.1", "239.1.1.2", "239.1.1.3", "239.1.1.4"};
    const std::string unicast_1 = endpoint(netns_pair::ADDR_B, 31001);
    const std::string unicast_2 = endpoint(netns_pair::ADDR_B, 31002);
    const std::string broadcast = "198.18.0.255:31003";
    std::vector<std::string> destinations = {unicast_1, unicast_2, broadcast};
    std::set<std::string> group_destinations;
    for (const std::string& g : groups) {
        destinations.push_back(endpoint(g, GROUP_PORT));
        group_destinations.insert(endpoint(g, GROUP_PORT));
    }
    const std::vector<message> messages = interleaved(destinations, 280);
    write_messages(capture_, messages);

    // Each group's receiver is bound to its group, so it cannot take another group's
    // datagrams on the same port; the receiver of every group is bound to the port alone.
    std::map<std::string, std::unique_ptr<udp_peer>> receivers;
    std::unique_ptr<udp_peer> every_group;
    ASSERT_TRUE(netns_pair::run_in(net.ns_b(), [&] {
        udp_peer_options o;
        o.port = GROUP_PORT;
        o.iface_ip = netns_pair::ADDR_B;
        for (const std::string& g : groups) {
            o.bind_ip = g;
            o.group = g;
            receivers[endpoint(g, GROUP_PORT)] = std::make_unique<udp_peer>(o);
        }
        o.bind_ip = "0.0.0.0";
        o.group.clear();
        o.more_groups = groups;
        every_group = std::make_unique<udp_peer>(o);
        receivers[unicast_1] = receiver(netns_pair::ADDR_B, 31001);
        receivers[unicast_2] = receiver(netns_pair::ADDR_B, 31002);
    }));
    for (const auto& [to, peer] : receivers) {
        ASSERT_TRUE(peer->ok()) << to;
    }
    ASSERT_TRUE(every_group->ok());

    // The sending namespace has no route to any group: only the device gets them out.
    run_result r;
    ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] { r = replay({"--device", net.dev_a()}); }));

    figures_by_destination expected;
    for (const auto& [to, peer] : receivers) {
        SCOPED_TRACE(to);
        const std::vector<std::string> own = payloads_to(messages, {to});
        ASSERT_FALSE(own.empty());
        ASSERT_TRUE(peer->wait_for_count(own.size())) << peer->count() << " of " << own.size();
        EXPECT_TRUE(peer->datagrams() == own);
        expected[to] = counted(peer->datagrams());
    }
    const std::vector<std::string> group_order = payloads_to(messages, group_destinations);
    ASSERT_TRUE(every_group->wait_for_count(group_order.size()));
    EXPECT_TRUE(every_group->datagrams() == group_order);

    const uint64_t refused = payloads_to(messages, {broadcast}).size();
    expected[broadcast] = {0, 0, refused};
    EXPECT_EQ(summary_destinations(r.err), expected) << r.err;
    EXPECT_EQ(json_destinations(stats_), expected);
    const auto summary = pairs_of_line(r.err, "summary: ");
    EXPECT_EQ(summary.at("destinations"), "7");
    EXPECT_EQ(summary.at("send_errors"), std::to_string(refused));
    EXPECT_EQ(summary.at("messages"), std::to_string(messages.size() - refused));
    EXPECT_NE(r.err.find("not sent to " + broadcast + ": Permission denied"), std::string::npos)
        << r.err;
    // Sockets of the namespaces go before the namespaces do.
    receivers.clear();
    every_group.reset();
}

// A unicast destination on the link that never answers (no neighbour entry can be made):
// the system holds its datagrams while it asks, charged to the one sending socket, and then
// drops them. They must not fill that socket, or every other destination would wait for the
// system to give up on the neighbour, a few seconds each time; the socket never being full
// (no partial send) shows that none did.
TEST_F(MultiChannelE2E, UnicastDestinationThatNeverAnswersHoldsUpNoOther) {
    netns_pair net;
    if (!net.ok()) {
        GTEST_SKIP() << "cannot create network namespaces here";
    }
    const std::string group = "239.1.1.5:30001";
    const std::string silent = "198.18.0.77:31001";  // on the link; nobody has the address
    const std::vector<message> messages = interleaved({group, silent}, 6000);
    write_messages(capture_, messages);
    std::unique_ptr<udp_peer> peer;
    ASSERT_TRUE(netns_pair::run_in(net.ns_b(), [&] {
        udp_peer_options o;
        o.bind_ip = "239.1.1.5";
        o.port = 30001;
        o.group = "239.1.1.5";
        o.iface_ip = netns_pair::ADDR_B;
        peer = std::make_unique<udp_peer>(o);
    }));
    ASSERT_TRUE(peer->ok());

    run_result r;
    ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] { r = replay({"--device", net.dev_a()}); }));

    const std::vector<std::string> own = payloads_to(messages, {group});
    ASSERT_TRUE(peer->wait_for_count(own.size()));
    EXPECT_TRUE(peer->datagrams() == own);
    EXPECT_EQ(pairs_of_line(r.err, "summary: ").at("partial_sends"), "0") << r.err;
    peer.reset();
}

// Every form of rule in one run, from a map file and from --map: address and port beats
// address, address beats port; a missing part keeps the captured one; a destination no rule
// names goes out as captured. Captured addresses are loopback ones too, so a datagram sent
// where no rule says stays on this host, and the summary, which names every destination the
// run sent to, would show it.
TEST_F(MultiChannelE2E, RemapRulesOfEveryFormAndTheirPrecedence) {
    const std::vector<uint16_t> p = ports(5);
    const uint16_t q1 = p[0], q2 = p[1], q3 = p[2], p1 = p[3], p3 = p[4];
    const std::string c1 = endpoint("127.0.1.1", q1);  // address:port, address and port rules
    const std::string c2 = endpoint("127.0.1.1", q2);  // address and port rules
    const std::string c3 = endpoint("127.0.1.3", q1);  // a port rule
    const std::string c4 = endpoint("127.0.1.4", q2);  // a port rule to another address
    const std::string c5 = endpoint("127.0.1.5", q3);  // none
    const std::vector<message> messages = interleaved({c1, c2, c3, c4, c5}, 200);
    write_messages(capture_, messages);
    const std::string map_file = dir_.file("lab.map");
    {
        std::ofstream out(map_file);
        out << "# lab receivers\n"
            << c1 << " = " << endpoint("127.0.0.11", p1) << "\n"
            << "127.0.1.1=127.0.0.12   # keeps the port\n";
    }

    const std::map<std::string, std::string> routed = {
        {c1, endpoint("127.0.0.11", p1)},
        {c2, endpoint("127.0.0.12", q2)},
        {c3, endpoint("127.0.1.3", p3)},
        {c4, endpoint("127.0.0.14", q2)},
        {c5, c5},
    };
    std::map<std::string, std::unique_ptr<udp_peer>> receivers;
    for (const auto& [from, to] : routed) {
        const auto colon = to.find(':');
        receivers[to] =
            receiver(to.substr(0, colon), static_cast<uint16_t>(std::stoul(to.substr(colon + 1))));
        ASSERT_TRUE(receivers[to]->ok()) << to;
    }

    const run_result r = replay({"--map-file", map_file, "--map",
                                 ":" + std::to_string(q1) + "=:" + std::to_string(p3), "--map",
                                 ":" + std::to_string(q2) + "=127.0.0.14"});

    figures_by_destination expected;
    for (const auto& [from, to] : routed) {
        SCOPED_TRACE(from + " -> " + to);
        const std::vector<std::string> own = payloads_to(messages, {from});
        udp_peer& peer = *receivers.at(to);
        ASSERT_TRUE(peer.wait_for_count(own.size())) << peer.count() << " of " << own.size();
        EXPECT_TRUE(peer.datagrams() == own);
        expected[to] = counted(own);
    }
    EXPECT_EQ(summary_destinations(r.err), expected) << r.err;
    EXPECT_EQ(json_destinations(stats_), expected);
    // The settings block counts the command line's rules and names the file.
    EXPECT_NE(r.out.find("map: 2 rules and " + map_file + "\n"), std::string::npos) << r.out;
}

// One captured group to an A and a B line: each line gets every message of the group, in
// order, and the destination beside it is untouched.
TEST_F(MultiChannelE2E, ABDuplicationDeliversEachMessageToBothLines) {
    const std::vector<uint16_t> p = ports(3);
    const std::string group = endpoint("239.7.7.7", 30001);
    const std::string other = endpoint("127.0.1.9", p[0]);
    const std::string line_a = endpoint("127.0.0.21", p[1]);
    const std::string line_b = endpoint("127.0.0.22", p[2]);
    const std::vector<message> messages = interleaved({group, other}, 150);
    write_messages(capture_, messages);
    auto a = receiver("127.0.0.21", p[1]);
    auto b = receiver("127.0.0.22", p[2]);
    auto o = receiver("127.0.1.9", p[0]);
    ASSERT_TRUE(a->ok() && b->ok() && o->ok());

    const run_result r = replay({"--map", group + "=" + line_a + "," + line_b});

    const std::vector<std::string> own = payloads_to(messages, {group});
    const std::vector<std::string> others = payloads_to(messages, {other});
    ASSERT_TRUE(a->wait_for_count(own.size()));
    ASSERT_TRUE(b->wait_for_count(own.size()));
    ASSERT_TRUE(o->wait_for_count(others.size()));
    EXPECT_TRUE(a->datagrams() == own);
    EXPECT_TRUE(b->datagrams() == own);
    EXPECT_TRUE(o->datagrams() == others);
    const figures_by_destination expected = {
        {line_a, counted(own)}, {line_b, counted(own)}, {other, counted(others)}};
    EXPECT_EQ(summary_destinations(r.err), expected) << r.err;
    EXPECT_EQ(json_destinations(stats_), expected);
    // The run's own figures count each message once, however many lines it went to.
    const auto summary = pairs_of_line(r.err, "summary: ");
    EXPECT_EQ(summary.at("messages"), std::to_string(messages.size()));
}

TEST_F(MultiChannelE2E, UnmappedDestinationsAreDroppedAndCounted) {
    const std::vector<uint16_t> p = ports(2);
    const std::string mapped = endpoint("127.0.1.1", 30001);
    const std::string unmapped = endpoint("127.0.1.2", p[0]);
    const std::string to = endpoint("127.0.0.31", p[1]);
    const std::vector<message> messages = interleaved({mapped, unmapped}, 120);
    write_messages(capture_, messages);
    auto target = receiver("127.0.0.31", p[1]);
    auto bystander = receiver("127.0.1.2", p[0]);  // where the unmapped ones would go
    ASSERT_TRUE(target->ok() && bystander->ok());

    const run_result r = replay({"--map", "127.0.1.1=" + to, "--unmapped", "drop"});

    const std::vector<std::string> own = payloads_to(messages, {mapped});
    ASSERT_TRUE(target->wait_for_count(own.size()));
    EXPECT_TRUE(target->datagrams() == own);
    expect_nothing_but_control(*bystander, "127.0.1.2");
    const auto summary = pairs_of_line(r.err, "summary: ");
    EXPECT_EQ(summary.at("messages"), std::to_string(own.size()));
    EXPECT_EQ(summary.at("unmapped_dropped"), std::to_string(messages.size() - own.size()));
    EXPECT_EQ(summary.at("destinations"), "1");
    EXPECT_EQ(summary_destinations(r.err), (figures_by_destination{{to, counted(own)}}));
    EXPECT_NE(r.out.find("unmapped: drop\n"), std::string::npos);
}

// A rule that routed no captured destination, a typo in its FROM or one outranked by a more
// specific rule, is named at the end: the datagrams it was meant for went where they were
// captured to (or to the rule that won), and nothing said so. The rules that applied are not.
TEST_F(MultiChannelE2E, AMapRuleThatAppliedToNothingIsNamed) {
    const std::vector<uint16_t> p = ports(1);
    const std::string captured = endpoint("127.0.1.1", 30001);
    const std::string to = endpoint("127.0.0.32", p[0]);
    const std::vector<message> messages = interleaved({captured}, 20);
    write_messages(capture_, messages);
    auto target = receiver("127.0.0.32", p[0]);
    ASSERT_TRUE(target->ok());

    const std::string typo = "127.0.11.1=" + to;
    const std::string outranked = ":30001=" + endpoint("127.0.0.33", p[0]);
    const run_result r = replay({"--map", typo, "--map", "127.0.1.1=" + to, "--map", outranked});

    ASSERT_TRUE(target->wait_for_count(messages.size()));
    EXPECT_EQ(r.status.code, 0) << r.err;
    std::vector<std::string> warnings;
    for (const std::string& line : lines_of(r.err)) {
        if (line.rfind("warning: ", 0) == 0) {
            warnings.push_back(line);
        }
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"warning: map rule " + typo +
                                            ": it applied to no captured destination of the run",
                                        "warning: map rule " + outranked +
                                            ": it applied to no captured destination of the run"}))
        << r.err;
}

// A feed with far more destinations than a few thousand: 10,000 addresses on loopback, each
// its own destination, every message sent to its own (--unmapped send keeps them all), none
// counted as dropped, none refused for want of room.
TEST_F(MultiChannelE2E, TenThousandDestinationsAreEachSentTo) {
    constexpr size_t DESTINATIONS = 10000;
    const uint16_t port = ports(1).front();
    std::vector<message> messages;
    for (size_t i = 0; i < DESTINATIONS; ++i) {
        const std::string address =
            "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
        messages.push_back({endpoint(address, port), "#" + std::to_string(i)});
    }
    write_messages(capture_, messages);
    // One socket takes every loopback address's datagrams to the port.
    auto every = receiver("0.0.0.0", port);
    ASSERT_TRUE(every->ok());

    // Paced, so that a loaded machine's receiver keeps up and loses nothing.
    const run_result r = replay({"--pps", "20000"});

    ASSERT_TRUE(every->wait_for_count(messages.size())) << every->count();
    std::vector<std::string> expected;
    for (const message& m : messages) {
        expected.push_back(m.payload);
    }
    EXPECT_TRUE(every->datagrams() == expected);
    const auto summary = pairs_of_line(r.err, "summary: ");
    EXPECT_EQ(summary.at("messages"), std::to_string(DESTINATIONS));
    EXPECT_EQ(summary.at("destinations"), std::to_string(DESTINATIONS));
    EXPECT_EQ(summary.count("unmapped_dropped"), 0U) << r.err;
    EXPECT_EQ(summary.count("destination_limit_dropped"), 0U) << r.err;
    EXPECT_EQ(r.err.find("More than "), std::string::npos) << r.err;
}

// A destination the system refuses (a broadcast address without SO_BROADCAST): its datagrams
// are counted as its send errors, also when it is one of two lines, and every other
// destination gets everything, in order.
TEST_F(MultiChannelE2E, SendErrorsAreCountedForTheirDestinationAndTheOthersGetEverything) {
    const std::vector<uint16_t> p = ports(3);
    const std::string both = endpoint("127.0.1.1", p[0]);     // a good line and a refused one
    const std::string refused = endpoint("127.0.1.2", p[1]);  // only a refused one
    const std::string plain = endpoint("127.0.1.3", p[2]);    // sent as captured
    const std::string good = endpoint("127.0.0.41", p[0]);
    const std::string broadcast_a = endpoint("127.255.255.255", p[0]);
    const std::string broadcast_b = endpoint("127.255.255.255", p[1]);
    const std::vector<message> messages = interleaved({both, refused, plain}, 150);
    write_messages(capture_, messages);
    auto good_peer = receiver("127.0.0.41", p[0]);
    auto plain_peer = receiver("127.0.1.3", p[2]);
    ASSERT_TRUE(good_peer->ok() && plain_peer->ok());

    const run_result r = replay(
        {"--map", both + "=" + good + ",127.255.255.255", "--map", refused + "=127.255.255.255"});

    const std::vector<std::string> to_both = payloads_to(messages, {both});
    const std::vector<std::string> to_plain = payloads_to(messages, {plain});
    const uint64_t to_refused = payloads_to(messages, {refused}).size();
    ASSERT_TRUE(good_peer->wait_for_count(to_both.size()));
    ASSERT_TRUE(plain_peer->wait_for_count(to_plain.size()));
    EXPECT_TRUE(good_peer->datagrams() == to_both);
    EXPECT_TRUE(plain_peer->datagrams() == to_plain);
    const figures_by_destination expected = {
        {good, counted(to_both)},
        {broadcast_a, {0, 0, to_both.size()}},
        {broadcast_b, {0, 0, to_refused}},
        {plain, counted(to_plain)},
    };
    EXPECT_EQ(summary_destinations(r.err), expected) << r.err;
    EXPECT_EQ(json_destinations(stats_), expected);
    const auto summary = pairs_of_line(r.err, "summary: ");
    EXPECT_EQ(summary.at("send_errors"), std::to_string(to_both.size() + to_refused));
    EXPECT_NE(r.err.find("not sent to 127.255.255.255:"), std::string::npos) << r.err;
}

// Captured TCP goes as its reassembled messages, each as a datagram to the destination of
// its own stream, however the two streams' segments interleave.
TEST_F(MultiChannelE2E, ReassembledTcpStreamsGoToTheirOwnDestinations) {
    const std::vector<uint16_t> p = ports(2);
    const std::vector<std::string> to = {endpoint("127.0.1.1", p[0]), endpoint("127.0.1.2", p[1])};
    std::vector<frame_t> frames;
    std::vector<std::vector<std::string>> expected(2);
    std::vector<uint32_t> next_sequence = {1, 1};
    for (size_t i = 0; i < 40; ++i) {
        const size_t stream = (i * 7 / 3) % 2;
        frame_options o;
        o.dst_ip = ipv4(stream == 0 ? "127.0.1.1" : "127.0.1.2");
        o.dst_port = p[stream];
        o.tcp_sequence = next_sequence[stream];
        const std::string payload = to[stream] + " segment " + std::to_string(i);
        next_sequence[stream] += static_cast<uint32_t>(payload.size());
        frames.push_back(tcp_frame(payload, o));
        expected[stream].push_back(payload);
    }
    write_capture(capture_, frames);
    std::vector<std::unique_ptr<udp_peer>> peers;
    peers.push_back(receiver("127.0.1.1", p[0]));
    peers.push_back(receiver("127.0.1.2", p[1]));
    ASSERT_TRUE(peers[0]->ok() && peers[1]->ok());

    std::vector<std::string> args = {"--filepath",    capture_,  "--filetype",       "1",
                                     "--filter",      "tcp",     "--protocol",       "udp",
                                     "--destination", "capture", "--exit-when-done", "1"};
    const run_result r = run_binary(args);
    EXPECT_EQ(r.status.code, 0) << r.err;

    for (size_t stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE(to[stream]);
        ASSERT_TRUE(peers[stream]->wait_for_count(expected[stream].size()))
            << peers[stream]->count() << "\n"
            << r.err;
        EXPECT_EQ(peers[stream]->datagrams(), expected[stream]);
    }
    EXPECT_EQ(summary_destinations(r.err), (figures_by_destination{{to[0], counted(expected[0])},
                                                                   {to[1], counted(expected[1])}}));
}

// What a user runs first to write a map: each destination with its message and byte counts,
// the most bytes first and equal counts by address (as numbers: .9 before .10), then the
// totals; nothing is sent. Frames the filter leaves out and empty payloads are not counted;
// IPv6 destinations are named too.
TEST_F(MultiChannelE2E, ListDestinationsPrintsTheCapturesCountsAndSendsNothing) {
    const uint16_t port = ports(1)[0];
    frame_options group;
    group.dst_ip = ipv4("239.1.1.1");
    group.dst_port = 30001;
    frame_options unicast;
    unicast.dst_ip = ipv4("127.0.1.1");
    unicast.dst_port = port;
    frame_options other = group;
    other.dst_ip = ipv4("239.1.1.2");
    frame_options tenth = group;
    tenth.dst_ip = ipv4("239.1.1.10");
    frame_options ninth = group;
    ninth.dst_ip = ipv4("239.1.1.9");
    layered_options v6;
    v6.ip_version = 6;
    write_capture(capture_,
                  {udp_frame(std::string(10, 'a'), group), udp_frame(std::string(7, 'b'), unicast),
                   tcp_frame(std::string(50, 'c'), group),  // not "udp"
                   udp_frame(std::string(20, 'd'), group),
                   udp_frame("", other),  // no payload: nothing to send
                   layered_frame(std::string(5, 'e'), v6), udp_frame(std::string(30, 'f'), group),
                   udp_frame(std::string(60, 'h'), tenth), udp_frame(std::string(60, 'i'), ninth),
                   udp_frame(std::string(100, 'g'), unicast)});
    auto peer = receiver("127.0.1.1", port);
    ASSERT_TRUE(peer->ok());

    const run_result r = run_binary(
        {"--filepath", capture_, "--filetype", "1", "--filter", "udp", "--list-destinations"});

    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, endpoint("127.0.1.1", port) +
                         " messages=2 bytes=107\n"
                         "239.1.1.1:30001 messages=3 bytes=60\n"
                         "239.1.1.9:30001 messages=1 bytes=60\n"
                         "239.1.1.10:30001 messages=1 bytes=60\n"
                         "[fd00::2]:5000 messages=1 bytes=5\n"
                         "total destinations=5 messages=8 bytes=292\n");
    EXPECT_EQ(r.err, "");
    expect_nothing_but_control(*peer, "127.0.1.1");
}

// One line of a listing: the counts and where the messages go.
struct listed {
    uint64_t messages = 0;
    uint64_t bytes = 0;
    std::vector<std::string> to;  // empty: dropped
};

// The lines of a listing with a map, by captured destination, in the order printed.
std::vector<std::pair<std::string, listed>> parse_listing(const std::string& out) {
    std::vector<std::pair<std::string, listed>> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("total ", 0) == 0) {
            continue;
        }
        const std::string arrow = " → ";
        const size_t at = line.find(arrow);
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos) {
            continue;
        }
        listed l;
        const std::string head = line.substr(0, line.find(' '));
        const auto kv = pairs_of_line(line.substr(0, at), head + " ");
        l.messages = std::stoull(kv.at("messages"));
        l.bytes = std::stoull(kv.at("bytes"));
        const std::string where = line.substr(at + arrow.size());
        if (where != "dropped") {
            std::istringstream targets(where);
            for (std::string t; std::getline(targets, t, ',');) {
                l.to.push_back(t.substr(t.find_first_not_of(' ')));
            }
        }
        rows.emplace_back(head, l);
    }
    return rows;
}

// The listing with a map is a dry run: each captured destination with where the run sends
// it, copies and all, or "dropped". The run with the same map, to receivers made where the
// listing says, then delivers to exactly those and nowhere else.
TEST_F(MultiChannelE2E, ListDestinationsWithAMapShowsWhereTheRunSendsEach) {
    const std::vector<uint16_t> p = ports(6);
    const uint16_t q1 = p[0], q2 = p[1], q3 = p[2], p1 = p[3], p2 = p[4], p3 = p[5];
    const std::string c1 = endpoint("127.0.1.1", q1);  // to an A and a B line
    const std::string c2 = endpoint("127.0.1.2", q2);  // an address rule, the port kept
    const std::string c3 = endpoint("127.0.1.3", q3);  // no rule: dropped
    const std::string c4 = endpoint("127.0.1.4", q1);  // a port rule, the address kept
    const std::vector<message> messages = interleaved({c1, c2, c3, c4}, 160);
    write_messages(capture_, messages);
    const std::string map_file = dir_.file("lab.map");
    {
        std::ofstream out(map_file);
        out << "# A and B\n"
            << c1 << "=" << endpoint("127.0.0.51", p1) << "," << endpoint("127.0.0.52", p2)
            << "\n127.0.1.2=127.0.0.53\n:" << q1 << "=:" << p3 << "\n";
    }
    const std::vector<std::string> map_args = {"--map-file", map_file, "--unmapped", "drop"};
    std::vector<std::string> args = {"--filepath",    capture_,  "--filetype",         "1",
                                     "--filter",      "udp",     "--protocol",         "udp",
                                     "--destination", "capture", "--list-destinations"};
    args.insert(args.end(), map_args.begin(), map_args.end());
    const run_result list = run_binary(args);
    ASSERT_TRUE(list.status.exited);
    ASSERT_EQ(list.status.code, 0) << list.err;
    EXPECT_EQ(list.err, "");

    const std::map<std::string, std::vector<std::string>> planned = {
        {c1, {endpoint("127.0.0.51", p1), endpoint("127.0.0.52", p2)}},
        {c2, {endpoint("127.0.0.53", q2)}},
        {c3, {}},
        {c4, {endpoint("127.0.1.4", p3)}},
    };
    const auto rows = parse_listing(list.out);
    ASSERT_EQ(rows.size(), planned.size()) << list.out;
    std::map<std::string, std::unique_ptr<udp_peer>> receivers;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& [captured, l] = rows[i];
        SCOPED_TRACE(captured);
        ASSERT_EQ(planned.count(captured), 1U);
        EXPECT_EQ(l.to, planned.at(captured));
        EXPECT_EQ(l.messages, payloads_to(messages, {captured}).size());
        EXPECT_EQ(l.bytes, counted(payloads_to(messages, {captured})).bytes);
        if (i > 0) {
            EXPECT_LE(l.bytes, rows[i - 1].second.bytes) << "not by bytes";
        }
        for (const std::string& to : l.to) {
            const auto colon = to.find(':');
            receivers[to] = receiver(to.substr(0, colon),
                                     static_cast<uint16_t>(std::stoul(to.substr(colon + 1))));
            ASSERT_TRUE(receivers[to]->ok()) << to;
        }
    }
    auto bystander = receiver("127.0.1.3", q3);  // where the dropped ones would have gone
    ASSERT_TRUE(bystander->ok());

    const run_result r = replay(map_args);

    figures_by_destination expected;
    uint64_t dropped = 0;
    for (const auto& [captured, l] : rows) {
        SCOPED_TRACE(captured);
        const std::vector<std::string> own = payloads_to(messages, {captured});
        if (l.to.empty()) {
            dropped += own.size();
        }
        for (const std::string& to : l.to) {
            udp_peer& peer = *receivers.at(to);
            ASSERT_TRUE(peer.wait_for_count(own.size())) << to;
            EXPECT_TRUE(peer.datagrams() == own) << to;
            expected[to] = counted(own);
        }
    }
    expect_nothing_but_control(*bystander, "127.0.1.3");
    // The run sent to the listed destinations and nowhere else.
    EXPECT_EQ(summary_destinations(r.err), expected) << r.err;
    EXPECT_EQ(pairs_of_line(r.err, "summary: ").at("unmapped_dropped"), std::to_string(dropped));
}

// A rule that cannot be parsed, a map file that cannot be read or holds such a rule, and two
// rules for one destination are refused before anything runs: status 2, one line naming the
// rule, or the file and its line, and no settings block.
TEST_F(MultiChannelE2E, BadRulesAndMapFilesAreRefusedWithTheirText) {
    write_messages(capture_, {{"239.1.1.1:30001", "x"}});
    const std::string bad_file = dir_.file("bad.map");
    {
        std::ofstream out(bad_file);
        out << "# A and B\n239.1.1.1=239.9.9.1,239.9.9.2\n\n239.1.1.2=239.9.9.3:99999\n";
    }
    const std::string good_file = dir_.file("good.map");
    {
        std::ofstream out(good_file);
        out << "239.1.1.1:30001=239.9.9.1\n";
    }
    struct row {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<row> rows = {
        {{"--map", "239.1.1.1:30001=239.9.9.9:0"},
         "bad value for --map: \"239.1.1.1:30001=239.9.9.9:0\": \"0\" is not a port (1-65535); "
         "accepted: a rule "
         "FROM=TO[,TO...], each side address:port, address or :port, an IPv6 address in brackets "
         "([ff05::1]:5000, [ff05::1])"},
        {{"--map", "239.1.1.1"},
         "bad value for --map: \"239.1.1.1\": expected FROM=TO[,TO...]; accepted: a rule "
         "FROM=TO[,TO...], each side "
         "address:port, address or :port, an IPv6 address in brackets ([ff05::1]:5000, "
         "[ff05::1])"},
        {{"--map-file", bad_file},
         bad_file + ":4: Bad map rule \"239.1.1.2=239.9.9.3:99999\": \"99999\" is not a port "
                    "(1-65535)"},
        {{"--map-file", dir_.file("missing.map")},
         "Cannot read map file " + dir_.file("missing.map") + ": No such file or directory"},
        {{"--map-file", dir_.path()}, "Cannot read map file " + dir_.path() + ": Is a directory"},
        {{"--map-file", good_file, "--map", "239.1.1.1:30001=239.9.9.2"},
         "Map rules \"239.1.1.1:30001=239.9.9.1\" and \"239.1.1.1:30001=239.9.9.2\" both name "
         "the same destination"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<std::string> args = {"--filepath",    capture_, "--filetype", "1",
                                         "--filter",      "udp",    "--protocol", "udp",
                                         "--destination", "capture"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const run_result result = run_binary(args);
        EXPECT_TRUE(result.status.exited);
        EXPECT_EQ(result.status.code, 2);
        EXPECT_EQ(result.err, r.line + "\n");
        EXPECT_EQ(result.out.find("filepath: "), std::string::npos) << "a settings block";
    }
}

// A device that cannot be used is named with what was to be sent through it: the captured
// destinations, not the --ip and --port that play no part.
TEST_F(MultiChannelE2E, DeviceThatCannotBeUsedIsNamedWithTheCapturedDestinations) {
    write_messages(capture_, {{"127.0.1.1:30001", "x"}});
    const run_result r =
        run_binary({"--filepath", capture_, "--filetype", "1", "--filter", "udp", "--protocol",
                    "udp", "--destination", "capture", "--device", "nosuchdev0"});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err.rfind("Cannot send to the captured destinations through device nosuchdev0: "
                          "No such device\n",
                          0),
              0U)
        << r.err;
}

}  // namespace
}  // namespace kor::test

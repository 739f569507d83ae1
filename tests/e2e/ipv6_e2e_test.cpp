// IPv6 with the real binary: TCP over ::1 (the newest client, fan-out, reconnects) and on ::
// for clients of both families; UDP unicast over ::1; --source seen as the datagrams' sender;
// IPv6 multicast between two network namespaces; a capture of both families replayed to its
// captured destinations, with maps across the families, and its listing. Every test skips
// where this host cannot use ::1 (or cannot make the namespaces).
#include <arpa/inet.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/loopback_peer.h"
#include "support/netns_pair.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kor::test {
namespace {

class Ipv6E2E : public sender_test {
protected:
    void SetUp() override {
        if (!ipv6_loopback_available()) {
            GTEST_SKIP() << "this host cannot bind ::1 (IPv6 off on loopback)";
        }
    }
};

std::string v6_client_line(const tcp_peer& client, const std::string& event) {
    return "client [::1]:" + std::to_string(client.local_port()) + " " + event + "\n";
}

TEST_F(Ipv6E2E, TcpOverLoopbackStreamsToTheNewestClientAndTakesReconnects) {
    const std::string content = pattern_payload(30000);
    write_file(dir_.file("data"), content);
    start({"--filepath", dir_.file("data"), "--ip", "::1", "--loopback", "0", "--mbps", "4"});
    ASSERT_TRUE(sender_.wait_for_stdout("address: [::1]:" + std::to_string(port_) + "\n"));
    auto first =
        connect_when_listening(port_, read_mode::everything, std::chrono::seconds(10), 0, 0, "::1");
    ASSERT_TRUE(first);
    ASSERT_TRUE(sender_.wait_for_stderr(v6_client_line(*first, "connected")));
    ASSERT_TRUE(first->wait_for_size(content.size()));
    EXPECT_TRUE(first->bytes().substr(0, content.size()) == content);

    auto second =
        connect_when_listening(port_, read_mode::everything, std::chrono::seconds(10), 0, 0, "::1");
    ASSERT_TRUE(second);
    ASSERT_TRUE(sender_.wait_for_stderr(
        "client [::1]:" + std::to_string(first->local_port()) +
        " replaced by [::1]:" + std::to_string(second->local_port()) + "\n"));
    EXPECT_TRUE(first->wait_for_eof());
    ASSERT_TRUE(second->wait_for_size(1000));

    // Gone and back: a new connection gets the stream again.
    second->disconnect(false);
    // "gone", or "lost: ..." when its close met data still unread and reset the connection.
    const std::string gone = v6_client_line(*second, "gone");
    const std::string lost = "client [::1]:" + std::to_string(second->local_port()) + " lost: ";
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string err = sender_.stderr_text();
            return err.find(gone) != std::string::npos || err.find(lost) != std::string::npos;
        },
        std::chrono::seconds(10)))
        << sender_.stderr_text();
    auto third =
        connect_when_listening(port_, read_mode::everything, std::chrono::seconds(10), 0, 0, "::1");
    ASSERT_TRUE(third);
    ASSERT_TRUE(third->wait_for_size(1000));
    stop_with(SIGINT);
    const auto summary = summary_of(sender_.stderr_text());
    EXPECT_EQ(summary.at("clients"), "3");
    EXPECT_EQ(summary.at("clients_replaced"), "1");
}

TEST_F(Ipv6E2E, TcpFanoutOverLoopbackGivesEveryClientTheWholeStream) {
    const std::string content = pattern_payload(50000, 3);
    write_file(dir_.file("data"), content);
    start({"--filepath", dir_.file("data"), "--ip", "::1", "--fanout", "1", "--exit-when-done", "1",
           "--mbps", "1"});
    auto a =
        connect_when_listening(port_, read_mode::everything, std::chrono::seconds(10), 0, 0, "::1");
    ASSERT_TRUE(a);
    ASSERT_TRUE(sender_.wait_for_stderr(v6_client_line(*a, "connected")));
    auto b =
        connect_when_listening(port_, read_mode::everything, std::chrono::seconds(10), 0, 0, "::1");
    ASSERT_TRUE(b);
    ASSERT_TRUE(a->wait_for_eof(std::chrono::seconds(20)));
    ASSERT_TRUE(b->wait_for_eof(std::chrono::seconds(20)));
    EXPECT_TRUE(a->bytes() == content) << a->size();
    // The second joined later: it has a tail of the stream, whole from where it joined.
    ASSERT_GT(b->size(), 0U);
    EXPECT_TRUE(content.compare(content.size() - b->size(), b->size(), b->bytes()) == 0);
    const auto status = sender_.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

// On :: the listener takes clients of both families, an IPv4 one named as such.
TEST_F(Ipv6E2E, TcpOnTheWildcardTakesClientsOfBothFamilies) {
    write_file(dir_.file("data"), pattern_payload(5000));
    start({"--filepath", dir_.file("data"), "--ip", "::", "--fanout", "1"});
    auto v6 =
        connect_when_listening(port_, read_mode::everything, std::chrono::seconds(10), 0, 0, "::1");
    ASSERT_TRUE(v6);
    ASSERT_TRUE(v6->wait_for_size(5000));
    auto v4 = connect_when_listening(port_);
    ASSERT_TRUE(v4);
    ASSERT_TRUE(sender_.wait_for_stderr(client_line(*v4, "connected")));
    stop_with(SIGINT);
}

TEST_F(Ipv6E2E, UdpOverLoopbackSendsEveryChunkFromTheSourceAskedFor) {
    const std::string content = pattern_payload(20000, 5);
    write_file(dir_.file("data"), content);
    struct source_case {
        const char* name;
        std::string source;  // empty: none
        std::string from;    // the sender's address the receiver must see; empty: any
    };
    const uint16_t source_port = free_port(true);
    const std::vector<source_case> cases = {
        {"no source", "", ""},
        {"address only", "::1", ""},
        {"address and port", "[::1]:" + std::to_string(source_port),
         "[::1]:" + std::to_string(source_port)},
    };
    for (const source_case& c : cases) {
        SCOPED_TRACE(c.name);
        udp_peer receiver(udp_peer_options{"::1", 0, "", ""});
        ASSERT_TRUE(receiver.ok());
        std::vector<std::string> args = {"--filepath",
                                         dir_.file("data"),
                                         "--protocol",
                                         "udp",
                                         "--ip",
                                         "::1",
                                         "--port",
                                         std::to_string(receiver.port()),
                                         "--chunk",
                                         "1400",
                                         "--exit-when-done",
                                         "1"};
        if (!c.source.empty()) {
            args.insert(args.end(), {"--source", c.source});
        }
        const run_result r = run_binary(args);
        ASSERT_EQ(r.status.code, 0) << r.err;
        EXPECT_NE(r.out.find("source: " + c.source + "\n"), std::string::npos);
        const size_t chunks = (content.size() + 1399) / 1400;
        ASSERT_TRUE(receiver.wait_for_count(chunks));
        std::string joined;
        for (const received_datagram& d : receiver.received()) {
            joined += d.payload;
            EXPECT_EQ(d.from.rfind("[::1]:", 0), 0U) << d.from;
            if (!c.from.empty()) {
                EXPECT_EQ(d.from, c.from);
            }
        }
        EXPECT_TRUE(joined == content);
    }
}

// A source this host does not have is refused before anything starts, with the line naming
// it after the help, and exit status 2; nothing is sent.
TEST_F(Ipv6E2E, ANonLocalSourceIsRefusedWithALineNamingIt) {
    write_file(dir_.file("data"), "never sent");
    udp_peer receiver(udp_peer_options{"::1", 0, "", ""});
    ASSERT_TRUE(receiver.ok());
    for (const std::string source : {"[2001:db8::7]:5000", "2001:db8::7", "fe80::99%lo"}) {
        SCOPED_TRACE(source);
        const run_result r = run_binary({"--filepath", dir_.file("data"), "--protocol", "udp",
                                         "--ip", "::1", "--port", std::to_string(receiver.port()),
                                         "--source", source, "--exit-when-done", "1"});
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 2);
        EXPECT_EQ(r.err, "refused: --source " + source + ": not an address of this host\n");
        EXPECT_EQ(r.out.find("address: "), std::string::npos);  // no settings block, no run
    }
    EXPECT_EQ(receiver.count(), 0U);
}

// An IPv6 address the run cannot use is named in the one line that ends it, in brackets with
// its port, and the run ends with status 1 (a set-up error, not a refused setting).
TEST_F(Ipv6E2E, AnAddressThatCannotBeUsedIsNamed) {
    write_file(dir_.file("data"), "x");
    const std::string port = std::to_string(port_);
    const run_result tcp =
        run_binary({"--filepath", dir_.file("data"), "--ip", "2001:db8::5", "--port", port});
    EXPECT_EQ(tcp.status.code, 1);
    EXPECT_EQ(tcp.err,
              "Cannot listen on [2001:db8::5]:" + port + ": Cannot assign requested address\n");
    const run_result udp = run_binary({"--filepath", dir_.file("data"), "--ip", "ff05::1", "--port",
                                       port, "--protocol", "udp", "--device", "nosuchdev0"});
    EXPECT_EQ(udp.status.code, 1);
    EXPECT_EQ(udp.err,
              "Cannot send to [ff05::1]:" + port + " through device nosuchdev0: No such device\n");
}

// An IPv4 source over IPv4 as well: the receiver sees the port it was given.
TEST_F(Ipv6E2E, Ipv4SourceIsTheSenderTheReceiverSees) {
    write_file(dir_.file("data"), "one datagram");
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    const uint16_t source_port = free_port(true);
    const std::string source = "127.0.0.1:" + std::to_string(source_port);
    const run_result r =
        run_binary({"--filepath", dir_.file("data"), "--protocol", "udp", "--port",
                    std::to_string(receiver.port()), "--source", source, "--exit-when-done", "1"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    ASSERT_TRUE(receiver.wait_for_count(1));
    EXPECT_EQ(receiver.received().front().from, source);
}

// IPv6 multicast from the binary in one namespace to receivers in another, across a veth
// pair: out through --device with the --ttl hop limit, from the --source given, to exactly the
// receivers joined to the group; back to the sending host only with --multicast-loop 1.
TEST(Ipv6MulticastE2E, ReachesExactlyTheGroupWithItsHopLimitSourceAndLoop) {
    netns_pair net;
    if (!net.ok6()) {
        GTEST_SKIP() << "cannot create network namespaces with IPv6 addresses here";
    }
    temp_dir dir;
    const std::string content = pattern_payload(9000, 7);
    write_file(dir.file("data"), content);
    const size_t chunks = (content.size() + 999) / 1000;
    const std::string group = "ff05::1:3";
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop on" : "loop off");
        std::unique_ptr<udp_peer> far;
        std::unique_ptr<udp_peer> other;  // same port, another group
        std::unique_ptr<udp_peer> near;   // on the sending host
        ASSERT_TRUE(netns_pair::run_in(net.ns_b(), [&] {
            // Joined for the sender's source only, as a source-specific receiver is.
            udp_peer_options joined{"::", 0, group, net.dev_b()};
            joined.group_source = netns_pair::ADDR6_A;
            far = std::make_unique<udp_peer>(joined);
            other = std::make_unique<udp_peer>(
                udp_peer_options{"::", far->port(), "ff05::1:4", net.dev_b()});
        }));
        ASSERT_TRUE(far->ok() && other->ok());
        ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] {
            near =
                std::make_unique<udp_peer>(udp_peer_options{"::", far->port(), group, net.dev_a()});
        }));
        ASSERT_TRUE(near->ok());
        const std::string source =
            std::string("[") + netns_pair::ADDR6_A + "]:" + std::to_string(loop ? 7001 : 7000);
        run_result r;
        ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] {
            r = run_binary({"--filepath",
                            dir.file("data"),
                            "--protocol",
                            "udp",
                            "--ip",
                            group,
                            "--port",
                            std::to_string(far->port()),
                            "--device",
                            net.dev_a(),
                            "--ttl",
                            "4",
                            "--multicast-loop",
                            loop ? "1" : "0",
                            "--source",
                            source,
                            "--chunk",
                            "1000",
                            "--exit-when-done",
                            "1"});
        }));
        ASSERT_EQ(r.status.code, 0) << r.err;
        ASSERT_TRUE(far->wait_for_count(chunks));
        // A datagram to each group after the sender's: what came before it is all that came.
        bool sent = false;
        ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] {
            sent = send_datagram(group, far->port(), "control", net.dev_a(), 1) &&
                   send_datagram("ff05::1:4", far->port(), "control", net.dev_a(), 1);
        }));
        ASSERT_TRUE(sent);
        ASSERT_TRUE(far->wait_for_count(chunks + 1));
        ASSERT_TRUE(other->wait_for_count(1));
        ASSERT_TRUE(near->wait_for_count(loop ? chunks + 1 : 1));
        std::string joined;
        const auto got = far->received();
        for (size_t i = 0; i < chunks; ++i) {
            joined += got[i].payload;
            ASSERT_EQ(got[i].hop_limit, 4) << i;
            ASSERT_EQ(got[i].from, source) << i;
        }
        EXPECT_TRUE(joined == content);
        EXPECT_EQ(got.size(), chunks + 1);
        EXPECT_EQ(other->count(), 1U);
        EXPECT_EQ(near->count(), loop ? chunks + 1 : 1U);
    }
}

// One captured message: the frame and the receiver (by name) it must reach.
struct captured {
    frame_t frame;
    std::vector<std::string> receivers;
    std::string payload;
};

// A UDP frame over IPv6 from fd00::1 to `to` (16 bytes) and `port`.
frame_t udp6_frame(const std::string& payload, const in6_addr& to, uint16_t port) {
    ip_options ip;
    ip.version = 6;
    const frame_t udp = udp_header(payload.size(), 40000, port);
    frame_t frame = join({link_header(DLT_EN10MB, ETHERTYPE_IPV6),
                          ip_header(ip, udp.size() + payload.size()), udp, as_bytes(payload)});
    // The destination address: bytes 24 to 39 of the IPv6 header, behind 14 of Ethernet.
    memcpy(frame.data() + 14 + 24, &to, sizeof(to));
    return frame;
}

in6_addr v6(const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return a;
}

// A capture of both families, replayed to the captured destinations: each datagram to its
// own family's destination, or across families where a map rule says so, duplicated to both
// families by one rule; every receiver gets exactly its messages, in capture order.
TEST_F(Ipv6E2E, CaptureOfBothFamiliesGoesToItsDestinationsAndMapsAcrossFamilies) {
    udp_peer a6(udp_peer_options{"::1", 0, "", ""});  // [::1] as captured
    udp_peer b4;                                      // [fd00::2]:5002 mapped to IPv4
    udp_peer c6(udp_peer_options{"::1", 0, "", ""});  // 10.0.0.2:5001 mapped to IPv6
    udp_peer d4;                                      // 127.0.0.1 as captured
    udp_peer e6(udp_peer_options{"::1", 0, "", ""});  // [fd00::2]:5003 to both families
    udp_peer e4;
    for (const udp_peer* p : {&a6, &b4, &c6, &d4, &e6, &e4}) {
        ASSERT_TRUE(p->ok());
    }
    std::vector<captured> messages;
    for (size_t i = 0; i < 120; ++i) {
        const std::string payload =
            "#" + std::to_string(i) + " " +
            std::string(1 + (i * 53) % 400, static_cast<char>('a' + i % 26));
        frame_options o;
        switch ((i * 7) % 5) {
            case 0:
                messages.push_back({udp6_frame(payload, v6("::1"), a6.port()), {"a6"}, payload});
                break;
            case 1:
                messages.push_back({udp6_frame(payload, v6("fd00::2"), 5002), {"b4"}, payload});
                break;
            case 2:
                o.dst_ip = ipv4("10.0.0.2");
                o.dst_port = 5001;
                messages.push_back({udp_frame(payload, o), {"c6"}, payload});
                break;
            case 3:
                o.dst_ip = ipv4("127.0.0.1");
                o.dst_port = d4.port();
                messages.push_back({udp_frame(payload, o), {"d4"}, payload});
                break;
            default:
                messages.push_back(
                    {udp6_frame(payload, v6("fd00::2"), 5003), {"e6", "e4"}, payload});
                break;
        }
    }
    std::vector<frame_t> frames;
    for (const captured& m : messages) {
        frames.push_back(m.frame);
    }
    write_capture(dir_.file("mixed.pcap"), frames);

    // From an IPv4 source: the IPv6 datagrams go from the system's choice, said once.
    const run_result r = run_binary({"--filepath",
                                     dir_.file("mixed.pcap"),
                                     "--filetype",
                                     "1",
                                     "--filter",
                                     "udp",
                                     "--protocol",
                                     "udp",
                                     "--destination",
                                     "capture",
                                     "--exit-when-done",
                                     "1",
                                     "--source",
                                     "127.0.0.1",
                                     "--map",
                                     "[fd00::2]:5002=127.0.0.1:" + std::to_string(b4.port()),
                                     "--map",
                                     "10.0.0.2:5001=[::1]:" + std::to_string(c6.port()),
                                     "--map",
                                     "[fd00::2]:5003=[::1]:" + std::to_string(e6.port()) +
                                         ",127.0.0.1:" + std::to_string(e4.port())});
    ASSERT_EQ(r.status.code, 0) << r.err;

    const std::vector<std::pair<std::string, udp_peer*>> receivers = {
        {"a6", &a6}, {"b4", &b4}, {"c6", &c6}, {"d4", &d4}, {"e6", &e6}, {"e4", &e4}};
    for (const auto& [name, peer] : receivers) {
        SCOPED_TRACE(name);
        std::vector<std::string> expected;
        for (const captured& m : messages) {
            for (const std::string& to : m.receivers) {
                if (to == name) {
                    expected.push_back(m.payload);
                }
            }
        }
        ASSERT_FALSE(expected.empty());
        ASSERT_TRUE(peer->wait_for_count(expected.size()));
        EXPECT_TRUE(peer->datagrams() == expected) << peer->count() << " of " << expected.size();
    }
    const auto summary = summary_of(r.err);
    EXPECT_EQ(summary.at("messages"), std::to_string(messages.size()));
    EXPECT_EQ(summary.at("send_errors"), "0");
    EXPECT_EQ(summary.count("ipv6_skipped"), 0U);
    EXPECT_EQ(count_of(r.err, "warning: --source "), 1U) << r.err;
    EXPECT_NE(r.err.find("warning: --source 127.0.0.1 is an IPv4 address: datagrams to [::1]:" +
                         std::to_string(a6.port()) +
                         " and any other IPv6 destination go from an address the system "
                         "chooses\n"),
              std::string::npos)
        << r.err;

    // The listing names the IPv6 destinations as captured.
    const run_result list = run_binary({"--filepath", dir_.file("mixed.pcap"), "--filetype", "1",
                                        "--filter", "udp", "--list-destinations"});
    ASSERT_EQ(list.status.code, 0) << list.err;
    EXPECT_NE(list.out.find("[::1]:" + std::to_string(a6.port()) + " messages=24 "),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("[fd00::2]:5003 messages=24 "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("10.0.0.2:5001 messages=24 "), std::string::npos) << list.out;
}

}  // namespace
}  // namespace kor::test

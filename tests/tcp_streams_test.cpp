#include "source/tcp_streams.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_diagnostics.h"

namespace {

using kor::tcp_direction;
using kor::tcp_flow;

// "a.b.c.d:p>e.f.g.h:q", or with IPv6 addresses in brackets.
tcp_flow flow(const std::string& text) {
    tcp_flow f;
    const size_t arrow = text.find('>');
    auto side = [&f](const std::string& s, std::array<uint8_t, 16>& addr, uint16_t& port) {
        const size_t colon = s.rfind(':');
        std::string host = s.substr(0, colon);
        if (host.front() == '[') {
            f.family = 6;
            host = host.substr(1, host.size() - 2);
        }
        inet_pton(f.family == 6 ? AF_INET6 : AF_INET, host.c_str(), addr.data());
        port = static_cast<uint16_t>(std::stoul(s.substr(colon + 1)));
    };
    side(text.substr(0, arrow), f.src_addr, f.src_port);
    side(text.substr(arrow + 1), f.dst_addr, f.dst_port);
    return f;
}

tcp_direction direction(const std::string& text, uint64_t bytes, uint64_t segments = 1) {
    tcp_direction d;
    d.flow = flow(text);
    d.bytes = bytes;
    d.segments = segments;
    return d;
}

std::string names(const std::vector<tcp_direction>& ranked) {
    std::string out;
    for (const tcp_direction& d : ranked) {
        out += (out.empty() ? "" : ", ") + kor::to_string(d.flow) + " " + std::to_string(d.bytes) +
               "/" + std::to_string(d.segments);
    }
    return out;
}

// The biggest stream first, whatever came first in the capture (a client's login comes
// before the feed it asks for); equal sizes by address, the addresses as numbers; a flow seen
// twice (one connection after another) is one entry.
TEST(TcpStreams, RanksDirectionsByStreamBytesThenAddress) {
    const std::vector<tcp_direction> captured = {
        direction("10.0.0.2:40000>10.0.0.1:5000", 5),
        direction("10.0.0.1:5000>10.0.0.2:40000", 331254, 240),
        direction("10.0.0.10:5000>10.0.0.2:40001", 7),
        direction("10.0.0.9:5000>10.0.0.2:40001", 7),
        direction("[fd00::1]:5000>[fd00::2]:40002", 7),
        direction("10.0.0.2:40000>10.0.0.1:5000", 3, 2),
    };
    EXPECT_EQ(names(kor::ranked_directions(captured)),
              "10.0.0.1:5000 > 10.0.0.2:40000 331254/240, 10.0.0.2:40000 > 10.0.0.1:5000 8/3, "
              "10.0.0.9:5000 > 10.0.0.2:40001 7/1, 10.0.0.10:5000 > 10.0.0.2:40001 7/1, "
              "[fd00::1]:5000 > [fd00::2]:40002 7/1");
}

// The filter proposed for the biggest direction selects it and none of the others: the
// given filter and the fewest of the biggest's ports or ends that tell it apart, without
// terms every direction meets anyway.
TEST(TcpStreams, NarrowedFilterSelectsOnlyTheBiggest) {
    struct row {
        const char* name;
        std::string filter;
        std::vector<tcp_direction> ranked;
        std::string narrowed;
    };
    const std::vector<row> rows = {
        {"a feed and its client's requests",
         "tcp",
         {direction("10.0.0.1:5000>10.0.0.2:40000", 331254),
          direction("10.0.0.2:40000>10.0.0.1:5000", 5)},
         "tcp and src port 5000"},
        // The filter given already names the source port: the proposal adds to it.
        {"two clients of one server",
         "tcp and src port 5000",
         {direction("10.0.0.1:5000>10.0.0.2:40001", 900),
          direction("10.0.0.1:5000>10.0.0.3:40002", 800)},
         "tcp and src port 5000 and dst port 40001"},
        {"both ports needed",
         "tcp",
         {direction("10.0.0.1:5000>10.0.0.2:40001", 900),
          direction("10.0.0.1:5000>10.0.0.2:40002", 800),
          direction("10.0.0.1:6000>10.0.0.2:40001", 700)},
         "tcp and src port 5000 and dst port 40001"},
        // Two servers with the same ports: only the addresses tell them apart, and the
        // destination every direction shares is left out.
        {"same ports, other hosts",
         "tcp",
         {direction("10.0.0.1:5000>10.0.0.2:40000", 900),
          direction("10.0.0.3:5000>10.0.0.2:40000", 800)},
         "tcp and src host 10.0.0.1"},
        {"same ports, the ends crossed",
         "tcp",
         {direction("10.0.0.1:5000>10.0.0.2:5000", 900),
          direction("10.0.0.2:5000>10.0.0.1:5000", 800)},
         "tcp and src host 10.0.0.1 and dst host 10.0.0.2"},
        {"IPv6",
         "tcp",
         {direction("[fd00::1]:5000>[fd00::2]:40000", 900),
          direction("[fd00::3]:5000>[fd00::2]:40000", 800)},
         "tcp and src host fd00::1"},
        // The same address bytes in the other family are another host.
        {"the families differ",
         "tcp",
         {direction("10.0.0.1:5000>10.0.0.2:40000", 900),
          direction("[a00:1::]:5000>[a00:2::]:40000", 800)},
         "tcp and src host 10.0.0.1 and dst host 10.0.0.2"},
        {"a filter with an alternation",
         "tcp port 5000 or tcp port 6000",
         {direction("10.0.0.1:6000>10.0.0.2:40000", 900),
          direction("10.0.0.1:5000>10.0.0.2:40000", 800)},
         "(tcp port 5000 or tcp port 6000) and src port 6000"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string narrowed = kor::narrowed_filter(r.filter, r.ranked);
        EXPECT_EQ(narrowed, r.narrowed);
        EXPECT_NE(narrowed, r.filter);
    }
}

kor::details::decoded_frame frame_of(const std::string& text, uint32_t sequence) {
    const tcp_flow f = flow(text);
    kor::details::decoded_frame frame;
    frame.source.family = kor::details::ip_family::v4;
    frame.source.address = f.src_addr;
    frame.source.port = f.src_port;
    frame.destination.family = kor::details::ip_family::v4;
    frame.destination.address = f.dst_addr;
    frame.destination.port = f.dst_port;
    frame.tcp_sequence = sequence;
    frame.tcp_flags = 0x18;
    return frame;
}

// The end of a file with a small direction first and a big one after it: the line names
// them biggest first and proposes the big one; the directions go to whoever asked for them,
// ranked, with their segments (a retransmission counts as a segment, not as stream bytes).
TEST(TcpStreams, AFileWithSeveralDirectionsProposesTheBiggest) {
    kor::test::buffered_diagnostics out;
    std::vector<tcp_direction> reported;
    kor::tcp_streams_options options;
    options.filter = "tcp";
    options.directions = [&reported](const std::vector<tcp_direction>& d) { reported = d; };
    kor::tcp_streams streams(out, nullptr, options);
    const std::string login = "login";
    const std::string feed(3000, 'f');
    std::string got;
    const kor::tcp_streams::each_fn each = [&got](const kor::tcp_message& m,
                                                  const kor::details::ip_endpoint&) {
        got.append(reinterpret_cast<const char*>(m.data), m.length);
        return true;
    };
    const std::string client = "10.0.0.2:40000>10.0.0.1:5000";
    const std::string server = "10.0.0.1:5000>10.0.0.2:40000";
    ASSERT_TRUE(streams.push(frame_of(client, 100), login.data(), login.size(), 1, each));
    ASSERT_TRUE(streams.push(frame_of(server, 900), feed.data(), 1000, 2, each));
    ASSERT_TRUE(streams.push(frame_of(server, 1900), feed.data() + 1000, 1000, 3, each));
    ASSERT_TRUE(streams.push(frame_of(server, 1900), feed.data() + 1000, 1000, 4, each));
    ASSERT_TRUE(streams.push(frame_of(server, 2900), feed.data() + 2000, 1000, 5, each));
    ASSERT_TRUE(streams.finish("day.pcap", each));
    EXPECT_EQ(got, login + feed);
    EXPECT_EQ(out.warn_text(),
              "day.pcap holds 2 TCP directions with payload, replayed interleaved: "
              "10.0.0.1:5000 > 10.0.0.2:40000 (3000 bytes) 10.0.0.2:40000 > 10.0.0.1:5000 (5 "
              "bytes); narrow the filter to one, e.g. the biggest: \"tcp and src port 5000\"\n");
    EXPECT_EQ(names(reported),
              "10.0.0.1:5000 > 10.0.0.2:40000 3000/4, 10.0.0.2:40000 > 10.0.0.1:5000 5/1");
}

}  // namespace

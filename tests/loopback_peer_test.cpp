// The UDP receiver the engine and end-to-end tests send to: it binds the address it is given
// (a unicast address, the wildcard, none of this host's refused), and a receiver of a group
// gets what another namespace sends to that group. The other tests rely on both: a peer that
// bound elsewhere or missed its group would make them fail for the wrong reason.
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/netns_pair.h"

namespace kor::test {
namespace {

// One datagram from a plain socket of the calling thread's namespace.
bool send_plain(const std::string& ip, uint16_t port, const std::string& payload,
                const std::string& device = "") {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    if (!device.empty()) {
        setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                   static_cast<socklen_t>(device.size()));
    }
    const int loop = 0;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(ip.c_str());
    const ssize_t n = ::sendto(s, payload.data(), payload.size(), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(s);
    return n == static_cast<ssize_t>(payload.size());
}

TEST(UdpPeer, BindsTheAddressItIsGiven) {
    const struct {
        const char* bind_ip;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true},
        {"0.0.0.0", true},     // every address
        {"192.0.2.1", false},  // an address of no interface of this host
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind_ip);
        udp_peer_options options;
        options.bind_ip = c.bind_ip;
        udp_peer peer(options);
        ASSERT_EQ(peer.ok(), c.ok);
        if (!c.ok) {
            continue;
        }
        ASSERT_NE(peer.port(), 0);  // the system's choice, read back
        ASSERT_TRUE(send_plain("127.0.0.1", peer.port(), std::string(2000, 'A')));
        ASSERT_TRUE(peer.wait_for_count(1));
        EXPECT_EQ(peer.datagrams(), std::vector<std::string>{std::string(2000, 'A')});
    }
}

TEST(UdpPeer, AGroupReceiverGetsWhatAnotherNamespaceSendsToTheGroup) {
    netns_pair net;
    if (!net.ok()) {
        GTEST_SKIP() << "cannot create network namespaces here";
    }
    const std::string group = "239.1.2.4";
    udp_peer_options options;
    options.bind_ip = "0.0.0.0";
    options.group = group;
    std::unique_ptr<udp_peer> peer;
    ASSERT_TRUE(
        netns_pair::run_in(net.ns_b(), [&] { peer = std::make_unique<udp_peer>(options); }));
    ASSERT_TRUE(peer->ok());
    bool sent = false;
    ASSERT_TRUE(netns_pair::run_in(
        net.ns_a(), [&] { sent = send_plain(group, peer->port(), "JOINED", net.dev_a()); }));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(peer->wait_for_count(1));
    EXPECT_EQ(peer->datagrams(), std::vector<std::string>{"JOINED"});
    peer.reset();  // its socket lives in the namespace about to go
}

}  // namespace
}  // namespace kor::test

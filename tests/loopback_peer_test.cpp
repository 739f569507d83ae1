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
        ASSERT_TRUE(send_datagram("127.0.0.1", peer.port(), std::string(2000, 'A'), "", 0));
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
        net.ns_a(), [&] { sent = send_datagram(group, peer->port(), "JOINED", net.dev_a(), 0); }));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(peer->wait_for_count(1));
    EXPECT_EQ(peer->datagrams(), std::vector<std::string>{"JOINED"});
    peer.reset();  // its socket lives in the namespace about to go
}

}  // namespace
}  // namespace kor::test

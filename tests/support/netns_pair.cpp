/*
 * Builds two network namespaces joined by a veth pair by running ip commands through the shell,
 * and runs callbacks inside either one. The constructor records in two flags how far the setup
 * got, and the destructor deletes both namespaces by name.
 */
#include "support/netns_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kor::test {

namespace {

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::atomic<int> pair_counter{0};

}  // namespace

netns_pair::netns_pair() : ok_(false) {
    // The second pair of process 4242 gets id 424201 and the device rsa000000424201: 3 letters and
    // 12 digits, the 15 characters Linux allows for an interface name.
    const long id = static_cast<long>(getpid()) * 100 + pair_counter.fetch_add(1) % 100;
    char dev[32];
    snprintf(dev, sizeof(dev), "rsa%012ld", id);
    dev_a_ = dev;
    snprintf(dev, sizeof(dev), "rsb%012ld", id);
    dev_b_ = dev;
    ns_a_ = "replay_test_" + std::to_string(id) + "_a";
    ns_b_ = "replay_test_" + std::to_string(id) + "_b";

    if (!sh("ip netns add " + ns_a_)) {
        return;
    }
    if (!sh("ip netns add " + ns_b_)) {
        sh("ip netns del " + ns_a_);
        return;
    }
    const std::string a = "ip -n " + ns_a_ + " ";
    const std::string b = "ip -n " + ns_b_ + " ";
    // The chain stops at the first failure. The route comes last because the kernel refuses one
    // through a device that is still down.
    ok_ = sh("ip link add " + dev_a_ + " netns " + ns_a_ + " type veth peer name " + dev_b_ +
             " netns " + ns_b_) &&
          sh(a + "addr add " + ADDR_A + "/24 dev " + dev_a_) &&
          sh(b + "addr add " + ADDR_B + "/24 dev " + dev_b_) &&
          sh(a + "link set " + dev_a_ + " up") && sh(b + "link set " + dev_b_ + " up") &&
          sh(a + "link set lo up") && sh(b + "link set lo up") &&
          sh(b + "route add 224.0.0.0/4 dev " + dev_b_);
    // Kept apart from ok_, so a host without IPv6 still gets its IPv4 pair.
    ok6_ = ok_ && sh(a + "addr add " + ADDR6_A + "/64 dev " + dev_a_ + " nodad") &&
           sh(b + "addr add " + ADDR6_B + "/64 dev " + dev_b_ + " nodad");
}

netns_pair::~netns_pair() {
    // Also reached after an early return of the constructor; deleting a missing namespace merely
    // fails, and the result is dropped.
    sh("ip netns del " + ns_a_);
    sh("ip netns del " + ns_b_);
}

bool netns_pair::run_in(const std::string& ns, const std::function<void()>& fn) {
    bool entered = false;
    // setns changes only the calling thread, so the test's own threads stay where they are.
    std::thread worker([&] {
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered) {
            fn();
        }
    });
    worker.join();
    return entered;
}

}  // namespace kor::test

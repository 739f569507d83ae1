// Two network namespaces of this test process joined by a veth pair, for traffic that
// must not touch the host's own interfaces. Created and removed by the fixture itself.
#pragma once

#include <functional>
#include <string>

namespace kor::test {

class netns_pair {
public:
    static constexpr const char* ADDR_A = "198.18.0.1";       // on dev_a(), in ns_a()
    static constexpr const char* ADDR_B = "198.18.0.2";       // on dev_b(), in ns_b()
    static constexpr const char* ADDR6_A = "fd00:198:18::1";  // on dev_a(), when ok6()
    static constexpr const char* ADDR6_B = "fd00:198:18::2";  // on dev_b(), when ok6()

    // Tries to create both namespaces; ok() tells whether it worked. ns_b() gets a route
    // for multicast through dev_b(); ns_a() has no route beyond its own subnet, so traffic
    // to a group leaves it only through a socket bound to dev_a(). The names are unique to
    // this process; dev_a() is exactly 15 characters long.
    netns_pair();
    // Deletes both namespaces and with them the veth pair.
    ~netns_pair();
    netns_pair(const netns_pair&) = delete;
    netns_pair& operator=(const netns_pair&) = delete;

    bool ok() const { return ok_; }
    // Both devices also carry their IPv6 address (usable at once: no duplicate detection).
    bool ok6() const { return ok6_; }
    const std::string& ns_a() const { return ns_a_; }
    const std::string& ns_b() const { return ns_b_; }
    const std::string& dev_a() const { return dev_a_; }
    const std::string& dev_b() const { return dev_b_; }

    // Runs fn on a fresh thread that has entered namespace ns and waits for it; sockets
    // made there stay in ns. False, without running fn, when ns cannot be entered.
    static bool run_in(const std::string& ns, const std::function<void()>& fn);

private:
    bool ok_;
    bool ok6_ = false;
    std::string ns_a_;
    std::string ns_b_;
    std::string dev_a_;
    std::string dev_b_;
};

}  // namespace kor::test

// The UDP engine's bind and target addresses, resolved from "address:port" for sending or
// for receiving. A plain value, written at set-up and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "net/ip_addr.h"

namespace kor {

class udp_address_t {
public:
    udp_address_t();

    // bind is true for an address to receive on: then "*" is the wildcard address or port.
    // 0 on success; -1 with errno EINVAL for a text without a colon, a "*" port when
    // sending, a port that is not one, or an IPv6 zone that names no interface. The address
    // may be IPv6, bare or in brackets. A rejected text changes nothing.
    int32_t resolve(std::string& addr, bool bind);

    int32_t family() const { return bind_address_.family(); }
    bool is_mcast() const { return is_multicast_; }
    const ip_addr_t* bind_addr() const { return &bind_address_; }
    const ip_addr_t* target_addr() const { return &target_address_; }
    int32_t bind_if() const { return bind_interface_; }

private:
    ip_addr_t bind_address_;
    ip_addr_t target_address_;
    int32_t bind_interface_;
    bool is_multicast_;
};

}  // namespace kor

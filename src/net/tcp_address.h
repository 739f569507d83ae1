// The TCP engine's listening address, resolved from "address:port". A plain value.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "net/ip_addr.h"

namespace kor {

class tcp_address_t {
public:
    tcp_address_t();

    // 0 on success; -1 with errno EINVAL for a text without a colon, a "*" in either part
    // (no wildcard here), a port that is not one or an IPv6 zone that names no interface.
    // The address may be IPv6, bare or in brackets ("::1:9089", "[::1]:9089"). A rejected
    // text changes nothing.
    int32_t resolve(std::string& addr);

    sa_family_t family() const { return static_cast<sa_family_t>(address_.family()); }
    const sockaddr* addr() const { return address_.as_sockaddr(); }
    const ip_addr_t& address() const { return address_; }
    socklen_t addrlen() const { return address_.sockaddr_len(); }

private:
    ip_addr_t address_;
};

}  // namespace kor

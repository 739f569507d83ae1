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
    // (no wildcard here) or a port that is not one. A rejected text changes nothing.
    int32_t resolve(std::string& addr);

    sa_family_t family() const { return static_cast<sa_family_t>(address_.family()); }
    const sockaddr* addr() const { return address_.as_sockaddr(); }
    socklen_t addrlen() const { return address_.sockaddr_len(); }

private:
    ip_addr_t address_;
};

}  // namespace kor

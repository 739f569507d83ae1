#include "net/tcp_address.h"

#include <cerrno>
#include <cstring>

namespace kor {

tcp_address_t::tcp_address_t() { memset(&address_, 0, sizeof(address_)); }

int32_t tcp_address_t::resolve(std::string& addr) {
    std::string address_text;
    std::string port_text;
    uint16_t port = 0;
    if (!details::split_address(addr, address_text, port_text) || port_text == "*" ||
        address_text == "*" || !details::parse_port(port_text, port)) {
        errno = EINVAL;
        return -1;
    }
    ip_addr_t resolved = address_;
    resolved.set_port(port);
    if (!resolved.set_addr(address_text.c_str())) {
        errno = EINVAL;
        return -1;
    }
    address_ = resolved;
    return 0;
}

}  // namespace kor

#include "net/udp_address.h"

#include <cerrno>
#include <cstring>

namespace kor {

udp_address_t::udp_address_t() : bind_interface_(-1), is_multicast_(false) {
    memset(&bind_address_, 0, sizeof(bind_address_));
    memset(&target_address_, 0, sizeof(target_address_));
}

int32_t udp_address_t::resolve(std::string& addr, bool bind) {
    std::string address_text;
    std::string port_text;
    if (!details::split_address(addr, address_text, port_text)) {
        errno = EINVAL;
        return -1;
    }
    uint16_t port = 0;
    if (port_text == "*") {
        if (!bind) {
            errno = EINVAL;
            return -1;
        }
    } else if (!details::parse_port(port_text, port)) {
        errno = EINVAL;
        return -1;
    }

    ip_addr_t target = target_address_;
    if (bind && address_text == "*") {
        target = ip_addr_t::any(AF_INET);
    } else if (!target.set_addr(address_text.c_str())) {
        errno = EINVAL;
        return -1;
    }
    target.set_port(port);
    target_address_ = target;
    is_multicast_ = target_address_.is_multicast();

    // A group or a sending socket binds the wildcard address; a unicast receiver binds the
    // address it was given.
    if (is_multicast_ || !bind) {
        bind_address_ = ip_addr_t::any(target_address_.family());
        bind_address_.set_port(port);
    } else {
        bind_address_ = target_address_;
    }

    if (bind_address_.family() != target_address_.family()) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

}  // namespace kor

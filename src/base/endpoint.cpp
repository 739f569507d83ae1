#include "base/endpoint.h"

#include <arpa/inet.h>

namespace kor {
namespace details {

std::string to_string(const ip_endpoint& e) {
    char text[INET6_ADDRSTRLEN] = {};
    if (e.family == ip_family::v6) {
        inet_ntop(AF_INET6, e.address.data(), text, sizeof(text));
        return std::string("[") + text + "]:" + std::to_string(e.port);
    }
    inet_ntop(AF_INET, e.address.data(), text, sizeof(text));
    return std::string(text) + ":" + std::to_string(e.port);
}

}  // namespace details
}  // namespace kor

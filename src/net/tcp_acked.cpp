#include "net/tcp_acked.h"

// linux/tcp.h rather than netinet/tcp.h: glibc's copy of tcp_info ends before the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace kor {
namespace details {

std::optional<uint64_t> bytes_acknowledged(fd_t fd) {
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

}  // namespace details
}  // namespace kor

// Aliases and small enums shared by every layer. No state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kor {

using fd_t = int32_t;
using epoll_fd_t = fd_t;
using handle_t = void*;

// No descriptor.
inline constexpr fd_t retired_fd = -1;

using addrname_t = std::string;  // "IPv4 text:port"
using devname_t = std::string;   // network device name, empty for none
using filename_t = std::string;
using dirname_t = std::string;

// The output transport chosen on the command line.
enum ProtocolType { TCP = 0, UDP = 1, UNKNOWN = 2 };
using PROTOTYPE = ProtocolType;

}  // namespace kor

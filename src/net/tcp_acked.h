// What a TCP peer has acknowledged of what was sent to it, from the kernel's own count.
#pragma once

#include <cstdint>
#include <optional>

#include "base/types.h"

namespace kor {
namespace details {

// The bytes of the stream sent on `fd` that the peer's TCP has acknowledged so far; nullopt
// where the kernel does not tell (before Linux 4.1). Still readable once the connection has
// been reset. An acknowledged byte reached the peer's kernel, not necessarily its reader.
std::optional<uint64_t> bytes_acknowledged(fd_t fd);

}  // namespace details
}  // namespace kor

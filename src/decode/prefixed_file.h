// A stdio FILE that hands out a few bytes already taken from another FILE before the rest of
// it: the capture reader reads a stream's first bytes to tell pcapng from classic pcap, and
// libpcap must still see them. One thread at a time, like the FILE it wraps.
#pragma once

#include <cstdio>
#include <string_view>

namespace kor {
namespace details {

// A FILE reading `taken`, then `inner`. It owns `inner` from the call on, whatever the
// outcome: fclose of the result closes both; a read error of `inner` reaches its reader with
// the same errno. Returns null (errno set, `inner` closed) when glibc cannot make the FILE.
FILE* prefixed_file(FILE* inner, std::string_view taken);

}  // namespace details
}  // namespace kor

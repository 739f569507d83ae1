// The routing stage of a multi-channel replay (--destination capture): each message captured
// for a destination gets the channel the destination map gives it, or goes nowhere. Main
// thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/diagnostics.h"
#include "base/endpoint.h"
#include "queue/data_buffer.h"
#include "route/channel_table.h"

namespace kor {

struct run_counters;

class router {
public:
    // All three must outlive the router.
    router(channel_table& channels, run_counters& counters, diagnostics& out)
        : channels_(channels), counters_(counters), out_(out) {}

    // Sets the channel of `msg`, captured for `captured` (either family); false when it is
    // not sent (the map drops it, or it is beyond the table's limit), counted in the run's
    // counters; the limit is named once.
    bool route(dataBuffer& msg, const details::ip_endpoint& captured);
    // --source: the address datagrams go from, of `family`; only that family's socket can be
    // bound to it, so the first destination of the other family is named once.
    void set_source(std::string text, int family) {
        source_ = std::move(text);
        source_family_ = family;
    }

private:
    // The outputs added since the last look, checked against the source's family.
    void check_new_outputs();

    channel_table& channels_;
    run_counters& counters_;
    diagnostics& out_;
    bool limit_reported_ = false;  // the channel table's limit was named
    std::string source_;
    int source_family_ = AF_UNSPEC;  // AF_UNSPEC: no --source, or its warning is given
    uint32_t outputs_seen_ = 0;
};

}  // namespace kor

#include "cli/list_destinations.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "route/channel_table.h"
#include "route/router.h"
#include "source/tcp_streams.h"
#include "stats/run_counters.h"

namespace kor {

namespace {

// Where the messages captured for a destination go, through the same routing stage a run
// builds: asked once per destination, in the order the capture first names them, so that
// the table fills as it would in the run.
class route_preview {
public:
    route_preview(const destination_map& map, diagnostics& diag)
        : table_(map), router_(table_, counters_, diag) {}

    // " → a:p, b:q" or " → dropped".
    const std::string& where(const details::ip_endpoint& captured) {
        const auto [it, added] = seen_.try_emplace(details::to_string(captured));
        if (!added) {
            return it->second;
        }
        data_t probe = make_buffer(1);
        if (!router_.route(*probe, captured)) {
            it->second = " → dropped";
            return it->second;
        }
        const channel_set::channel& c = table_.get(probe->channel);
        it->second = " →";
        for (uint32_t i = 0; i < c.count; ++i) {
            it->second += (i == 0 ? " " : ", ") + table_.out(c.outputs[i]).name;
        }
        return it->second;
    }

private:
    run_counters counters_;
    channel_table table_;
    router router_;
    std::unordered_map<std::string, std::string> seen_;
};

details::ip_endpoint destination_of(const tcp_flow& flow) {
    details::ip_endpoint to;
    to.family = flow.family == 6 ? details::ip_family::v6 : details::ip_family::v4;
    to.address = flow.dst_addr;
    to.port = flow.dst_port;
    return to;
}

}  // namespace

void list_destinations(std::vector<std::string> files, const std::string& filter,
                       capture_options options, const std::optional<destination_map>& destinations,
                       diagnostics& diag, const stop_token& stop, std::ostream& out) {
    struct tally {
        details::ip_endpoint to;
        uint64_t messages = 0;
        uint64_t bytes = 0;
    };
    std::vector<tally> seen;
    std::unordered_map<std::string, size_t> index;
    std::unique_ptr<route_preview> preview;
    if (destinations) {
        preview = std::make_unique<route_preview>(*destinations, diag);
    }
    // A TCP input is listed by direction, as reassembled; with --reassemble 0 by destination,
    // every segment's payload as captured.
    bool tcp = false;
    std::vector<tcp_direction> directions;
    options.tcp_directions = [&](const std::vector<tcp_direction>& of_file) {
        tcp = true;
        directions.insert(directions.end(), of_file.begin(), of_file.end());
    };
    // No description lines: a listing is read by scripts.
    options.preload = false;
    options.describe = false;
    capture_source source(diag, std::move(files), filter, options);
    // The routing stage's place: every message is counted and goes nowhere.
    source.attach_router([&](dataBuffer& msg, const details::ip_endpoint& to) {
        std::string key = details::to_string(to);
        auto [it, added] = index.emplace(std::move(key), seen.size());
        if (added) {
            seen.push_back({to});
            if (preview) {
                preview->where(to);
            }
        }
        ++seen[it->second].messages;
        seen[it->second].bytes += msg.length;
        return false;
    });
    source.attach_stop(stop);
    source.prepare();
    source.run_pass([](const data_t&) { return true; });
    if (stop.stop_requested()) {
        // The counts below are of what was read before the stop: without a word they would
        // pass for the whole capture's.
        diag.warn("stopped: the listing counts the input read up to the stop, not all of it");
    }
    auto where = [&preview](const details::ip_endpoint& to) {
        return preview ? preview->where(to) : std::string();
    };
    if (tcp) {
        uint64_t segments = 0;
        uint64_t bytes = 0;
        const std::vector<tcp_direction> ranked = ranked_directions(directions);
        for (const tcp_direction& d : ranked) {
            out << to_string(d.flow) << " segments=" << d.segments << " bytes=" << d.bytes
                << where(destination_of(d.flow)) << "\n";
            segments += d.segments;
            bytes += d.bytes;
        }
        out << "total directions=" << ranked.size() << " segments=" << segments
            << " bytes=" << bytes << std::endl;
        return;
    }
    std::sort(seen.begin(), seen.end(), [](const tally& a, const tally& b) {
        if (a.bytes != b.bytes) {
            return a.bytes > b.bytes;
        }
        return std::tie(a.to.family, a.to.address, a.to.port) <
               std::tie(b.to.family, b.to.address, b.to.port);
    });
    uint64_t messages = 0;
    uint64_t bytes = 0;
    for (const tally& t : seen) {
        out << details::to_string(t.to) << " messages=" << t.messages << " bytes=" << t.bytes
            << where(t.to) << "\n";
        messages += t.messages;
        bytes += t.bytes;
    }
    out << "total destinations=" << seen.size() << " messages=" << messages << " bytes=" << bytes
        << std::endl;
}

}  // namespace kor

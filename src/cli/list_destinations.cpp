#include "cli/list_destinations.h"

#include <cstdint>
#include <unordered_map>
#include <utility>

namespace kor {

void list_destinations(std::vector<std::string> files, const std::string& filter,
                       capture_options options, diagnostics& diag, const stop_token& stop,
                       std::ostream& out) {
    struct tally {
        std::string name;
        uint64_t messages = 0;
        uint64_t bytes = 0;
    };
    std::vector<tally> seen;
    std::unordered_map<std::string, size_t> index;
    // Every segment's payload as captured, and no description lines: a listing is read by
    // scripts.
    options.preload = false;
    options.reassemble = false;
    options.describe = false;
    capture_source source(diag, std::move(files), filter, options);
    // The routing stage's place: every message is counted and goes nowhere.
    source.attach_router([&](dataBuffer& msg, const details::ip_endpoint& to) {
        std::string key = details::to_string(to);
        auto [it, added] = index.emplace(key, seen.size());
        if (added) {
            seen.push_back({std::move(key)});
        }
        ++seen[it->second].messages;
        seen[it->second].bytes += msg.length;
        return false;
    });
    source.attach_stop(stop);
    source.prepare();
    source.run_pass([](const data_t&) { return true; });
    uint64_t messages = 0;
    uint64_t bytes = 0;
    for (const tally& t : seen) {
        out << t.name << " messages=" << t.messages << " bytes=" << t.bytes << "\n";
        messages += t.messages;
        bytes += t.bytes;
    }
    out << "total destinations=" << seen.size() << " messages=" << messages << " bytes=" << bytes
        << std::endl;
}

}  // namespace kor

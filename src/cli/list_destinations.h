// --list-destinations: what a capture input would send, instead of a run. UDP: every
// destination with its message and byte counts; TCP: every direction with its reassembled
// stream bytes and captured segments; with --destination capture, where each goes through the
// map, as the run itself would route it. Main thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/stop_token.h"
#include "route/destination_map.h"
#include "source/capture_source.h"

namespace kor {

// Reads the input once through a capture source with `filter` and `options` and writes one
// line per destination (or TCP direction), the most bytes first, equal counts by address,
// and a total line to `out`. With `destinations` each line ends in where its messages go
// ("→ a:p, b:q", or "→ dropped"). What cannot be read is reported to `diag`; `stop` ends
// the reading. Throws as the source's prepare does.
void list_destinations(std::vector<std::string> files, const std::string& filter,
                       capture_options options, const std::optional<destination_map>& destinations,
                       diagnostics& diag, const stop_token& stop, std::ostream& out);

}  // namespace kor

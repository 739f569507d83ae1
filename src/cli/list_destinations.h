// --list-destinations: every destination of a capture input's messages, with their message
// and byte counts, instead of a run. Main thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/stop_token.h"
#include "source/capture_source.h"

namespace kor {

// Reads the input once through a capture source with `filter` and `options` and writes one
// line per destination, in the order they first appear, and a total line to `out`; what
// cannot be read is reported to `diag`; `stop` ends the reading. Throws as the source's
// prepare does.
void list_destinations(std::vector<std::string> files, const std::string& filter,
                       capture_options options, diagnostics& diag, const stop_token& stop,
                       std::ostream& out);

}  // namespace kor

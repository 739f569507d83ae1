// From checked settings to the values a replay is built from. Main thread, after parsing.
#pragma once

#include <memory>
#include <string>

#include "cli/options.h"
#include "pace/pacer.h"
#include "replay/message_source.h"
#include "replay/replay.h"

namespace kor {

// The replay's configuration for `address` (make_address of the settings).
replay_config make_replay_config(const settings& s, const std::string& address);

// The source for the input path: plain chunks or capture messages. Throws kor_ex for a path
// that is missing, of another kind, or a directory without files.
std::unique_ptr<message_source> make_source(const settings& s);

// What makes the pacer the settings ask for, once the run's counters exist.
pacer_factory make_run_pacer(const settings& s);

// Builds the replay, runs it with its reports (status line, statistics file, summary) and
// tears it down. Throws kor_ex for what the run cannot do; the summary is written first when
// the run had started.
void run_and_report(const settings& s, const std::string& address);

}  // namespace kor

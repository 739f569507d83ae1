// From checked settings to the values a replay is built from. Main thread, after parsing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "cli/options.h"
#include "pace/pacer.h"
#include "replay/replay.h"
#include "source/message_source.h"

namespace kor {

// The replay's configuration for `address` (make_address of the settings).
replay_config make_replay_config(const settings& s, const std::string& address);

// The environment variable that sets the floor of the pacing wait's spin margin, in whole
// microseconds from 0 to 250 (default 50): a setting for the benchmarks that tune the margin
// (docs/performance.md), read by run_and_report only; not an option.
inline constexpr const char* SPIN_MARGIN_FLOOR_VARIABLE = "REPLAY_SPIN_MARGIN_FLOOR_US";
// The floor in nanoseconds a value of that variable gives; nullopt for anything but a whole
// number of microseconds (digits only) from 0 to 250.
std::optional<int64_t> parse_spin_margin_floor(std::string_view text);

// The source for the input path: plain chunks or capture messages, its lines to `out`.
// Throws kor_ex for a path that is missing, of another kind, or a directory without files.
std::unique_ptr<message_source> make_source(const settings& s, diagnostics& out);

// What makes the pacer the settings ask for, once the run's counters exist.
pacer_factory make_run_pacer(const settings& s);

// The exit status of a run that ended without an exception: 1 when it met damaged input
// (however it ended), or when it ended by itself (--exit-when-done) without sending a
// message; 0 otherwise.
int run_exit_status(uint64_t damaged_inputs, uint64_t messages, bool ended_by_itself);

// Builds the replay, runs it with its reports (status line, statistics file, summary) and
// tears it down; returns run_exit_status, or EXIT_PARAMETER_ERROR, with a line on standard
// error, for a REPLAY_SPIN_MARGIN_FLOOR_US it refuses. Throws kor_ex for what the run cannot do;
// the summary is written first when the run had started.
int run_and_report(const settings& s, const std::string& address);

}  // namespace kor

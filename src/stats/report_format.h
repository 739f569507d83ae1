// The figures and lines of a run's reports, as pure functions over counter snapshots: the
// summary, the status line and the JSON Lines record. No state; safe from any thread.
// Numbers are written in plain decimal (no exponent, no grouping, independent of the locale)
// so that scripts can read them; docs/statistics.md lists every key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stats/counters_snapshot.h"

namespace kor {

// The name of a skip reason (the index into run_counters::skipped), or nullptr for an index
// without one. Given by whoever defines the reasons, so stats does not depend on the decoder.
using skip_reason_name_fn = const char* (*)(size_t reason);

// What one destination of a multi-channel run received.
struct destination_figures {
    std::string name;  // "address:port"
    uint64_t messages = 0;
    uint64_t bytes = 0;
    uint64_t send_errors = 0;
    // A run with fault rules (--fault): what they did to this destination's messages.
    bool faulted = false;
    uint64_t fault_dropped = 0;
    uint64_t fault_duplicated = 0;
    uint64_t fault_reordered = 0;
    uint64_t fault_delayed = 0;
};

// Reads every destination's figures now; given by whoever owns the destinations.
using destinations_fn = std::function<std::vector<destination_figures>()>;

// What a run with fault rules (--fault) adds to its reports; given by whoever owns the rules.
struct fault_report {
    uint64_t seed = 0;
    std::function<std::string()> lines;  // the lines after the summary, each with its line end
    std::function<std::string()> json;   // a JSON object of the rules' figures
};

// What stays fixed over a run.
struct report_context {
    int64_t start_ns = 0;         // CLOCK_MONOTONIC at the run's start
    bool paced = false;           // the pacer measures lateness; reports show it
    uint64_t passes_planned = 0;  // passes the run is to make; 0 for endless
    int64_t duration_ns = 0;      // --duration: the run ends this long after the first send
    skip_reason_name_fn skip_reason_name = nullptr;
    destinations_fn destinations;        // multi-channel runs only
    std::optional<fault_report> faults;  // runs with fault rules only
};

// The lines that follow the summary of a multi-channel run: the `top` destinations with the
// most messages, each "summary-destination: address=A:P messages=N bytes=N send_errors=N",
// each with its line end.
std::string format_destination_lines(std::vector<destination_figures> destinations,
                                     size_t top = 10);

// A JSON object keyed by destination: {"A:P":{"messages":N,"bytes":N,"send_errors":N},...}.
std::string format_destinations_json(const std::vector<destination_figures>& destinations);

// The figures of the interval between two snapshots of one run.
struct interval_figures {
    double t_s = 0;         // the later snapshot, in seconds since the run's start
    double interval_s = 0;  // the time between the two snapshots
    double mbps = 0;        // megabits (10^6) per second sent in the interval; 0 when it is empty
    double msgs_per_s = 0;
    uint64_t late_count = 0;  // paced messages sent in the interval
    uint64_t late_p50_ns = 0;
    uint64_t late_p99_ns = 0;
    uint64_t late_max_ns = 0;  // see counts_between for its precision
    // Seconds until the planned passes are all sent, at the pace of sending through the
    // input since the first send; nullopt for an endless run, an input of unknown size, or
    // before sending has come anywhere.
    std::optional<double> time_left_s;
};

interval_figures figures_between(const counters_snapshot& earlier, const counters_snapshot& later,
                                 const report_context& context);

// Per cent (0..100) of the current pass's input sent (the position of the latest message
// handed to the sockets): by bytes where their total is known, else by files; nullopt when
// neither total is.
std::optional<double> pass_progress_pct(const counters_snapshot& s);

// "done/total UNIT": a position in bytes of a total, both in the unit that suits the total
// (B, kB, MB, GB, TB; powers of 1000), with one decimal above bytes.
std::string format_position(uint64_t done, uint64_t total);

// A time left, rounded up to the second: "45s", "3m05s", "2h03m".
std::string format_time_left(double seconds);

// The key of a skip reason's count: "skipped_" and the reason's name lower-cased, with every
// character but letters, digits and "_" as "_"; "skipped_reason<N>" for a reason without one.
std::string skip_key(size_t reason, skip_reason_name_fn names);

// "summary: " and the run's key=value pairs, without a line end.
std::string format_summary(const counters_snapshot& end, const report_context& context);

// The status line for people, without a line end or terminal controls.
std::string format_status_line(const counters_snapshot& now, const interval_figures& figures,
                               const report_context& context);

// One JSON object on one line, without the line end.
std::string format_json_record(const counters_snapshot& now, const interval_figures& figures,
                               const report_context& context, bool final_record);

// `line` cut to fit a terminal `columns` wide without wrapping (the last column stays free:
// writing into it wraps on some terminals, and a wrapped line cannot be rewritten in place).
// A line of " | " separated parts loses whole parts from its end first, so that what is
// left reads whole (the status line puts the progress first and the totals last); only a
// first part too long by itself is cut. 0 columns (unknown): unchanged.
std::string fit_to_width(std::string line, size_t columns);

}  // namespace kor

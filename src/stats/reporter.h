// A run's reports: the status line on standard error and the JSON Lines statistics file,
// written every interval by a thread of its own, and at the stop the final record and the
// summary line. Built, started and stopped by one thread (main); the reporter's thread only
// reads the counters.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/terminal_lines.h"
#include "base/types.h"
#include "stats/counters_snapshot.h"
#include "stats/report_format.h"
#include "stats/run_counters.h"

namespace kor {

struct reporter_options {
    int64_t stats_interval_ns = 0;  // --stats: a status line this often; 0 for none
    std::string stats_file;         // --stats-file: JSON Lines written here; empty for none
    bool paced = false;             // the run's pacer measures lateness (pacer::paced())
    uint64_t passes_planned = 0;    // --loopback: the passes to make; 0 for endless
    int64_t duration_ns = 0;        // --duration after the first send; 0 for none
    skip_reason_name_fn skip_reason_name = nullptr;  // names of the skip reasons, for keys
    // Where the status line and the summary go, among the run's other lines (a run passes
    // the writer of its standard error); null: a writer of the reporter's own over out_fd.
    terminal_lines* lines = nullptr;
    fd_t out_fd = STDERR_FILENO;   // without lines: the descriptor; the caller keeps it open
    std::optional<bool> is_tty;    // without lines: whether out_fd is a terminal; nullopt: ask
    destinations_fn destinations;  // multi-channel runs: the figures per destination
    std::optional<fault_report> faults;  // runs with fault rules (--fault)
};

class reporter {
public:
    // Records without --stats come this often.
    static constexpr int64_t DEFAULT_FILE_INTERVAL_NS = NS_PER_S;
    // Shorter intervals are raised to this: nobody reads more lines than that, and the
    // thread must never come close to spinning.
    static constexpr int64_t MIN_INTERVAL_NS = 10 * NS_PER_MS;

    // Opens (creates or truncates) the statistics file; throws kor_ex naming the file and the
    // system's reason when it cannot. `counters` must outlive the reporter.
    reporter(const run_counters& counters, reporter_options options);
    // Stops the thread if it still runs, without reporting.
    ~reporter();
    reporter(const reporter&) = delete;
    reporter& operator=(const reporter&) = delete;

    // Marks the run's start (durations and t count from here) and, with --stats or
    // --stats-file, starts the periodic thread. Once.
    void start();
    // Stops and joins the periodic thread (at once, without waiting for the interval), writes
    // the final record to the statistics file, takes the status line off a terminal, and
    // writes the summary line. Once; later calls do nothing. Write errors are not reported:
    // the summary goes to a standard error that may be gone.
    void stop_and_report_final();

    // The interval of the periodic thread; 0 when it does not run.
    int64_t interval_ns() const { return interval_ns_; }

private:
    void run();
    // One record and status line for the interval since the previous one.
    void tick();
    // A record to the statistics file, waiting at most WRITE_WAIT_MS for a pipe's reader.
    void write_record(const std::string& line);
    // How long a record waits for a full pipe before its reader is taken as gone: short, as
    // a record being written stands between a stop and the summary. A reader that keeps up
    // never fills the pipe's 64 KiB.
    static constexpr int WRITE_WAIT_MS = 200;

    const run_counters& counters_;
    const reporter_options options_;
    report_context context_;
    int64_t interval_ns_ = 0;
    std::unique_ptr<terminal_lines> own_lines_;  // without options_.lines
    terminal_lines* lines_ = nullptr;
    unique_fd file_fd_;

    // Reporter thread while it runs, then the caller of stop_and_report_final.
    counters_snapshot previous_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;  // guarded by mutex_
    bool started_ = false;
    bool reported_ = false;
    std::thread thread_;
};

}  // namespace kor

// Where a replay's messages come from: the interface every source implements, what a pass
// reports, and the pieces all sources share (their progress and the lines about files they
// cannot read). A source is owned by one run and used on the main thread only; it hands each
// message of a pass, in order, to the next stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "base/endpoint.h"
#include "base/stop_token.h"
#include "queue/data_buffer.h"

namespace kor {

struct run_counters;

// What one pass did.
struct pass_result {
    bool stopped = false;       // the run was stopped during the pass
    size_t files_replayed = 0;  // input files that could be read in this pass
};

// Takes one message; false when the run was stopped (the pass then ends).
using emit_fn = std::function<bool(data_t)>;

// The routing stage as a source sees it: sets the message's channel for its captured
// destination, or returns false when the message goes nowhere (it is then not emitted).
using route_fn = std::function<bool(dataBuffer& msg, const details::ip_endpoint& destination)>;

class message_source {
public:
    virtual ~message_source() = default;

    // Main thread, before anything listens or sends: opens what must be checked once and,
    // when preloading, reads the input. Throws kor_ex for an input that cannot be replayed.
    virtual void prepare() = 0;
    // Main thread. One pass over the input.
    virtual pass_result run_pass(const emit_fn& emit) = 0;
    // Bytes of input one pass reads, for progress; 0 when unknown.
    virtual uint64_t pass_bytes() const { return 0; }
    // Main thread, before prepare: the run's counters, for what the source skips.
    virtual void attach_counters(run_counters& /*counters*/) {}
    // Main thread, before prepare: the routing stage, for a source that knows each message's
    // destination. False when it does not.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a sink; an override moves it in
    virtual bool attach_router(route_fn /*route*/) { return false; }
    // Main thread, before prepare: the engine sends messages that refer to their file
    // (make_file_buffer) as well as ones that hold their bytes, so a source may hand out the
    // former where its messages are a file's bytes as they stand. Without it none are made.
    virtual void allow_file_messages() {}
    // After prepare: where the input's window of capture times starts (ns since the epoch),
    // for a source that has one.
    virtual std::optional<int64_t> window_start_ns() const { return std::nullopt; }

    // Main thread, before prepare: the run's stop, which ends a preload or a pass between
    // two messages (and between two frames passed over). A source without one never stops
    // by itself. It must outlive the source.
    void attach_stop(const stop_token& stop) { stop_ = &stop; }

protected:
    bool running() const { return stop_ == nullptr || !stop_->stop_requested(); }
    const stop_token* stop() const { return stop_; }
    // The flag a reader may look at between steps; null without a stop.
    const std::atomic<bool>* running_flag() const {
        return stop_ != nullptr ? &stop_->running_flag() : nullptr;
    }

private:
    const stop_token* stop_ = nullptr;
};

// Where the next message stands: the first of its file, of its pass.
struct message_flags {
    bool first_of_file = true;
    bool first_of_pass = true;
    uint32_t take() {
        const uint32_t f =
            (first_of_file ? MSG_FILE_START : 0) | (first_of_pass ? MSG_PASS_START : 0);
        first_of_file = false;
        first_of_pass = false;
        return f;
    }
};

// Every preloaded buffer, shared with the queue, each counted in the pass's progress (before
// it is emitted) when `counters` is given; false when stopped meanwhile. A source counts
// what it has read before it emits the messages it read, so that the position noted with a
// message (replay) is where the message ends.
bool emit_all(const std::vector<data_t>& buffers, const emit_fn& emit,
              run_counters* counters = nullptr);

namespace details {

// The size of a file for the progress; 0 when it cannot be read.
uint64_t file_size(const std::string& name);

// Adds to the progress of the pass being read (the main thread writes it, the reporter
// reads it); nothing without counters.
void add_progress(run_counters* counters, uint64_t bytes, bool file_done);

// A file that cannot be opened during a pass: `text` (the reader's message), the file's name
// when the text does not hold it, and "; file skipped".
void report_skipped(diagnostics& out, const std::string& name, const std::string& text);

// A file whose reading ended early: named with where and why ("cannot read ..."), counted
// in damaged_inputs, and the pass goes on with the next file.
void report_damage(diagnostics& out, run_counters* counters, const std::string& name,
                   const std::string& damage);

// The bytes a preloaded pass hands out, for its progress.
uint64_t total_length(const std::vector<data_t>& buffers);

}  // namespace details
}  // namespace kor

// Where a replay's messages come from: plain files cut into chunks, or the payloads of
// capture files. A source is owned by one run and used on the main thread only; it hands
// each message of a pass, in order, to the replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "queue/data_buffer.h"
#include "replay/input_files.h"
#include "replay/pcap_reader.h"

namespace kor {

struct run_counters;

// What one pass did.
struct pass_result {
    bool stopped = false;       // the run was stopped during the pass
    size_t files_replayed = 0;  // input files that could be read in this pass
};

// Takes one message; false when the run was stopped (the pass then ends).
using emit_fn = std::function<bool(data_t)>;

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
};

// Plain data files: every file of the list, in order, cut into chunks of `chunk` bytes; a
// chunk never spans two files.
class chunk_source final : public message_source {
public:
    chunk_source(std::vector<std::string> files, size_t chunk, bool preload);

    void prepare() override;
    pass_result run_pass(const emit_fn& emit) override;
    uint64_t pass_bytes() const override { return pass_bytes_; }
    void attach_counters(run_counters& counters) override { counters_ = &counters; }

private:
    // One file from disk; false when the run was stopped meanwhile.
    bool replay_file(const std::string& name, bool first_of_pass, const emit_fn& emit);

    std::vector<std::string> files_;
    size_t chunk_;
    bool preload_;
    uint64_t pass_bytes_ = 0;
    run_counters* counters_ = nullptr;
    details::file_helper file_helper_;
    std::vector<data_t> msg_v_;
};

// Capture files: the payloads of the frames that pass `filter`, with their capture times.
class capture_source final : public message_source {
public:
    capture_source(std::vector<std::string> files, std::string filter, bool preload,
                   run_counters* counters);

    // Opens every file once with the filter: a filter that does not compile, or an input
    // without one capture that can be read, is an error before the run starts. A file that
    // cannot be used is named on standard error and left out of the passes.
    void prepare() override;
    pass_result run_pass(const emit_fn& emit) override;
    uint64_t pass_bytes() const override { return pass_bytes_; }
    void attach_counters(run_counters& counters) override { counters_ = &counters; }

private:
    // Reads one capture; emits its messages. False when it could not be opened; `opened` is
    // set once it was (a damaged capture may throw later); `stopped` tells whether the run
    // was stopped meanwhile.
    bool replay_file(const std::string& name, bool& first_of_pass, bool& stopped, bool& opened,
                     const emit_fn& emit);
    // Every message of the input into msg_v_.
    void preload_all();

    std::vector<std::string> files_;
    std::string filter_;
    bool preload_;
    run_counters* counters_;
    uint64_t pass_bytes_ = 0;
    details::pcap_helper pcap_helper_;
    std::vector<data_t> msg_v_;
};

// Every preloaded buffer, shared with the queue; false when stopped meanwhile.
bool emit_all(const std::vector<data_t>& buffers, const emit_fn& emit);

}  // namespace kor

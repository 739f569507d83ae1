// Where a replay's messages come from: plain files cut into chunks, or the payloads of
// capture files. A source is owned by one run and used on the main thread only; it hands
// each message of a pass, in order, to the replay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "decode/tcp_reassembly.h"
#include "net/channel_table.h"
#include "pace/time_text.h"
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
    // Main thread, before prepare: the run's channels, for a source that knows each
    // message's destination. False when it does not.
    virtual bool attach_channels(channel_table& /*channels*/) { return false; }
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
    bool replay_file(bool first_of_pass, const emit_fn& emit);

    std::vector<std::string> files_;
    size_t chunk_;
    bool preload_;
    uint64_t pass_bytes_ = 0;
    run_counters* counters_ = nullptr;
    details::file_helper file_helper_;
    std::vector<data_t> msg_v_;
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

// What a capture source is asked for besides its files and filter.
struct capture_options {
    bool preload = false;
    capture_window window;              // capture times to replay; unlimited by default
    channel_table* channels = nullptr;  // --destination capture: each message's channel
    // TCP payloads: the streams their senders wrote (retransmissions dropped, order restored)
    // rather than every segment as captured.
    bool reassemble = true;
};

// Capture files: the payloads of the frames that pass `filter`, with their capture times.
class capture_source final : public message_source {
public:
    capture_source(std::vector<std::string> files, std::string filter, capture_options options);

    // Opens every file once with the filter: a filter that does not compile, or an input
    // without one capture that can be read, is an error before the run starts (its reason
    // already on standard error).
    void prepare() override;
    pass_result run_pass(const emit_fn& emit) override;
    uint64_t pass_bytes() const override { return pass_bytes_; }
    void attach_counters(run_counters& counters) override { counters_ = &counters; }
    bool attach_channels(channel_table& channels) override {
        options_.channels = &channels;
        return true;
    }

    // Main thread, instead of a run: every destination of the input's messages, in the order
    // they first appear, with their message and byte counts, and a total line.
    void list_destinations(std::ostream& out);

private:
    // Reads one capture; emits its messages. False when it could not be opened; `opened` is
    // set once a frame could be read or the capture was read to its end (a damaged capture
    // may throw later; one damaged at its first frame has replayed nothing); `stopped`
    // tells whether the run was stopped meanwhile.
    bool replay_file(const std::string& name, bool& first_of_pass, bool& stopped, bool& opened,
                     const emit_fn& emit);
    // Every message of the input into msg_v_.
    void preload_all();
    // The capture time of the input's first message, for a window given relative to it.
    int64_t first_capture_ns();
    // Sets the channel of a message captured for `d`; false when it is not sent (dropped, or
    // no IPv4 destination).
    bool route(dataBuffer& msg, const details::ip_endpoint& d);
    // The current frame into the reassembly; emits what became contiguous. False when the
    // run was stopped.
    bool reassemble_frame(const char* data, size_t length, message_flags& flags,
                          const emit_fn& emit);
    // The end of a file for the reassembly: the rest, the holes, and the directions seen.
    bool finish_reassembly(const std::string& name, message_flags& flags, const emit_fn& emit);
    bool emit_reassembled(message_flags& flags, const emit_fn& emit);
    void report_holes();
    // Every few frames: adds how far the reading of the open file got to the pass's progress.
    void file_progress();
    void count_reassembly();

    std::vector<std::string> files_;
    std::string filter_;
    capture_options options_;
    run_counters* counters_ = nullptr;
    uint64_t pass_bytes_ = 0;
    uint64_t file_done_bytes_ = 0;  // of the open file, counted in the progress
    uint32_t frames_since_position_ = 0;
    std::unique_ptr<details::pcap_helper> pcap_helper_;
    std::unique_ptr<tcp_reassembly> reassembly_;
    tcp_reassembly_counters counted_;  // what has gone into the run's counters so far
    std::vector<data_t> msg_v_;
    // Files that could not be opened: named once, then passed over in later passes, so an
    // endless run over a directory with a bad file does not repeat the line every pass.
    std::unordered_set<std::string> failed_;
    bool ipv6_reported_ = false;
    bool limit_reported_ = false;  // the channel table's limit was named
};

// Every preloaded buffer, shared with the queue, each counted in the pass's progress when
// `counters` is given; false when stopped meanwhile.
bool emit_all(const std::vector<data_t>& buffers, const emit_fn& emit,
              run_counters* counters = nullptr);

}  // namespace kor

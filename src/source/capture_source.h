// Capture files as messages: the payloads of the frames that pass the filter, with their
// capture times, each routed by the routing stage the run attaches. Captured TCP is replayed
// as the streams that were sent, through tcp_streams. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/diagnostics.h"
#include "decode/pcap_reader.h"
#include "input/byte_stream.h"
#include "pace/time_text.h"
#include "source/message_source.h"
#include "source/tcp_streams.h"

namespace kor {

// What a capture source is asked for besides its files and filter.
struct capture_options {
    bool preload = false;
    capture_window window;  // capture times to replay; unlimited by default
    // TCP payloads: the streams their senders wrote (retransmissions dropped, order restored)
    // rather than every segment as captured.
    bool reassemble = true;
    // The input's lines that only say what it is doing (the description of every capture
    // opened); off for a dry look at the input.
    bool describe = true;
    // Capture time TCP data held behind a gap waits for the missing bytes (--hole-wait).
    int64_t hole_wait_ns = TCP_DEFAULT_HOLE_WAIT_NS;
    // When given: at the end of each reassembled file, the TCP directions it carried, ranked.
    std::function<void(const std::vector<tcp_direction>&)> tcp_directions;
};

class capture_source final : public message_source {
public:
    // Lines about the input go to `out`, which must outlive the source.
    capture_source(diagnostics& out, std::vector<std::string> files, std::string filter,
                   capture_options options);

    // Opens every file once with the filter: a filter that does not compile, or an input
    // without one capture that can be read, is an error before the run starts (its reason
    // already written).
    void prepare() override;
    pass_result run_pass(const emit_fn& emit) override;
    uint64_t pass_bytes() const override { return pass_bytes_; }
    void attach_counters(run_counters& counters) override { counters_ = &counters; }
    bool attach_router(route_fn route) override {
        route_ = std::move(route);
        return true;
    }

    // After prepare: where the window starts, in ns since the epoch, when --from was given
    // (resolved against the input's first message when it was relative).
    std::optional<int64_t> window_start_ns() const override;

private:
    // Reads one capture; emits its messages. False when it could not be opened; `opened` is
    // set once the capture could be read, however far; `stopped` tells whether the run was
    // stopped meanwhile.
    bool replay_file(const std::string& name, bool& first_of_pass, bool& stopped, bool& opened,
                     const emit_fn& emit);
    // Every message of the input into msg_v_.
    void preload_all();
    // The capture time of the input's first message, for a window given relative to it.
    int64_t first_capture_ns();
    // A message of `length` bytes for `to`, routed and emitted. False when the run was
    // stopped.
    // `extra_flags` (MSG_HELD) go with it as they are.
    bool emit_message(const char* data, size_t length, int64_t capture_ns,
                      const details::ip_endpoint& to, message_flags& flags, const emit_fn& emit,
                      uint32_t extra_flags = 0);
    // Opens `name` for the reader: through a decompressing stream when its first bytes say
    // it is compressed or it can be read only once (standard input, a pipe), else by libpcap
    // itself. With `seek`, a window start and a classic pcap file, the reading starts close
    // ahead of the window's start instead of at the first record. Throws kor_ex when the
    // stream cannot be made.
    details::open_result open_capture(const std::string& name, bool seek = false);
    // Moves the reading of the capture just opened from `fd` to where record_seek finds the
    // window's start; leaves it at the first record when the file is not one to seek in.
    void seek_window_start(int fd);
    // Closes the capture and the stream under it.
    void close_capture();
    // Why the file just read gave no message, once per file.
    void report_if_empty(const std::string& name);
    // Every few frames: adds how far the reading of the open file got to the pass's progress.
    void file_progress();

    diagnostics& out_;
    std::vector<std::string> files_;
    std::string filter_;
    capture_options options_;
    route_fn route_;
    run_counters* counters_ = nullptr;
    uint64_t pass_bytes_ = 0;
    uint64_t file_done_bytes_ = 0;  // of the open file, counted in the progress
    uint32_t frames_since_position_ = 0;
    std::unique_ptr<details::pcap_helper> pcap_helper_;
    std::unique_ptr<details::byte_stream> stream_;  // under the open capture, when it has one
    // The size of a capture libpcap reads by name, when it was opened: its end of data read
    // before that is a file that shrank, not the end of the capture.
    std::optional<uint64_t> opened_size_;
    std::unique_ptr<tcp_streams> streams_;
    std::vector<data_t> msg_v_;
    // Files that could not be opened: named once, then passed over in later passes, so an
    // endless run over a directory with a bad file does not repeat the line every pass.
    std::unordered_set<std::string> failed_;
    // Files whose lack of messages has been said.
    std::unordered_set<std::string> empty_reported_;
    // The open capture's first record time when the reading was moved past it, for the
    // line that says why a file gave nothing.
    std::optional<int64_t> seek_first_ns_;
    int64_t window_from_ns_ = std::numeric_limits<int64_t>::min();
    int64_t window_to_ns_ = std::numeric_limits<int64_t>::max();
};

}  // namespace kor

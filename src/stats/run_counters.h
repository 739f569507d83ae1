// What one run did, counted where it happens. Each counter has one writing thread (named
// beside it); any thread reads them at any time, so the summary, the status line and the
// benchmarks all see the same figures.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/counter.h"
#include "stats/input_positions.h"
#include "stats/latency_histogram.h"

namespace kor {

inline constexpr size_t MAX_SKIP_REASONS = 16;

struct run_counters {
    // poller thread
    counter messages;            // messages sent (for TCP: handed to the connection(s))
    counter bytes;               // their bytes
    counter partial_sends;       // buffers the socket took only part of at first
    counter send_errors;         // failed sends (UDP: datagrams lost; TCP: connections lost)
    counter clients_accepted;    // TCP clients accepted
    counter clients_replaced;    // TCP clients closed because a newer one took over
    counter clients_closed;      // TCP clients that ended their connection in order (EOF)
    counter clients_lost;        // TCP clients lost: a reset, a socket error, a failed send
    counter unacked_bytes;       // bytes sent to lost clients that they never acknowledged
    counter fanout_drops;        // fanout clients dropped for falling too far behind
    counter fault_disconnects;   // TCP clients closed by --fault disconnect-at
    counter time_backwards;      // capture timestamps earlier than the one before
    counter schedule_shifts;     // catch-up limits applied (--max-lateness)
    counter schedule_shift_ns;   // the time they added up to
    latency_histogram lateness;  // send time - due time, paced messages only
    // The span the average rates are taken over, so time spent waiting for a client does not
    // count; the run's duration stands in while these stay 0.
    gauge first_send_ns;  // CLOCK_MONOTONIC time the first batch began going out; 0 until then
    gauge last_send_ns;   // the same for the latest
    // How far sending has come, from the positions the reader noted (main thread): what a
    // user is shown as the run's progress. The reader's own figures are below.
    gauge sent_pass;        // the pass of the latest message handed over, from 1; 0 before
    gauge sent_pass_bytes;  // where in that pass's input it ends
    gauge sent_pass_files;  // files of that pass read to their end before it
    gauge passes_sent;      // passes whose every message was handed over

    // main thread
    counter passes;                                   // passes read to their end
    counter queued;                                   // messages handed to the engine
    std::array<counter, MAX_SKIP_REASONS> skipped{};  // frames skipped, by decoder reason
    counter unmapped_dropped;  // --unmapped drop: messages no rule sends anywhere
    // Input files whose reading ended early, once per file and pass: a record or a chunk
    // that could not be read (cut, an impossible length, a read error, a file that shrank).
    counter damaged_inputs;
    // --destination capture: messages to destinations beyond the channel table's limit
    counter destination_limit_dropped;
    // captured UDP datagrams without payload: there is nothing of them to send
    counter empty_datagrams;
    // TCP reassembly, added up at the end of each file
    counter tcp_dropped_bytes;  // retransmitted, duplicate or overlapping bytes dropped
    counter tcp_out_of_order;   // segments that arrived with a gap before them
    counter tcp_holes;          // gaps the capture never filled, skipped
    counter tcp_missing_bytes;  // the bytes they held
    counter tcp_conflicts;      // overlaps whose later copy differed from the first
    counter tcp_directions;     // directions that carried payload
    // --fault: messages the rules dropped, duplicated, held back and delayed, counted once
    // for each destination they did it to
    counter fault_dropped;
    counter fault_duplicated;
    counter fault_reordered;
    counter fault_delayed;
    // Where the reading of the input stands, for the progress on the status line (0 where
    // unknown: the progress is then left out).
    gauge pass;              // the pass being read, from 1; 0 before the first
    gauge pass_files_total;  // files of this pass's input, known when the pass starts
    gauge pass_files_done;   // of them read to the end or skipped
    gauge pass_bytes_total;  // bytes of this pass's input (the files' sizes)
    gauge pass_bytes_done;   // of them read so far
    // Where each message queued stands, written before it is queued and read by the poller
    // thread once it has handed the message over.
    input_positions positions;
};

}  // namespace kor

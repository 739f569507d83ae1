#include "source/tcp_streams.h"

#include <string>
#include <vector>

#include "stats/run_counters.h"

namespace kor {

bool tcp_streams::push(const details::decoded_frame& frame, const char* data, size_t length,
                       int64_t capture_ns, const each_fn& each) {
    if (!reassembly_) {
        reassembly_ = std::make_unique<tcp_reassembly>();
    }
    tcp_segment segment;
    segment.flow.family = frame.source.family == details::ip_family::v6 ? 6 : 4;
    segment.flow.src_addr = frame.source.address;
    segment.flow.dst_addr = frame.destination.address;
    segment.flow.src_port = frame.source.port;
    segment.flow.dst_port = frame.destination.port;
    segment.seq = frame.tcp_sequence;
    segment.flags = frame.tcp_flags & (TCP_SYN | TCP_FIN | TCP_RST);
    segment.payload = reinterpret_cast<const uint8_t*>(data);
    segment.length = length;
    segment.capture_ns = capture_ns;
    reassembly_->push(segment);
    report_holes();
    return emit(each);
}

bool tcp_streams::emit(const each_fn& each) {
    for (const tcp_message& m : reassembly_->messages()) {
        // The stream's own destination: the frame that completed the bytes may belong to
        // another stream, or there is none (the end of a file).
        const tcp_flow& flow = reassembly_->flow(m.direction);
        details::ip_endpoint to;
        to.family = flow.family == 6 ? details::ip_family::v6 : details::ip_family::v4;
        to.address = flow.dst_addr;
        to.port = flow.dst_port;
        if (!each(m, to)) {
            return false;
        }
    }
    return true;
}

void tcp_streams::report_holes() {
    for (const tcp_hole& hole : reassembly_->holes()) {
        out_.warn("TCP stream " + to_string(hole.flow) + ": " + std::to_string(hole.missing) +
                  " bytes missing from the capture (" + to_string(hole.reason) + "); skipped");
    }
}

bool tcp_streams::finish(const std::string& name, const each_fn& each) {
    if (!reassembly_) {
        return true;
    }
    reassembly_->finish();
    report_holes();
    const bool more = emit(each);
    const std::vector<tcp_direction>& directions = reassembly_->directions();
    if (directions.size() > 1) {
        // One stream out of several would interleave them mid-message: say so, and how to
        // pick one.
        std::string line = name + " holds " + std::to_string(directions.size()) +
                           " TCP directions with payload, replayed interleaved:";
        for (const tcp_direction& d : directions) {
            line += " " + to_string(d.flow) + " (" + std::to_string(d.bytes) + " bytes)";
        }
        line += "; narrow the filter to one, e.g. \"tcp and src port " +
                std::to_string(directions.front().flow.src_port) + "\"";
        out_.warn(line);
    }
    count();
    return more;
}

void tcp_streams::reset() {
    if (reassembly_) {
        count();
    }
    reassembly_.reset();
    // A new reassembly counts from 0.
    counted_ = tcp_reassembly_counters();
}

void tcp_streams::count() {
    if (counters_ == nullptr) {
        return;
    }
    const tcp_reassembly_counters now = reassembly_->counters();
    counters_->tcp_dropped_bytes.add(now.retransmitted_bytes - counted_.retransmitted_bytes);
    counters_->tcp_out_of_order.add(now.out_of_order_segments - counted_.out_of_order_segments);
    counters_->tcp_holes.add(now.holes - counted_.holes);
    counters_->tcp_missing_bytes.add(now.missing_bytes - counted_.missing_bytes);
    counters_->tcp_conflicts.add(now.conflicting_overlaps - counted_.conflicting_overlaps);
    counters_->tcp_directions.add(now.directions - counted_.directions);
    counted_ = now;
}

}  // namespace kor

#include "replay/message_source.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/errors.h"
#include "base/run_flag.h"
#include "stats/run_counters.h"

namespace kor {

namespace {

bool running() { return keep_running_.load(std::memory_order_relaxed); }

constexpr size_t PRELOAD_SLICE = 4 << 20;

// "a.b.c.d:port", or "[v6]:port".
std::string endpoint_text(const details::ip_endpoint& e) {
    char text[INET6_ADDRSTRLEN] = {};
    if (e.family == details::ip_family::v6) {
        inet_ntop(AF_INET6, e.address.data(), text, sizeof(text));
        return std::string("[") + text + "]:" + std::to_string(e.port);
    }
    inet_ntop(AF_INET, e.address.data(), text, sizeof(text));
    return std::string(text) + ":" + std::to_string(e.port);
}

uint64_t file_size(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Progress of the pass being read: the main thread writes it, the reporter reads it.
void progress(run_counters* counters, uint64_t bytes, bool file_done) {
    if (counters != nullptr) {
        counters->pass_bytes_done.add(bytes);
        if (file_done) {
            counters->pass_files_done.add();
        }
    }
}

// A file that cannot be read during a pass is named and skipped, after whatever standard
// output holds.
void report_skipped(const std::string& name, const std::string& text) {
    std::cout.flush();
    // A reader's message may not say which file it is about.
    std::cerr << text;
    if (text.find(name) == std::string::npos) {
        std::cerr << " (" << name << ")";
    }
    std::cerr << "; file skipped" << std::endl;
}

// A preloaded pass's input for its progress: the bytes held in memory.
uint64_t total_length(const std::vector<data_t>& buffers) {
    uint64_t n = 0;
    for (const data_t& buffer : buffers) {
        n += buffer->length;
    }
    return n;
}

}  // namespace

bool emit_all(const std::vector<data_t>& buffers, const emit_fn& emit, run_counters* counters) {
    for (const data_t& buffer : buffers) {
        if (!emit(buffer)) {
            return false;
        }
        progress(counters, buffer->length, false);
    }
    return true;
}

chunk_source::chunk_source(std::vector<std::string> files, size_t chunk, bool preload)
    : files_(std::move(files)), chunk_(chunk), preload_(preload) {}

void chunk_source::prepare() {
    for (const std::string& name : files_) {
        // Throws, naming the file, when it cannot be opened.
        file_helper_.open(name, std::ios::in | std::ios::binary);
        file_helper_.close();
        pass_bytes_ += file_size(name);
    }
    if (counters_ != nullptr) {
        counters_->pass_files_total.set(files_.size());
    }
    if (!preload_) {
        return;
    }
    // Each file is read once into one region, and its chunks are views into it, cut exactly
    // as a pass from disk cuts them: a preloaded file costs its own size.
    for (const std::string& name : files_) {
        file_helper_.open(name, std::ios::in | std::ios::binary);
        std::vector<std::pair<std::shared_ptr<char[]>, size_t>> parts;
        size_t total = 0;
        // The size from stat is the first guess; a file that grew meanwhile is read on in
        // further parts, so it is read to its end as a pass from disk would.
        struct stat st {};
        size_t step = stat(name.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) + 1 : 0;
        step = std::max(step, size_t{1} << 16);
        for (;;) {
            std::shared_ptr<char[]> part(new char[step]);
            size_t got = 0;
            // In slices of a few milliseconds' reading, so that a stop ends a long preload.
            while (got < step && !file_helper_.file_end() && running()) {
                size_t length = 0;
                file_helper_.read(part.get() + got, length, std::min(step - got, PRELOAD_SLICE));
                got += length;
            }
            if (got > 0) {
                parts.emplace_back(std::move(part), got);
                total += got;
            }
            if (file_helper_.file_end() || !running()) {
                break;
            }
        }
        file_helper_.close();
        std::shared_ptr<char[]> bytes;
        if (parts.size() == 1) {
            bytes = std::move(parts.front().first);
        } else if (total > 0) {
            bytes = std::shared_ptr<char[]>(new char[total]);
            size_t at = 0;
            for (auto& [part, n] : parts) {
                std::copy_n(part.get(), n, bytes.get() + at);
                at += n;
                part.reset();
            }
        }
        std::vector<data_t> views = split_region(std::move(bytes), total, chunk_);
        for (size_t i = 0; i < views.size(); ++i) {
            views[i]->flags = (i == 0 ? MSG_FILE_START : 0) | (msg_v_.empty() ? MSG_PASS_START : 0);
            msg_v_.push_back(std::move(views[i]));
        }
        if (!running()) {
            return;
        }
    }
    pass_bytes_ = total_length(msg_v_);
}

bool chunk_source::replay_file(bool first_of_pass, const emit_fn& emit) {
    bool first_of_file = true;
    while (!file_helper_.file_end()) {
        data_t buffer = make_buffer(chunk_);
        size_t length = 0;
        file_helper_.read(buffer->buf, length, chunk_);
        buffer->length = length;
        if (length == 0) {
            continue;
        }
        buffer->flags = (first_of_file ? MSG_FILE_START : 0) |
                        (first_of_pass && first_of_file ? MSG_PASS_START : 0);
        first_of_file = false;
        if (!emit(std::move(buffer))) {
            return false;
        }
        progress(counters_, length, false);
    }
    return true;
}

pass_result chunk_source::run_pass(const emit_fn& emit) {
    pass_result result;
    if (preload_) {
        result.stopped = !emit_all(msg_v_, emit, counters_);
        result.files_replayed = files_.size();
        return result;
    }
    for (const std::string& name : files_) {
        try {
            file_helper_.open(name, std::ios::in | std::ios::binary);
        } catch (const details::kor_ex& e) {
            report_skipped(name, e.what());
            progress(counters_, 0, true);
            continue;
        }
        const bool first_of_pass = result.files_replayed == 0;
        ++result.files_replayed;
        const bool more = replay_file(first_of_pass, emit);
        file_helper_.close();
        progress(counters_, 0, true);
        if (!more || !running()) {
            result.stopped = true;
            break;
        }
    }
    return result;
}

capture_source::capture_source(std::vector<std::string> files, std::string filter,
                               capture_options options)
    : files_(std::move(files)), filter_(std::move(filter)), options_(std::move(options)) {}

int64_t capture_source::first_capture_ns() {
    pcap_helper_->set_describe(false);
    int64_t first = 0;
    for (const std::string& name : files_) {
        if (pcap_helper_->open(name, filter_) != details::open_result::opened) {
            continue;
        }
        const char* data = nullptr;
        size_t length = 0;
        const bool found = pcap_helper_->read_view(data, length);
        first = pcap_helper_->capture_ns();
        pcap_helper_->close();
        if (found) {
            break;
        }
    }
    pcap_helper_->set_describe(true);
    return first;
}

void capture_source::prepare() {
    std::string filter = filter_;
    details::pcap_helper::check_filter(filter);
    pcap_helper_ = std::make_unique<details::pcap_helper>(counters_);
    for (const std::string& name : files_) {
        pass_bytes_ += file_size(name);
    }
    if (counters_ != nullptr) {
        counters_->pass_files_total.set(files_.size());
    }
    if (options_.window.limited()) {
        const int64_t first = first_capture_ns();
        const capture_window& w = options_.window;
        pcap_helper_->set_window(
            w.from ? w.from->resolve(first) : std::numeric_limits<int64_t>::min(),
            w.to ? w.to->resolve(first) : std::numeric_limits<int64_t>::max());
    }
    if (options_.preload) {
        preload_all();
        // What a pass emits: the payloads, not the files they came from.
        pass_bytes_ = total_length(msg_v_);
        return;
    }
    size_t usable = 0;
    pcap_helper_->set_describe(false);
    for (const std::string& name : files_) {
        try {
            if (pcap_helper_->open(name, filter_) == details::open_result::opened) {
                ++usable;
            } else {
                failed_.insert(name);
            }
        } catch (const details::kor_ex& e) {
            report_skipped(name, e.what());
        }
        pcap_helper_->close();
    }
    pcap_helper_->set_describe(true);
    if (usable == 0) {
        // Every file has said on standard error why it cannot be replayed.
        throw details::reported_failure();
    }
}

void capture_source::preload_all() {
    size_t usable = 0;
    bool first_of_pass = true;
    bool stopped = false;
    const emit_fn keep = [this](data_t msg) {
        msg_v_.push_back(std::move(msg));
        return true;
    };
    for (const std::string& name : files_) {
        bool opened = false;
        try {
            replay_file(name, first_of_pass, stopped, opened, keep);
        } catch (const details::kor_ex& e) {
            // A damaged capture keeps what precedes the damage.
            pcap_helper_->close();
            reassembly_.reset();
            report_skipped(name, e.what());
        }
        if (opened) {
            ++usable;
        }
        if (stopped || !running()) {
            return;
        }
    }
    if (usable == 0) {
        throw details::reported_failure();
    }
}

bool capture_source::route(dataBuffer& msg, const details::ip_endpoint& d) {
    if (options_.channels == nullptr) {
        return true;
    }
    if (d.family != details::ip_family::v4) {
        // Sending to IPv6 destinations is not built: such frames are named once and counted.
        if (counters_ != nullptr) {
            counters_->ipv6_destinations.add();
        }
        if (!ipv6_reported_) {
            ipv6_reported_ = true;
            std::cout.flush();
            std::cerr << "IPv6 destinations are not replayed with --destination capture; their "
                         "frames are skipped and counted"
                      << std::endl;
        }
        return false;
    }
    const endpoint4 captured{(uint32_t{d.address[0]} << 24) | (uint32_t{d.address[1]} << 16) |
                                 (uint32_t{d.address[2]} << 8) | d.address[3],
                             d.port};
    const uint32_t channel = options_.channels->channel_for(captured);
    if (channel == channel_table::DROPPED) {
        if (counters_ != nullptr) {
            counters_->unmapped_dropped.add();
        }
        return false;
    }
    if (channel == channel_table::OVER_LIMIT) {
        if (counters_ != nullptr) {
            counters_->destination_limit_dropped.add();
        }
        if (!limit_reported_) {
            limit_reported_ = true;
            std::cout.flush();
            std::cerr << "More than " << options_.channels->max_destinations()
                      << " destinations: messages to the others are not sent, counted as "
                         "destination_limit_dropped"
                      << std::endl;
        }
        return false;
    }
    msg.channel = channel;
    return true;
}

bool capture_source::replay_file(const std::string& name, bool& first_of_pass, bool& stopped,
                                 bool& opened, const emit_fn& emit) {
    if (failed_.count(name) != 0) {
        return false;
    }
    const details::open_result result = pcap_helper_->open(name, filter_);
    if (result != details::open_result::opened) {
        failed_.insert(name);
        return false;  // the reader has said why
    }
    file_done_bytes_ = 0;
    const bool reassembling =
        options_.reassemble && pcap_helper_->datatype() == details::DataType::TCP;
    if (reassembling && !reassembly_) {
        reassembly_ = std::make_unique<tcp_reassembly>();
    }
    message_flags flags{true, first_of_pass};
    const char* data = nullptr;
    size_t length = 0;
    while (!stopped && pcap_helper_->read_view(data, length)) {
        // A frame could be read: the capture replays something, whatever damage follows.
        opened = true;
        if (reassembling) {
            // Bare segments count too: a SYN fixes where a stream starts, a FIN where it ends.
            stopped = !reassemble_frame(data, length, flags, emit);
            file_progress();
            continue;
        }
        if (length == 0) {
            continue;
        }
        // Sized to the payload: a datagram of up to 65,535 bytes stays one message.
        data_t buffer = make_compact_buffer(data, length);
        if (!route(*buffer, pcap_helper_->frame().destination)) {
            continue;
        }
        buffer->capture_ns = pcap_helper_->capture_ns();
        buffer->flags = flags.take();
        if (!emit(std::move(buffer)) || !running()) {
            stopped = true;
        }
        file_progress();
    }
    opened = true;  // read to its end
    if (reassembling) {
        // Streams never span two files: what a file leaves open ends with it.
        stopped = !finish_reassembly(name, flags, emit) || stopped;
    }
    pcap_helper_->close();
    first_of_pass = flags.first_of_pass;
    return true;
}

void capture_source::file_progress() {
    // The position costs a system call (lseek): asked once every 256 frames, which moves
    // the progress often enough for any status interval.
    if (++frames_since_position_ < 256) {
        return;
    }
    frames_since_position_ = 0;
    const uint64_t at = pcap_helper_->position();
    if (at > file_done_bytes_) {
        progress(counters_, at - file_done_bytes_, false);
        file_done_bytes_ = at;
    }
}

bool capture_source::reassemble_frame(const char* data, size_t length, message_flags& flags,
                                      const emit_fn& emit) {
    const details::decoded_frame& frame = pcap_helper_->frame();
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
    segment.capture_ns = pcap_helper_->capture_ns();
    reassembly_->push(segment);
    report_holes();
    return emit_reassembled(flags, emit);
}

bool capture_source::emit_reassembled(message_flags& flags, const emit_fn& emit) {
    for (const tcp_message& m : reassembly_->messages()) {
        // Copied now: the reassembly's bytes last only until its next call.
        data_t buffer = make_compact_buffer(reinterpret_cast<const char*>(m.data), m.length);
        // The stream's own destination: the frame that completed the bytes may belong to
        // another stream, or there is none (the end of a file).
        const tcp_flow& flow = reassembly_->flow(m.direction);
        details::ip_endpoint destination;
        destination.family = flow.family == 6 ? details::ip_family::v6 : details::ip_family::v4;
        destination.address = flow.dst_addr;
        destination.port = flow.dst_port;
        if (!route(*buffer, destination)) {
            continue;
        }
        buffer->capture_ns = m.capture_ns;
        buffer->flags = flags.take();
        if (!emit(std::move(buffer)) || !running()) {
            return false;
        }
    }
    return true;
}

void capture_source::report_holes() {
    for (const tcp_hole& hole : reassembly_->holes()) {
        std::cout.flush();
        std::cerr << "TCP stream " << to_string(hole.flow) << ": " << hole.missing
                  << " bytes missing from the capture (" << to_string(hole.reason) << "); skipped"
                  << std::endl;
    }
}

bool capture_source::finish_reassembly(const std::string& name, message_flags& flags,
                                       const emit_fn& emit) {
    reassembly_->finish();
    report_holes();
    const bool more = emit_reassembled(flags, emit);
    const std::vector<tcp_direction>& directions = reassembly_->directions();
    if (directions.size() > 1) {
        // One stream out of several would interleave them mid-message: say so, and how to
        // pick one.
        std::cout.flush();
        std::cerr << name << " holds " << directions.size()
                  << " TCP directions with payload, replayed interleaved:";
        for (const tcp_direction& d : directions) {
            std::cerr << " " << to_string(d.flow) << " (" << d.bytes << " bytes)";
        }
        std::cerr << "; narrow the filter to one, e.g. \"tcp and src port "
                  << directions.front().flow.src_port << "\"" << std::endl;
    }
    count_reassembly();
    return more;
}

void capture_source::count_reassembly() {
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

pass_result capture_source::run_pass(const emit_fn& emit) {
    pass_result result;
    if (options_.preload) {
        result.stopped = !emit_all(msg_v_, emit, counters_);
        result.files_replayed = files_.size();
        return result;
    }
    bool first_of_pass = true;
    for (const std::string& name : files_) {
        bool stopped = false;
        bool opened = false;
        try {
            replay_file(name, first_of_pass, stopped, opened, emit);
        } catch (const details::kor_ex& e) {
            // A capture damaged or gone since the start: the data already queued still goes;
            // its streams' held bytes go with the file.
            pcap_helper_->close();
            reassembly_.reset();
            report_skipped(name, e.what());
        }
        if (opened) {
            ++result.files_replayed;
        }
        // The rest of the file, however far the reading got.
        const uint64_t size = file_size(name);
        progress(counters_, size - std::min(size, file_done_bytes_), true);
        file_done_bytes_ = 0;
        if (stopped || !running()) {
            result.stopped = true;
            break;
        }
    }
    return result;
}

void capture_source::list_destinations(std::ostream& out) {
    prepare();
    struct tally {
        std::string name;
        uint64_t messages = 0;
        uint64_t bytes = 0;
    };
    std::vector<tally> seen;
    std::unordered_map<std::string, size_t> index;
    pcap_helper_->set_describe(false);
    for (const std::string& name : files_) {
        try {
            if (pcap_helper_->open(name, filter_) != details::open_result::opened) {
                continue;
            }
            const char* data = nullptr;
            size_t length = 0;
            while (pcap_helper_->read_view(data, length) && running()) {
                if (length == 0) {
                    continue;
                }
                const details::ip_endpoint& d = pcap_helper_->frame().destination;
                std::string key = endpoint_text(d);
                auto [it, added] = index.emplace(key, seen.size());
                if (added) {
                    seen.push_back({std::move(key)});
                }
                ++seen[it->second].messages;
                seen[it->second].bytes += length;
            }
        } catch (const details::kor_ex& e) {
            report_skipped(name, e.what());
        }
        pcap_helper_->close();
    }
    pcap_helper_->set_describe(true);
    uint64_t messages = 0;
    uint64_t bytes = 0;
    for (const tally& t : seen) {
        out << t.name << " messages=" << t.messages << " bytes=" << t.bytes << "\n";
        messages += t.messages;
        bytes += t.bytes;
    }
    out << "total destinations=" << seen.size() << " messages=" << messages << " bytes=" << bytes
        << std::endl;
}

}  // namespace kor

#include "source/capture_source.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/fd.h"
#include "decode/record_seek.h"
#include "input/input_files.h"
#include "input/input_stream.h"
#include "input/stream_file.h"
#include "stats/run_counters.h"

namespace kor {

namespace {

// Why a capture gave no message, with what helps the user change the filter or window.
// `first_ns` is the capture's first record time, which the scan does not hold when the reading
// started past it.
std::string empty_capture_text(const std::string& name, const details::capture_scan& scan,
                               const std::string& filter, bool windowed, int64_t from_ns,
                               int64_t to_ns, int64_t first_ns) {
    std::string text = name + ": ";
    const std::string span =
        "the capture spans " + format_utc_time(first_ns) + " to " + format_utc_time(scan.last_ns);
    if (scan.records == 0 && scan.start_offset == 0) {
        return text + "the capture holds no frame";
    }
    const std::string frames =
        std::to_string(scan.records) + " frame" + (scan.records == 1 ? "" : "s");
    if (windowed && scan.in_window == 0) {
        // The records a seek passed over were not read, so they are not counted.
        text += scan.start_offset == 0 ? "none of its " + frames
                                       : "none of the " + frames + " read from byte " +
                                             std::to_string(scan.start_offset) +
                                             " on, where the seek to the window's start landed,";
        text += " lies in the window ";
        text +=
            from_ns == std::numeric_limits<int64_t>::min() ? "(start)" : format_utc_time(from_ns);
        text += " to ";
        text += to_ns == std::numeric_limits<int64_t>::max() ? "(end)" : format_utc_time(to_ns);
        return text + "; " + span;
    }
    const std::string considered =
        windowed ? std::to_string(scan.in_window) + " in the window" : "its " + frames;
    if (scan.passed == 0) {
        text += "no frame of " + considered + " passed the filter \"" + filter + "\"";
        if (scan.vlan_rejected != 0) {
            text +=
                "; frames carry VLAN tags, which the filter does not look behind: try \"vlan "
                "and " +
                filter + "\"";
        } else if (scan.other_transport != 0) {
            text +=
                "; frames carry the other transport (the filter's word \"tcp\" or \"udp\" "
                "chooses which payload is taken)";
        }
        return text + "; " + span;
    }
    return text + std::to_string(scan.passed) + " frame" + (scan.passed == 1 ? "" : "s") + " of " +
           considered + " passed the filter \"" + filter +
           "\", none with a payload to send (the summary counts what was skipped)";
}

}  // namespace

capture_source::capture_source(diagnostics& out, std::vector<std::string> files, std::string filter,
                               capture_options options)
    : out_(out),
      files_(std::move(files)),
      filter_(std::move(filter)),
      options_(std::move(options)) {}

std::optional<int64_t> capture_source::window_start_ns() const {
    if (!options_.window.from) {
        return std::nullopt;
    }
    return window_from_ns_;
}

int64_t capture_source::first_capture_ns() {
    pcap_helper_->set_describe(false);
    int64_t first = 0;
    for (const std::string& name : files_) {
        if (open_capture(name) != details::open_result::opened) {
            continue;
        }
        const char* data = nullptr;
        size_t length = 0;
        const bool found = pcap_helper_->read_view(data, length);
        first = pcap_helper_->capture_ns();
        close_capture();
        if (found) {
            break;
        }
    }
    pcap_helper_->set_describe(options_.describe);
    return first;
}

void capture_source::prepare() {
    std::string filter = filter_;
    details::pcap_helper::check_filter(filter);
    pcap_helper_ = std::make_unique<details::pcap_helper>(
        out_, counters_ != nullptr ? std::span<counter>(counters_->skipped) : std::span<counter>());
    // Long stretches of frames the filter or the window passes over must not hold a stop up.
    pcap_helper_->set_stop_flag(running_flag());
    pcap_helper_->set_describe(options_.describe);
    streams_ = std::make_unique<tcp_streams>(
        out_, counters_,
        tcp_streams_options{filter_, options_.hole_wait_ns, options_.tcp_directions});
    for (const std::string& name : files_) {
        pass_bytes_ += details::file_size(name);
    }
    if (counters_ != nullptr) {
        counters_->pass_files_total.set(files_.size());
    }
    const bool once = files_.size() == 1 && details::read_once(files_.front());
    if (options_.window.limited()) {
        const capture_window& given = options_.window;
        const bool relative =
            (given.from && !given.from->absolute) || (given.to && !given.to->absolute);
        if (once && relative) {
            // The first message would have to be read before the window could be applied.
            kor_throw_ex(
                "--from and --to in seconds into the input need an input that can be "
                "read twice; with " +
                files_.front() + " give them as Unix seconds or ISO 8601");
        }
        // Only a time relative to the input needs its first message, which may lie far into
        // it (behind frames the filter rejects): an absolute window starts seeking at once.
        const int64_t first = relative ? first_capture_ns() : 0;
        const capture_window& w = options_.window;
        window_from_ns_ = w.from ? w.from->resolve(first) : std::numeric_limits<int64_t>::min();
        window_to_ns_ = w.to ? w.to->resolve(first) : std::numeric_limits<int64_t>::max();
        pcap_helper_->set_window(window_from_ns_, window_to_ns_);
    }
    if (options_.preload) {
        preload_all();
        // What a pass emits: the payloads, not the files they came from.
        pass_bytes_ = details::total_length(msg_v_);
        return;
    }
    if (once) {
        return;  // opened once, by the pass that reads it
    }
    size_t usable = 0;
    pcap_helper_->set_describe(false);
    for (const std::string& name : files_) {
        if (!running()) {
            break;  // the run is over before it started; the replay notices
        }
        try {
            const details::open_result result = open_capture(name);
            if (result == details::open_result::opened) {
                ++usable;
            } else if (result != details::open_result::stopped) {
                failed_.insert(name);
            }
        } catch (const details::kor_ex& e) {
            details::report_skipped(out_, name, e.what());
        }
        close_capture();
    }
    pcap_helper_->set_describe(options_.describe);
    if (usable == 0 && running()) {
        // Every file has said why it cannot be replayed.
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
            // A capture gone unreadable keeps what precedes the failure.
            close_capture();
            streams_->reset();
            details::report_skipped(out_, name, e.what());
        }
        if (opened) {
            ++usable;
        }
        if (stopped || !running()) {
            return;
        }
    }
    if (usable == 0 && running()) {
        throw details::reported_failure();
    }
}

bool capture_source::emit_message(const char* data, size_t length, int64_t capture_ns,
                                  const details::ip_endpoint& to, message_flags& flags,
                                  const emit_fn& emit, uint32_t extra_flags) {
    // Sized to the payload: a datagram of up to 65,535 bytes stays one message.
    data_t buffer = make_compact_buffer(data, length);
    if (route_ && !route_(*buffer, to)) {
        return true;  // goes nowhere; the routing stage counted it
    }
    buffer->capture_ns = capture_ns;
    buffer->flags = flags.take() | extra_flags;
    return emit(std::move(buffer)) && running();
}

bool capture_source::replay_file(const std::string& name, bool& first_of_pass, bool& stopped,
                                 bool& opened, const emit_fn& emit) {
    if (failed_.count(name) != 0) {
        return false;
    }
    const details::open_result result = open_capture(name, true);
    if (result == details::open_result::stopped) {
        stopped = true;
        return true;
    }
    if (result != details::open_result::opened) {
        failed_.insert(name);
        return false;  // the reader has said why
    }
    file_done_bytes_ = 0;
    const bool reassembling =
        options_.reassemble && pcap_helper_->datatype() == details::DataType::TCP;
    message_flags flags{true, first_of_pass};
    const tcp_streams::each_fn each = [&](const tcp_message& m, const details::ip_endpoint& to) {
        // Copied now: the reassembly's bytes last only until its next call.
        return emit_message(reinterpret_cast<const char*>(m.data), m.length, m.capture_ns, to,
                            flags, emit, m.held ? MSG_HELD : 0);
    };
    const char* data = nullptr;
    size_t length = 0;
    while (!stopped && pcap_helper_->read_view(data, length)) {
        // Before the frame's messages go: each is noted where the reading stands with it.
        file_progress();
        if (reassembling) {
            // Bare segments count too: a SYN fixes where a stream starts, a FIN where it ends.
            stopped = !streams_->push(pcap_helper_->frame(), data, length,
                                      pcap_helper_->capture_ns(), each);
        } else if (length != 0) {
            stopped = !emit_message(data, length, pcap_helper_->capture_ns(),
                                    pcap_helper_->frame().destination, flags, emit);
        } else if (counters_ != nullptr && pcap_helper_->datatype() == details::DataType::UDP) {
            // Nothing to send: a datagram goes out as its payload, and an empty one cannot
            // be told from none at the receiver. Counted, so the count of datagrams adds up.
            counters_->empty_datagrams.add();
        }
    }
    opened = true;  // read to its end, or as far as it could be read
    switch (pcap_helper_->end()) {
        case details::read_end::damaged:
            // Where the stream underneath broke off (damaged compressed data, a read error),
            // its reason is the one to give, not libpcap's "error reading dump file".
            details::report_damage(out_, counters_, name,
                                   stream_ && !stream_->damage().empty()
                                       ? "cannot read record " +
                                             std::to_string(pcap_helper_->scan().records + 1) +
                                             ": " + stream_->reason()
                                       : pcap_helper_->damage());
            break;
        case details::read_end::stopped:
            stopped = true;
            break;
        case details::read_end::end_of_file:
            if (const uint64_t at = pcap_helper_->position(); opened_size_ && at < *opened_size_) {
                // Cut at a record's end, the rest of a file that shrank reads as a clean end;
                // libpcap sees no difference, the size it had does.
                details::report_damage(
                    out_, counters_, name,
                    "cannot read record " + std::to_string(pcap_helper_->scan().records + 1) +
                        ": the file ends at byte " + std::to_string(at) + ", but held " +
                        std::to_string(*opened_size_) +
                        " bytes when it was opened (it shrank while it was read)");
                break;
            }
            report_if_empty(name);
            break;
        case details::read_end::window_end:
            report_if_empty(name);
            break;
        default:
            break;
    }
    if (reassembling) {
        // Streams never span two files: what a file leaves open ends with it.
        stopped = !streams_->finish(name, each) || stopped;
    }
    close_capture();
    first_of_pass = flags.first_of_pass;
    return true;
}

details::open_result capture_source::open_capture(const std::string& name, bool seek) {
    close_capture();
    seek_first_ns_.reset();
    opened_size_.reset();
    if (!details::read_once(name)) {
        // A regular file is opened by libpcap itself, so its position can be asked for (and
        // moved), unless its first bytes say it is compressed.
        char first[details::MAGIC_BYTES] = {};
        const unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
        const ssize_t got = fd ? ::read(fd.get(), first, sizeof(first)) : -1;
        if (got <= 0 || details::detect_compression(std::string_view(
                            first, static_cast<size_t>(got))) == details::compression::none) {
            // Taken before libpcap opens the file, so that a shrink after this shows.
            struct stat st {};
            if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
                opened_size_ = static_cast<uint64_t>(st.st_size);
            }
            const details::open_result result = pcap_helper_->open(name, filter_);
            if (seek && fd && result == details::open_result::opened) {
                seek_window_start(fd.get());
            }
            return result;
        }
    }
    stream_ =
        name == details::STANDARD_INPUT
            ? details::open_input_stream(STDIN_FILENO, details::fd_ownership::borrowed, stop())
            : details::open_input_stream(name, stop());
    details::peeked_file peeked =
        details::open_peeked_stream_file(*stream_, details::CAPTURE_MAGIC_BYTES);
    if (peeked.file == nullptr) {
        const int error_number = errno;
        stream_.reset();
        kor_throw_ex("Cannot read " + name, error_number);
    }
    // A stream that broke off before the file's header was whole (a compressed file cut
    // short) says why, as it does for a record.
    return pcap_helper_->open(peeked.file, peeked.first, name, filter_,
                              [this] { return stream_->reason(); });
}

void capture_source::seek_window_start(int fd) {
    struct stat st {};
    if (!options_.window.from || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    const details::read_at_fn read_at = [fd](uint64_t offset,
                                             std::span<uint8_t> into) -> std::ptrdiff_t {
        size_t done = 0;
        while (done < into.size()) {
            const ssize_t n = ::pread(fd, into.data() + done, into.size() - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return -1;
            }
            if (n == 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        return static_cast<std::ptrdiff_t>(done);
    };
    // Without a point to go to, or at the first record, the reading stays where it is and
    // the window passes over what lies before it.
    const std::optional<details::seek_point> point =
        details::seek_record(read_at, static_cast<uint64_t>(st.st_size), window_from_ns_);
    if (point && point->offset > details::PCAP_FILE_HEADER_BYTES &&
        pcap_helper_->start_at(point->offset)) {
        seek_first_ns_ = point->first_ns;
    }
}

void capture_source::close_capture() {
    // The FILE libpcap reads borrows the stream: the capture goes first.
    pcap_helper_->close();
    stream_.reset();
}

void capture_source::report_if_empty(const std::string& name) {
    // Said once per file: a later pass of the same file would say the same.
    if (pcap_helper_->scan().messages != 0 || !empty_reported_.insert(name).second) {
        return;
    }
    const details::capture_scan& scan = pcap_helper_->scan();
    out_.warn(empty_capture_text(name, scan, filter_, options_.window.limited(), window_from_ns_,
                                 window_to_ns_, seek_first_ns_.value_or(scan.first_ns)));
}

void capture_source::file_progress() {
    // The position costs a system call (lseek): asked once every 32 frames, which moves
    // the progress (and the position noted for each message sent) often enough even for a
    // capture paced at a few hundred messages a second.
    if (++frames_since_position_ < 32) {
        return;
    }
    frames_since_position_ = 0;
    const uint64_t at = stream_ ? stream_->source_position() : pcap_helper_->position();
    if (at > file_done_bytes_) {
        details::add_progress(counters_, at - file_done_bytes_, false);
        file_done_bytes_ = at;
    }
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
            // A capture gone unreadable since the start: the data already queued still goes;
            // its streams' held bytes go with the file.
            close_capture();
            streams_->reset();
            details::report_skipped(out_, name, e.what());
        }
        if (opened) {
            ++result.files_replayed;
        }
        // The rest of the file, however far the reading got.
        const uint64_t size = details::file_size(name);
        details::add_progress(counters_, size - std::min(size, file_done_bytes_), true);
        file_done_bytes_ = 0;
        if (stopped || !running()) {
            result.stopped = true;
            break;
        }
    }
    return result;
}

}  // namespace kor

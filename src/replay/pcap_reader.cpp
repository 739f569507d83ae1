#include "replay/pcap_reader.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <utility>

#include "base/errors.h"
#include "base/terminal_lines.h"
#include "base/text.h"
#include "stats/run_counters.h"

namespace kor {
namespace details {

namespace {

// Opened with nanosecond precision, the microsecond field holds nanoseconds. pcapng's 64-bit
// timestamps reach beyond what int64 nanoseconds hold; those saturate.
int64_t capture_time_ns(const timeval& ts) {
    int64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(ts.tv_sec), int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(ts.tv_usec), &ns)) {
        return ts.tv_sec < 0 ? std::numeric_limits<int64_t>::min()
                             : std::numeric_limits<int64_t>::max();
    }
    return ns;
}

}  // namespace

std::string& trim_(std::string& str) {
    static constexpr const char* blanks = " \n\r\t";
    // find_last_not_of yields npos for a string of blanks only; npos + 1 wraps to 0.
    str.erase(str.find_last_not_of(blanks) + 1);
    str.erase(0, str.find_first_not_of(blanks));
    return str;
}

DataType extract_protocol_type(const std::string& str) {
    size_t start = 0;
    while (start <= str.size()) {
        size_t end = str.find(' ', start);
        if (end == std::string::npos) {
            end = str.size();
        }
        if (end > start) {
            std::string word = str.substr(start, end - start);
            to_lower(word);
            if (word == datatype_name(DataType::TCP)) {
                return DataType::TCP;
            }
            if (word == datatype_name(DataType::UDP)) {
                return DataType::UDP;
            }
        }
        start = end + 1;
    }
    return DataType::UNKNOWN;
}

pcap_helper::pcap_helper(run_counters* counters) : ebuf_{}, counters_(counters) {}

pcap_helper::~pcap_helper() { close(); }

open_result pcap_helper::open(const filename_t& fname, std::string filter_buf) {
    set_filter(filter_buf);
    return open_internal(fname);
}

DataType pcap_helper::check_filter(std::string& filter_buf) {
    // Tested before trimming: an expression of blanks only fails the keyword test instead.
    if (filter_buf.empty()) {
        kor_throw_ex("filter condition error!");
    }
    trim_(filter_buf);
    const DataType type = extract_protocol_type(filter_buf);
    if (type == DataType::UNKNOWN) {
        kor_throw_ex("Please specify the protocol type: tcp or udp!");
    }
    return type;
}

void pcap_helper::set_filter(std::string& filter_buf) {
    const DataType type = check_filter(filter_buf);
    filter_cmd_ = std::move(filter_buf);
    pcap_userdata_.datatype = type;
}

open_result pcap_helper::open_internal(const filename_t& filename) {
    close();
    // Nanosecond precision: libpcap scales microsecond files up and keeps nanosecond ones.
    pd_.reset(pcap_open_offline_with_tstamp_precision(filename.c_str(), PCAP_TSTAMP_PRECISION_NANO,
                                                      ebuf_));
    if (!pd_) {
        report_line(std::string("Open pcap file failed! Error message: ") + ebuf_ + " (" +
                    filename + ")");
        return open_result::unreadable;
    }

    const int linktype = pcap_datalink(pd_.get());
    const char* name = pcap_datalink_val_to_name(linktype);
    if (describe_) {
        std::cout << "reading from file: " << filename << ", link-type ";
        if (name != nullptr) {
            const char* description = pcap_datalink_val_to_description(linktype);
            std::cout << name << " " << (description != nullptr ? description : "");
        } else {
            std::cout << linktype;
        }
        std::cout << ", snapshot lengthL: " << pcap_snapshot(pd_.get()) << std::endl;
    }

    linktype_ = static_cast<uint32_t>(linktype);
    if (!link_type_supported(linktype_)) {
        report_line("Cannot replay " + filename + ": link-type " +
                    (name != nullptr ? std::string(name) : std::to_string(linktype)) +
                    " is not supported");
        close();
        return open_result::unsupported_link;
    }

    if (pcap_compile(pd_.get(), &fcode_, filter_cmd_.c_str(), Oflag_, netmask_) < 0) {
        report_line(std::string("compile fileter failed! ") + pcap_geterr(pd_.get()));
        close();
        return open_result::filter_failed;
    }
    const int applied = pcap_setfilter(pd_.get(), &fcode_);
    // The capture keeps its own copy of the program.
    pcap_freecode(&fcode_);
    if (applied < 0) {
        report_line(std::string("set fileter failed! ") + pcap_geterr(pd_.get()));
        close();
        return open_result::filter_failed;
    }
    return open_result::opened;
}

const u_char* pcap_helper::safe_pcap_next(pcap_t* pcap, pcap_pkthdr* pkthdr) {
    const u_char* packet = pcap_next(pcap, pkthdr);
    if (packet == nullptr) {
        return nullptr;
    }
    if (pkthdr->len > MAX_SNAPLEN || pkthdr->len == 0 || pkthdr->caplen == 0) {
        kor_throw_ex("safe_pcap_next ERROR: Invalid packet length.");
    }
    // Bytes captured beyond the frame's length on the wire belong to no frame.
    pkthdr->caplen = std::min(pkthdr->caplen, pkthdr->len);
    return packet;
}

void pcap_helper::count_skipped(skip_reason reason, uint64_t frames) {
    if (counters_ != nullptr && frames > 0) {
        counters_->skipped[static_cast<size_t>(reason)].add(frames);
    }
}

void pcap_helper::count_dropped_fragments() {
    const uint64_t dropped = reassembly_.counters().fragments_dropped;
    count_skipped(skip_reason::fragment, dropped - fragments_dropped_);
    fragments_dropped_ = dropped;
}

bool pcap_helper::read_view(const char*& data, size_t& length) {
    length = 0;
    if (!pd_) {
        return false;
    }
    // One packet per turn, so the loop ends with the capture.
    for (;;) {
        pcap_pkthdr pkthdr{};
        const u_char* packet = safe_pcap_next(pd_.get(), &pkthdr);
        if (packet == nullptr) {
            return false;
        }
        const int64_t ns = capture_time_ns(pkthdr.ts);
        // The window is applied before anything is decoded or copied; a capture is read in
        // time order, so the first frame past its end ends the file.
        if (window_ && ns < window_from_ns_) {
            continue;
        }
        if (window_ && ns >= window_to_ns_) {
            return false;
        }
        const decoded_frame frame =
            decode(packet, pkthdr.caplen, pkthdr.len, linktype_, pcap_userdata_.datatype);
        if (likely(frame.kind == frame_kind::message)) {
            data = reinterpret_cast<const char*>(frame.payload.data());
            length = frame.payload.size();
            capture_ns_ = ns;
            // Decoded again only if asked for: most callers never look at more than the
            // payload, and a copy of the whole frame per message costs more than the decoding.
            packet_ = packet;
            packet_caplen_ = pkthdr.caplen;
            packet_len_ = pkthdr.len;
            frame_ready_ = false;
            return true;
        }
        if (frame.kind == frame_kind::skipped) {
            count_skipped(frame.reason);
            continue;
        }
        // Decoded again for the reassembly, which keeps its own copy of the bytes: handing it
        // `frame` itself would make the compiler build every field of every frame in memory,
        // where only the kind, the reason and the payload are read on the common road.
        const reassembled_datagram* whole = reassembly_.add(
            decode_general(packet, pkthdr.caplen, pkthdr.len, linktype_, pcap_userdata_.datatype),
            ns);
        count_dropped_fragments();
        if (whole == nullptr) {
            continue;
        }
        const decoded_frame datagram =
            decode_udp_datagram(whole->bytes, whole->source, whole->destination);
        if (datagram.kind != frame_kind::message) {
            count_skipped(datagram.reason, whole->fragments);
            continue;
        }
        data = reinterpret_cast<const char*>(datagram.payload.data());
        length = datagram.payload.size();
        capture_ns_ = whole->capture_ns;
        frame_ = datagram;
        frame_ready_ = true;
        return true;
    }
}

uint64_t pcap_helper::position() const {
    FILE* file = pd_ ? pcap_file(pd_.get()) : nullptr;
    const long at = file != nullptr ? std::ftell(file) : -1;
    return at > 0 ? static_cast<uint64_t>(at) : 0;
}

const decoded_frame& pcap_helper::frame() const {
    if (!frame_ready_) {
        frame_ = decode(packet_, packet_caplen_, packet_len_, linktype_, pcap_userdata_.datatype);
        frame_ready_ = true;
    }
    return frame_;
}

void pcap_helper::close() {
    // The packet data goes with the capture.
    frame_ = decoded_frame();
    frame_ready_ = true;
    // A datagram's fragments never span two files.
    reassembly_.clear();
    count_dropped_fragments();
    pd_.reset();
}

}  // namespace details
}  // namespace kor

#include "decode/pcap_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/text.h"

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

// The line that says what a capture holds.
std::string description_line(const filename_t& filename, int linktype, int snapshot) {
    const char* name = pcap_datalink_val_to_name(linktype);
    std::string line = "reading from file: " + filename + ", link-type ";
    if (name != nullptr) {
        const char* description = pcap_datalink_val_to_description(linktype);
        line += std::string(name) + " " + (description != nullptr ? description : "");
    } else {
        line += std::to_string(linktype);
    }
    return line + ", snapshot lengthL: " + std::to_string(snapshot);
}

std::string link_name(int linktype) {
    const char* name = pcap_datalink_val_to_name(linktype);
    return name != nullptr ? std::string(name) : std::to_string(linktype);
}

// A capture handle for a pcapng interface, for the filter compiler and libpcap's link-type
// names: libpcap opens a classic file header in memory with the interface's link type (as
// files number it), snapshot length and byte order, and maps and checks them as for a file.
// Null, with libpcap's text in `ebuf`, when it refuses them.
pcap_t* interface_capture(uint32_t linktype, uint32_t snaplen, bool swapped, char* ebuf) {
    const bool big = swapped != (std::endian::native == std::endian::big);
    uint8_t header[24] = {};
    const auto put = [&header, big](size_t at, uint32_t v, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            header[at + i] = static_cast<uint8_t>(v >> (big ? 8 * (bytes - 1 - i) : 8 * i));
        }
    };
    put(0, 0xa1b23c4d, 4);  // nanosecond time stamps
    put(4, 2, 2);
    put(6, 4, 2);
    put(16, snaplen, 4);
    put(20, linktype, 4);
    // The FILE owns its buffer: a stopped compilation closes the handle long after this. One
    // byte more than the header: glibc keeps the last byte of a written buffer for a NUL.
    FILE* file = fmemopen(nullptr, sizeof(header) + 1, "w+");
    if (file == nullptr) {
        std::snprintf(ebuf, PCAP_ERRBUF_SIZE, "fmemopen: %s", error_text(errno).c_str());
        return nullptr;
    }
    if (std::fwrite(header, 1, sizeof(header), file) != sizeof(header) ||
        std::fseek(file, 0, SEEK_SET) != 0) {
        std::snprintf(ebuf, PCAP_ERRBUF_SIZE, "fmemopen: %s", error_text(errno).c_str());
        std::fclose(file);
        return nullptr;
    }
    pcap_t* handle =
        pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, ebuf);
    if (handle == nullptr) {
        std::fclose(file);
    }
    return handle;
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

pcap_helper::pcap_helper(diagnostics& out, std::span<counter> skipped)
    : out_(out), skipped_(skipped) {}

pcap_helper::~pcap_helper() { close(); }

open_result pcap_helper::open(const filename_t& fname, std::string filter_buf) {
    set_filter(filter_buf);
    return open_internal(fname, nullptr, {});
}

open_result pcap_helper::open(FILE* file, std::string_view first, const filename_t& fname,
                              std::string filter_buf, std::function<std::string()> failure) {
    try {
        set_filter(filter_buf);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    file_failure_ = std::move(failure);
    const open_result result = open_internal(fname, file, first);
    file_failure_ = nullptr;
    return result;
}

std::string pcap_helper::open_failure(const std::string& text) const {
    std::string failure = file_failure_ ? file_failure_() : std::string();
    return failure.empty() ? text : failure;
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

open_result pcap_helper::open_internal(const filename_t& filename, FILE* file,
                                       std::string_view first) {
    close();
    // The first bytes tell pcapng from classic pcap.
    if (file != nullptr) {
        if (is_pcapng(first)) {
            return open_pcapng(filename, file);
        }
    } else if (FILE* peek = std::fopen(filename.c_str(), "rb"); peek != nullptr) {
        char magic[4] = {};
        const size_t got = std::fread(magic, 1, sizeof(magic), peek);
        if (is_pcapng(std::string_view(magic, got)) && std::fseek(peek, 0, SEEK_SET) == 0) {
            return open_pcapng(filename, peek);
        }
        std::fclose(peek);  // libpcap opens it itself, and says why if it cannot
    }
    // Nanosecond precision: libpcap scales microsecond files up and keeps nanosecond ones.
    pd_.reset(file != nullptr ? pcap_fopen_offline_with_tstamp_precision(
                                    file, PCAP_TSTAMP_PRECISION_NANO, ebuf_)
                              : pcap_open_offline_with_tstamp_precision(
                                    filename.c_str(), PCAP_TSTAMP_PRECISION_NANO, ebuf_));
    if (!pd_) {
        if (file != nullptr) {
            std::fclose(file);  // libpcap closes it only once it has taken it
            if (stop_requested()) {
                return open_result::stopped;  // a pipe's header cut by the stop, not damage
            }
        }
        out_.warn("Open pcap file failed! Error message: " + open_failure(ebuf_) + " (" + filename +
                  ")");
        return open_result::unreadable;
    }

    const int linktype = pcap_datalink(pd_.get());
    if (describe_) {
        out_.info(description_line(filename, linktype, pcap_snapshot(pd_.get())));
    }

    linktype_ = static_cast<uint32_t>(linktype);
    if (!link_type_supported(linktype_)) {
        out_.warn("Cannot replay " + filename + ": link-type " + link_name(linktype) +
                  " is not supported");
        close();
        return open_result::unsupported_link;
    }

    // The program depends on the capture's link type, byte order (the loopback types' family
    // field) and snapshot length, and on nothing else of the file.
    const program_key key{linktype, pcap_is_swapped(pd_.get()), pcap_snapshot(pd_.get())};
    if (!program_ || !(program_key_ == key) || program_filter_ != filter_cmd_) {
        program_.reset();
        const compile_outcome compiled =
            compile_filter(pd_.get(), filter_cmd_, Oflag_, netmask_, running_, program_);
        if (compiled == compile_outcome::stopped) {
            // The compilation closes the capture when it ends.
            static_cast<void>(pd_.release());
            close();
            return open_result::stopped;
        }
        program_key_ = key;
        program_filter_ = filter_cmd_;
    }
    if (!program_->compiled) {
        out_.warn("compile fileter failed! " + program_->error);
        close();
        return open_result::filter_failed;
    }
    // Applied by read_view itself rather than installed with pcap_setfilter: libpcap would
    // pass over rejected frames inside one call, where no stop can reach it, and the frames
    // it rejects are what tells a user why a file gave nothing.
    filter_ = &program_->code;
    end_ = read_end::none;
    damage_.clear();
    scan_ = capture_scan();
    return open_result::opened;
}

const u_char* pcap_helper::safe_pcap_next(pcap_t* pcap, pcap_pkthdr*& pkthdr) {
    const u_char* packet = nullptr;
    const int rc = pcap_next_ex(pcap, &pkthdr, &packet);
    if (rc == PCAP_ERROR_BREAK) {
        // A stream stopped between two records reads as a clean end.
        end_ = stop_requested() ? read_end::stopped : read_end::end_of_file;
        return nullptr;
    }
    // Counted from where the reading started: the records a start_at passed over are
    // not known.
    const auto record = [this] {
        return "cannot read record " + std::to_string(scan_.records + 1) +
               (scan_.start_offset != 0 ? " counted from byte " + std::to_string(scan_.start_offset)
                                        : std::string());
    };
    if (rc != 1 || packet == nullptr) {
        if (stop_requested()) {
            // A stream's read ends at a stop, wherever in a record it stands: libpcap sees a
            // record cut short, but nothing was wrong with the input.
            end_ = read_end::stopped;
            return nullptr;
        }
        // A record cut short, a length libpcap refuses or a read error: libpcap's text says
        // which.
        end_ = read_end::damaged;
        damage_ = record() + ": " + pcap_geterr(pcap);
        return nullptr;
    }
    if (pkthdr->len > MAX_SNAPLEN || pkthdr->len == 0 || pkthdr->caplen == 0) {
        end_ = read_end::damaged;
        damage_ = record() + ": safe_pcap_next ERROR: Invalid packet length.";
        return nullptr;
    }
    // Bytes captured beyond the frame's length on the wire belong to no frame.
    pkthdr->caplen = std::min(pkthdr->caplen, pkthdr->len);
    return packet;
}

open_result pcap_helper::open_pcapng(const filename_t& filename, FILE* file) {
    ng_input_ = std::make_unique<file_input>(file);
    ng_ = std::make_unique<pcapng_blocks>(*ng_input_);
    ng_name_ = filename;
    if (!ng_->open()) {
        if (stop_requested()) {
            close();
            return open_result::stopped;
        }
        out_.warn("Open pcap file failed! Error message: " + open_failure(ng_->reason()) + " (" +
                  filename + ")");
        close();
        return open_result::unreadable;
    }
    if (ng_links_filter_ != filter_cmd_) {
        ng_links_.clear();
        ng_links_filter_ = filter_cmd_;
    }
    // Every interface described ahead of the first packet: the file is refused only when
    // none of them can be replayed.
    const size_t described = ng_->interfaces().size();
    const open_result prepared = prepare_interfaces(described - 1, true);
    if (prepared != open_result::opened) {
        close();
        return prepared;
    }
    const auto usable = std::count_if(ng_interfaces_.begin(), ng_interfaces_.end(),
                                      [](const ng_interface& i) { return i.supported; });
    for (size_t i = 0; i < described; ++i) {
        const int linktype = static_cast<int>(ng_interfaces_[i].linktype);
        if (usable == 0) {
            out_.warn("Cannot replay " + filename + ": link-type " + link_name(linktype) +
                      " is not supported");
            close();
            return open_result::unsupported_link;
        }
        if (!ng_interfaces_[i].supported) {
            out_.warn("Cannot replay the frames of interface " + std::to_string(i) + " of " +
                      filename + ": link-type " + link_name(linktype) + " is not supported");
        }
    }
    end_ = read_end::none;
    damage_.clear();
    scan_ = capture_scan();
    return open_result::opened;
}

open_result pcap_helper::prepare_interfaces(size_t index, bool opening) {
    constexpr bool host_big = std::endian::native == std::endian::big;
    while (ng_interfaces_.size() <= index) {
        const size_t at = ng_interfaces_.size();
        const pcapng_interface& given = ng_->interfaces()[at];
        // A program takes the snapshot length only as the value it returns for a frame that
        // passes, which pcap_offline_filter tests for non-zero: one program serves every
        // snapshot length, so a file of many interfaces compiles once per link type.
        const program_key key{static_cast<int>(given.linktype),
                              given.big_endian != host_big ? 1 : 0, 0};
        auto link = std::find_if(ng_links_.begin(), ng_links_.end(),
                                 [&key](const ng_link& l) { return l.key == key; });
        if (link == ng_links_.end()) {
            ng_link made{key, given.linktype, nullptr};
            pcap_t* handle =
                interface_capture(given.linktype, MAX_SNAPLEN, key.swapped != 0, ebuf_);
            if (handle != nullptr) {
                made.linktype = static_cast<uint32_t>(pcap_datalink(handle));
                if (link_type_supported(made.linktype) &&
                    compile_filter(handle, filter_cmd_, Oflag_, netmask_, running_, made.program) ==
                        compile_outcome::stopped) {
                    return open_result::stopped;  // the compilation closes the handle
                }
                pcap_close(handle);
            }
            ng_links_.push_back(std::move(made));
            link = ng_links_.end() - 1;
        }
        ng_interface prepared;
        prepared.linktype = link->linktype;
        prepared.supported = link->program != nullptr;
        const bool known =
            std::any_of(ng_interfaces_.begin(), ng_interfaces_.end(),
                        [&link](const ng_interface& i) { return i.linktype == link->linktype; });
        if (describe_ && !known) {
            // The file's first link type in the line a classic file gets; each further one
            // with the interface that brings it.
            // Without a limit, or above what libpcap takes, the file's limit is libpcap's.
            const uint32_t snapshot =
                given.snaplen == 0 || given.snaplen > MAX_SNAPLEN ? MAX_SNAPLEN : given.snaplen;
            out_.info(description_line(
                at == 0 ? ng_name_ : ng_name_ + ", interface " + std::to_string(at),
                static_cast<int>(link->linktype), static_cast<int>(snapshot)));
        }
        if (prepared.supported && !link->program->compiled) {
            if (!known) {
                out_.warn("compile fileter failed! " + link->program->error);
            }
            if (opening) {
                return open_result::filter_failed;
            }
        } else if (prepared.supported) {
            prepared.filter = &link->program->code;
        }
        ng_interfaces_.push_back(prepared);
    }
    return open_result::opened;
}

const u_char* pcap_helper::next_pcapng(pcap_pkthdr*& pkthdr) {
    const pcapng_step step = ng_->next(ng_record_);
    if (step == pcapng_step::end) {
        end_ = stop_requested() ? read_end::stopped : read_end::end_of_file;
        return nullptr;
    }
    if (step == pcapng_step::damaged) {
        if (stop_requested()) {
            end_ = read_end::stopped;
            return nullptr;
        }
        end_ = read_end::damaged;
        damage_ = "cannot read record " + std::to_string(scan_.records + 1) + ": " + ng_->reason();
        return nullptr;
    }
    const uint32_t at = ng_record_.interface;
    if (at >= ng_interfaces_.size()) {
        // An interface described after packets of others (a second section, or a writer
        // that adds interfaces as it meets them).
        const size_t first_new = ng_interfaces_.size();
        if (prepare_interfaces(at, false) == open_result::stopped) {
            end_ = read_end::stopped;
            return nullptr;
        }
        for (size_t i = first_new; i < ng_interfaces_.size(); ++i) {
            if (!ng_interfaces_[i].supported) {
                out_.warn("Cannot replay the frames of interface " + std::to_string(i) + " of " +
                          ng_name_ + ": link-type " +
                          link_name(static_cast<int>(ng_interfaces_[i].linktype)) +
                          " is not supported");
            }
        }
    }
    if (ng_record_.len > MAX_SNAPLEN || ng_record_.len == 0 || ng_record_.caplen == 0) {
        end_ = read_end::damaged;
        damage_ = "cannot read record " + std::to_string(scan_.records + 1) +
                  ": safe_pcap_next ERROR: Invalid packet length.";
        return nullptr;
    }
    const ng_interface& interface = ng_interfaces_[at];
    if (!interface.supported) {
        count_skipped(skip_reason::unsupported_link);
    }
    linktype_ = interface.linktype;
    filter_ = interface.filter;
    ng_header_.caplen = std::min(ng_record_.caplen, ng_record_.len);
    ng_header_.len = ng_record_.len;
    // As libpcap gives a nanosecond capture: the microsecond field holds nanoseconds.
    const int64_t ns = ng_record_.capture_ns;
    int64_t seconds = ns / 1'000'000'000;
    int64_t rest = ns % 1'000'000'000;
    if (rest < 0) {
        seconds -= 1;
        rest += 1'000'000'000;
    }
    ng_header_.ts.tv_sec = static_cast<time_t>(seconds);
    ng_header_.ts.tv_usec = static_cast<suseconds_t>(rest);
    pkthdr = &ng_header_;
    return ng_record_.data;
}

void pcap_helper::note_rejected(const u_char* packet, const pcap_pkthdr& pkthdr) {
    // Only the first few thousand rejected frames are looked at: enough for a hint, and a
    // file of millions of frames of another feed costs no decoding.
    if (scan_.in_window - scan_.passed > 4096) {
        return;
    }
    const DataType other = pcap_userdata_.datatype == DataType::TCP ? DataType::UDP : DataType::TCP;
    const uint16_t ether_type = linktype_ == DLT_EN10MB && pkthdr.caplen >= 14
                                    ? static_cast<uint16_t>(packet[12] << 8 | packet[13])
                                    : 0;
    // 802.1Q, 802.1ad, and the pre-standard QinQ tag.
    const bool tagged = ether_type == 0x8100 || ether_type == 0x88a8 || ether_type == 0x9100;
    const decoded_frame own =
        decode(packet, pkthdr.caplen, pkthdr.len, linktype_, pcap_userdata_.datatype);
    if (own.kind != frame_kind::skipped) {
        if (tagged) {
            ++scan_.vlan_rejected;
        }
        return;
    }
    if (decode(packet, pkthdr.caplen, pkthdr.len, linktype_, other).kind != frame_kind::skipped) {
        ++scan_.other_transport;
    }
}

void pcap_helper::count_skipped(skip_reason reason, uint64_t frames) {
    const auto at = static_cast<size_t>(reason);
    if (at < skipped_.size() && frames > 0) {
        skipped_[at].add(frames);
    }
}

void pcap_helper::count_dropped_fragments() {
    const uint64_t dropped = reassembly_.counters().fragments_dropped;
    count_skipped(skip_reason::fragment, dropped - fragments_dropped_);
    fragments_dropped_ = dropped;
}

bool pcap_helper::read_view(const char*& data, size_t& length) {
    length = 0;
    if (!pd_ && !ng_) {
        end_ = read_end::not_open;
        return false;
    }
    if (end_ != read_end::none) {
        return false;  // the reading has ended; the file stays open until close
    }
    // One packet per turn, so the loop ends with the capture.
    for (;;) {
        if (stop_requested()) {
            end_ = read_end::stopped;
            return false;
        }
        pcap_pkthdr* pkthdr = nullptr;
        const u_char* packet = ng_ ? next_pcapng(pkthdr) : safe_pcap_next(pd_.get(), pkthdr);
        if (packet == nullptr) {
            return false;
        }
        const int64_t ns = capture_time_ns(pkthdr->ts);
        if (scan_.records++ == 0) {
            scan_.first_ns = ns;
        }
        scan_.last_ns = ns;
        // The window is applied before anything is decoded or copied; a capture is read in
        // time order, so the first frame past its end ends the file.
        if (window_ && ns < window_from_ns_) {
            continue;
        }
        if (window_ && ns >= window_to_ns_) {
            end_ = read_end::window_end;
            return false;
        }
        ++scan_.in_window;
        if (filter_ == nullptr || pcap_offline_filter(filter_, pkthdr, packet) == 0) {
            note_rejected(packet, *pkthdr);
            continue;
        }
        ++scan_.passed;
        const decoded_frame frame =
            decode(packet, pkthdr->caplen, pkthdr->len, linktype_, pcap_userdata_.datatype);
        if (likely(frame.kind == frame_kind::message)) {
            data = reinterpret_cast<const char*>(frame.payload.data());
            length = frame.payload.size();
            capture_ns_ = ns;
            // Decoded again only if asked for: most callers never look at more than the
            // payload, and a copy of the whole frame per message costs more than the decoding.
            packet_ = packet;
            packet_caplen_ = pkthdr->caplen;
            packet_len_ = pkthdr->len;
            frame_ready_ = false;
            scan_.messages += length > 0 ? 1 : 0;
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
            decode_general(packet, pkthdr->caplen, pkthdr->len, linktype_, pcap_userdata_.datatype),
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
        ++scan_.messages;
        return true;
    }
}

bool pcap_helper::start_at(uint64_t offset) {
    FILE* file = pd_ ? pcap_file(pd_.get()) : nullptr;
    // libpcap reads a classic capture's records straight from the FILE, with no state of
    // its own between them, so moving the FILE moves the reading.
    if (file == nullptr || offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return false;
    }
    scan_.start_offset = offset;
    return true;
}

uint64_t pcap_helper::position() const {
    FILE* file = pd_ ? pcap_file(pd_.get()) : nullptr;
    const long at = ng_input_ ? ng_input_->position() : file != nullptr ? std::ftell(file) : -1;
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
    ng_.reset();
    ng_input_.reset();
    ng_interfaces_.clear();
    filter_ = nullptr;
    if (end_ == read_end::none) {
        end_ = read_end::not_open;
    }
}

}  // namespace details
}  // namespace kor

#include "replay/pcap_reader.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "queue/data_buffer.h"

namespace kor {
namespace details {

namespace {

// Shortest headers that can be well formed: IPv4 and TCP both need at least five words.
constexpr uint32_t MIN_IP_HEADER_LENGTH = 20;
constexpr uint32_t MIN_TCP_HEADER_LENGTH = 20;
// The data-offset byte within the TCP header.
constexpr uint32_t TCP_DATA_OFFSET_POSITION = 12;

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

pcap_helper::pcap_helper() : ebuf_{} {}

pcap_helper::~pcap_helper() { close(); }

bool pcap_helper::open(const filename_t& fname, std::string filter_buf) {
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

bool pcap_helper::open_internal(const filename_t& filename) {
    close();
    pd_.reset(pcap_open_offline(filename.c_str(), ebuf_));
    if (!pd_) {
        kor_throw_ex(std::string("Open pcap file failed! Error message: ") + ebuf_);
    }

    const int linktype = pcap_datalink(pd_.get());
    if (describe_) {
        const char* name = pcap_datalink_val_to_name(linktype);
        std::cout << "reading from file: " << filename << ", link-type ";
        if (name != nullptr) {
            const char* description = pcap_datalink_val_to_description(linktype);
            std::cout << name << " " << (description != nullptr ? description : "");
        } else {
            std::cout << linktype;
        }
        std::cout << ", snapshot lengthL: " << pcap_snapshot(pd_.get()) << std::endl;
    }

    if (pcap_compile(pd_.get(), &fcode_, filter_cmd_.c_str(), Oflag_, netmask_) < 0) {
        std::cerr << "compile fileter failed! " << pcap_geterr(pd_.get()) << std::endl;
        close();
        return false;
    }
    const int applied = pcap_setfilter(pd_.get(), &fcode_);
    // The capture keeps its own copy of the program.
    pcap_freecode(&fcode_);
    if (applied < 0) {
        std::cerr << "set fileter failed! " << pcap_geterr(pd_.get()) << std::endl;
        close();
        return false;
    }
    return true;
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

void pcap_helper::take_payload(const u_char* packet, uint32_t caplen) {
    pending_ = packet;
    pending_length_ = 0;
    // Every byte looked at below is checked to lie within the captured bytes first: a
    // snap-truncated or malformed frame yields no payload rather than a read past its end.
    if (caplen <= MAC_HEADER_LENGTH) {
        return;
    }
    const uint32_t ip_header_length = (packet[MAC_HEADER_LENGTH] & 0x0Fu) * 4u;
    if (ip_header_length < MIN_IP_HEADER_LENGTH) {
        return;
    }
    const uint32_t transport = MAC_HEADER_LENGTH + ip_header_length;
    uint32_t offset = 0;
    if (pcap_userdata_.datatype == DataType::UDP) {
        offset = transport + UDP_HEADER_LENGTH;
    } else {
        const uint32_t data_offset_at = transport + TCP_DATA_OFFSET_POSITION;
        if (caplen <= data_offset_at) {
            return;
        }
        const uint32_t tcp_header_length =
            (static_cast<uint32_t>(packet[data_offset_at]) >> 4) * 4u;
        if (tcp_header_length < MIN_TCP_HEADER_LENGTH) {
            return;
        }
        offset = transport + tcp_header_length;
    }
    if (caplen <= offset) {
        return;
    }
    pending_ = packet + offset;
    pending_length_ = caplen - offset;
}

bool pcap_helper::read_view(const char*& data, size_t& length) {
    if (pending_length_ == 0) {
        if (!pd_) {
            length = 0;
            return false;
        }
        pcap_pkthdr pkthdr{};
        const u_char* packet = safe_pcap_next(pd_.get(), &pkthdr);
        if (packet == nullptr) {
            pending_ = nullptr;
            length = 0;
            return false;
        }
        take_payload(packet, pkthdr.caplen);
    }
    // A payload longer than one buffer is handed out in buffer-sized pieces, in order.
    const size_t piece = std::min(pending_length_, MAX_BUFFER_SIZE);
    data = reinterpret_cast<const char*>(pending_);
    length = piece;
    pending_ += piece;
    pending_length_ -= piece;
    return true;
}

bool pcap_helper::read(char* buffer, size_t& length) {
    const char* data = nullptr;
    size_t n = 0;
    // read_view leaves n at 0 when it returns false, so the caller's length says so too.
    const bool more = read_view(data, n);
    if (n > 0) {
        std::copy_n(data, n, buffer);
    }
    length = n;
    return more;
}

void pcap_helper::close() {
    pending_ = nullptr;
    pending_length_ = 0;
    pd_.reset();
}

}  // namespace details
}  // namespace kor

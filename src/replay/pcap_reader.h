// The capture reader: opens a capture file through libpcap with a filter and hands out the
// UDP or TCP payload of each Ethernet/IPv4 frame that passes it. One thread per reader.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/types.h"

namespace kor {
namespace details {

// The transport whose payload is taken from a frame; numbered the other way round from
// ProtocolType. Scoped, because FileType has an UNKNOWN of its own in this namespace.
enum class DataType : uint32_t { UDP = 0, TCP = 1, UNKNOWN = 2, DATA_TYPE_END = 3 };

// The filter keywords, indexed by DataType.
inline constexpr char DATATYPE_NAMES[static_cast<size_t>(DataType::DATA_TYPE_END)][32] = {
    "udp", "tcp", "unknown"};

inline constexpr const char* datatype_name(DataType type) {
    return DATATYPE_NAMES[static_cast<size_t>(type)];
}

struct options {
    DataType datatype = DataType::UNKNOWN;
};

// Frame layout. Positions counted from 1 hold for a 20-byte IPv4 header behind an untagged
// Ethernet header.
enum : uint32_t {
    MAC_HEADER_LENGTH = 14,
    IP_HEADER_OFFSET = 15,  // IPv4 version / header-length byte
    UDP_HEADER_LENGTH = 8,
    SEQ_OFFSET = 39,         // TCP sequence number; not read
    ACK_OFFSET = 43,         // TCP acknowledgement number; not read
    TCP_HEADER_OFFSET = 47,  // TCP data-offset byte
    MAXIMUM_SNAPLEN = 262144,
    MAX_SNAPLEN = 262144,
};

// Removes leading and trailing " \n\r\t" in place; returns str itself.
std::string& trim_(std::string& str);

// The transport named by the first blank-separated word of `str` that is "tcp" or "udp" in
// any letter case; UNKNOWN when there is none.
DataType extract_protocol_type(const std::string& str);

struct pcap_closer {
    void operator()(pcap_t* p) const noexcept { pcap_close(p); }
};

// Calling order: open; when it returned true, read until it returns false; close. The same
// reader then serves the next file or pass.
class pcap_helper {
public:
    explicit pcap_helper();
    ~pcap_helper();
    pcap_helper(const pcap_helper&) = delete;
    pcap_helper& operator=(const pcap_helper&) = delete;

    // The transport a filter expression names, trimming it in place. Throws kor_ex
    // "filter condition error!" for an empty one and "Please specify the protocol type: tcp or
    // udp!" for one without either word.
    static DataType check_filter(std::string& filter_buf);

    // Checks the filter and takes the transport from it, opens `fname`, prints its
    // description line on standard output and applies the filter. Throws kor_ex for an empty
    // filter, one without "tcp" or "udp", or a file libpcap cannot open. Returns false, with
    // libpcap's message on standard error and the capture closed, when the filter cannot be
    // compiled or applied.
    bool open(const filename_t& fname, std::string filter_buf);

    // Copies the next piece of payload into `buffer` (room for MAX_BUFFER_SIZE bytes; no more
    // is ever written) and sets `length`. A payload longer than MAX_BUFFER_SIZE comes out over
    // consecutive calls, in order, before the next packet is fetched. Length 0 means a frame
    // without payload, or one whose captured bytes end before its payload or whose IPv4 or TCP
    // header length is below 20 bytes; callers skip it. False, with `length` 0, at the end of
    // the capture or when nothing is open. Throws kor_ex
    // "safe_pcap_next ERROR: Invalid packet length." for an impossible frame length.
    bool read(char* buffer, size_t& length);

    // As read, but hands out where the piece lies in libpcap's packet data instead of copying
    // it, so that callers can copy it straight into a buffer of their own. The bytes stay
    // valid until the next read, read_view or close.
    bool read_view(const char*& data, size_t& length);

    // Harmless when nothing is open.
    void close();

    // Whether open prints the description line (default yes); a check of the input before
    // the run opens every file without it.
    void set_describe(bool on) { describe_ = on; }

    // The transport chosen by the filter of the last open.
    DataType datatype() const { return pcap_userdata_.datatype; }

private:
    void set_filter(std::string& filter_buf);
    bool open_internal(const filename_t& filename);
    const u_char* safe_pcap_next(pcap_t* pcap, pcap_pkthdr* pkthdr);
    // Makes the payload of one frame the pending piece; empty when the frame cannot hold one.
    void take_payload(const u_char* packet, uint32_t caplen);

    char ebuf_[PCAP_ERRBUF_SIZE];
    [[maybe_unused]] bpf_u_int32 localnet_ = 0;
    bpf_u_int32 netmask_ = 0;
    std::unique_ptr<pcap_t, pcap_closer> pd_;
    [[maybe_unused]] int pflag_ = 0;
    std::string filter_cmd_;
    bpf_program fcode_{};
    int Oflag_ = 1;
    bool describe_ = true;
    options pcap_userdata_;
    // The part of the current packet's payload not yet handed out; it points into libpcap's
    // packet data, which stays valid until the next pcap_next.
    const u_char* pending_ = nullptr;
    size_t pending_length_ = 0;
};

}  // namespace details
}  // namespace kor

// The capture reader: opens a capture file with a filter (classic pcap through libpcap, pcapng
// through the block reader) and hands out, through the frame decoder and the fragment
// reassembly, the UDP or TCP payload of each frame that passes it, with its capture time. One
// thread per reader.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/counter.h"
#include "base/diagnostics.h"
#include "base/types.h"
#include "decode/filter_program.h"
#include "decode/frame_decoder.h"
#include "decode/ip_reassembly.h"
#include "decode/pcapng_blocks.h"

namespace kor {

namespace details {

struct options {
    DataType datatype = DataType::UNKNOWN;
};

// The layout of the commonest frame, an untagged Ethernet header and a 20-byte IPv4 header, in
// positions counted from 1; the decoder reads every layout from the frame itself.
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

// How open ended. Every outcome but `opened` (and `stopped`) leaves the reader closed, with a
// warning saying why.
enum class open_result {
    opened,            // read until read_view returns false
    filter_failed,     // the filter does not compile or cannot be applied to this capture
    unreadable,        // libpcap cannot open the file
    unsupported_link,  // the capture's link-layer type is not one the decoder knows
    stopped,           // the stop flag was cleared while the filter was being compiled, or
                       // while a stream's header was awaited
};

// Why read_view returned false.
enum class read_end {
    none,         // it has not: a message was handed out, or nothing was read yet
    end_of_file,  // the capture was read to its end
    window_end,   // a frame captured at or past the window's end
    damaged,      // a record could not be read: see damage()
    stopped,      // the stop flag was cleared while the reader walked through frames,
                  // or a stream's read ended with the stop in the middle of a record
    not_open,
};

// What the reading of the open capture has met so far: for the line that says why a file
// gave no message.
struct capture_scan {
    uint64_t records = 0;    // records read (every frame of the file up to here)
    uint64_t in_window = 0;  // of them inside the window (all of them without one)
    uint64_t passed = 0;     // of those, frames that passed the filter
    uint64_t messages = 0;   // messages handed out
    // Frames inside the window that the filter rejected although they carry a payload of its
    // transport behind VLAN tags, or carry the other transport: the filter is then the likely
    // mistake.
    uint64_t vlan_rejected = 0;
    uint64_t other_transport = 0;
    int64_t first_ns = 0;  // capture times of the first and last record read
    int64_t last_ns = 0;
    // The byte the reading started at when start_at moved it past the records ahead of it
    // (which are then not counted here); 0 when it started at the first record.
    uint64_t start_offset = 0;
};

// The first bytes of a stream that pcap_helper::open must be shown: the magic numbers of pcap
// and pcapng.
inline constexpr size_t CAPTURE_MAGIC_BYTES = 4;

// Calling order: open; when it returned opened, read_view until it returns false; close. The
// same reader then serves the next file or pass.
class pcap_helper {
public:
    // The description line and the reasons a file cannot be read go to `out`. Frames that give
    // no message are counted in `skipped`, indexed by skip_reason, when it is given. Both
    // must outlive the reader.
    explicit pcap_helper(diagnostics& out, std::span<counter> skipped = {});
    ~pcap_helper();
    pcap_helper(const pcap_helper&) = delete;
    pcap_helper& operator=(const pcap_helper&) = delete;

    // The transport a filter expression names, trimming it in place. Throws kor_ex
    // "filter condition error!" for an empty one and "Please specify the protocol type: tcp or
    // udp!" for one without either word.
    static DataType check_filter(std::string& filter_buf);

    // Checks the filter and takes the transport from it, opens `fname` (with nanosecond
    // timestamps), writes its description line as information, and compiles the filter.
    // Throws kor_ex for an empty filter or one without "tcp" or "udp": those fail every file.
    // A file libpcap cannot open or whose link type cannot be decoded is reported with one
    // warning naming it and the reason, so the caller can skip it.
    open_result open(const filename_t& fname, std::string filter_buf);
    // The same over a stream opened by the caller (a pipe, a decompressor, a test's faulty
    // stream); `fname` names it in messages. `first` are the bytes `file` starts with, known
    // to the caller and still to be read from it: CAPTURE_MAGIC_BYTES unless it is shorter.
    // They tell pcapng from classic pcap, which a stream could not be asked for and then
    // give back. The reader owns `file` from here on, whatever the outcome. `failure`, when given,
    // says why the FILE's reads failed (the stream under it broke off: a compressed file cut
    // short); a file that cannot be opened for that reason is named with it, not with libpcap's
    // "error reading dump file: Input/output error".
    open_result open(FILE* file, std::string_view first, const filename_t& fname,
                     std::string filter_buf, std::function<std::string()> failure = {});

    // Hands out the next message: the payload of a frame of the transport the filter names,
    // or a UDP datagram put together from its IP fragments, whole (up to 65,535 bytes), never
    // with padding or trailers. Length 0 is a frame without payload (a bare acknowledgement),
    // which callers skip. Frames that give no message (another transport, not IP, cut by the
    // snapshot length, malformed, fragments that cannot be used) are passed over and counted.
    // The bytes stay valid until the next read_view or close. False, with `length` 0, when
    // the reading ends; end() tells why. A record that cannot be read (cut short, an
    // impossible length, a read error) ends the file as damaged: what precedes it has been
    // handed out, nothing after it is.
    bool read_view(const char*& data, size_t& length);
    // Why the last read_view returned false; none while it hands out messages.
    read_end end() const { return end_; }
    // With end() == damaged: "cannot read record N: <reason>"; after start_at, "cannot read
    // record N counted from byte B: <reason>".
    const std::string& damage() const { return damage_; }
    // What the reading of the open (or last closed) capture met.
    const capture_scan& scan() const { return scan_; }

    // read_view looks at `running` between frames and ends with read_end::stopped once it
    // reads false, so a stop is taken while long stretches of frames are passed over. Null
    // (the default) never stops. It must outlive the reader.
    void set_stop_flag(const std::atomic<bool>* running) { running_ = running; }

    // The capture time of the message read_view handed out last, in nanoseconds since the
    // epoch: of its frame, or for a reassembled datagram of the fragment that completed it.
    int64_t capture_ns() const { return capture_ns_; }
    // How far into the open capture file the reading stands, in bytes (libpcap reads
    // through a buffer, so this runs up to one buffer ahead); 0 when nothing is open.
    uint64_t position() const;
    // The decoded frame of that message: its addresses, ports and TCP fields (its payload view
    // is what read_view handed out, valid as long as that).
    const decoded_frame& frame() const;

    // Right after an open of a file by name: the reading starts at byte `offset`, a record
    // boundary past the file header, instead of at the first record. False, with nothing
    // moved, when libpcap does not read the capture from a file it can position.
    bool start_at(uint64_t offset);

    // Only frames captured in [from_ns, to_ns) are read (nanoseconds since the epoch); the
    // rest are passed over before they are decoded, and the first one at or past to_ns ends
    // the capture. Kept across files until changed.
    void set_window(int64_t from_ns, int64_t to_ns) {
        window_ = true;
        window_from_ns_ = from_ns;
        window_to_ns_ = to_ns;
    }

    // Harmless when nothing is open. Fragments still waiting for the rest of their datagram
    // are dropped and counted.
    void close();

    // Whether open prints the description line (default yes); a check of the input before
    // the run opens every file without it.
    void set_describe(bool on) { describe_ = on; }

    // The transport chosen by the filter of the last open.
    DataType datatype() const { return pcap_userdata_.datatype; }

    // What reassembly did over the reader's life.
    const reassembly_counters& reassembly() const { return reassembly_.counters(); }

private:
    // The stop flag was cleared. A stream waiting for a slow writer ends its read at the stop,
    // which libpcap and the block reader see as a file cut short: with the stop requested
    // that is the stop, not damage to report.
    bool stop_requested() const {
        return running_ != nullptr && !running_->load(std::memory_order_relaxed);
    }
    void set_filter(std::string& filter_buf);
    open_result open_internal(const filename_t& filename, FILE* file, std::string_view first);
    // Why a file could not be opened: the stream's failure where it has one, else `text`.
    std::string open_failure(const std::string& text) const;
    // The next record, or null when the reading ends (end_ and damage_ say why).
    const u_char* safe_pcap_next(pcap_t* pcap, pcap_pkthdr*& pkthdr);
    // Whether a frame the filter rejected would have passed behind VLAN tags or is of the
    // other transport: counted in scan_ for the empty-file line.
    void note_rejected(const u_char* packet, const pcap_pkthdr& pkthdr);
    void count_skipped(skip_reason reason, uint64_t frames = 1);
    // Counts the fragments reassembly dropped since the last call.
    void count_dropped_fragments();

    // pcapng files are read by the block reader rather than libpcap, which refuses a file
    // whose interfaces differ in link type: each frame is decoded and filtered as its own
    // interface's. `file` is open at its first byte.
    open_result open_pcapng(const filename_t& filename, FILE* file);
    // Makes ready the interfaces up to `index`: link type, description line, compiled filter.
    // Returns opened (an interface of a link type the decoder does not know is marked, not
    // refused), stopped, or while `opening` filter_failed for a filter one of them cannot
    // take; later such an interface's frames are passed over, said once.
    open_result prepare_interfaces(size_t index, bool opening);
    // The next frame of the pcapng file, as safe_pcap_next gives one of a classic file.
    const u_char* next_pcapng(pcap_pkthdr*& pkthdr);

    char ebuf_[PCAP_ERRBUF_SIZE]{};
    [[maybe_unused]] bpf_u_int32 localnet_ = 0;
    bpf_u_int32 netmask_ = 0;
    std::unique_ptr<pcap_t, pcap_closer> pd_;
    [[maybe_unused]] int pflag_ = 0;
    std::string filter_cmd_;
    std::function<std::string()> file_failure_;  // set for the length of an open(FILE*)
    // The filter compiled for the link type of the files read so far: a directory of captures
    // of one link type compiles it once.
    struct program_key {
        int linktype = -1;
        int swapped = 0;
        int snaplen = 0;
        bool operator==(const program_key&) const = default;
    };
    std::shared_ptr<const filter_program> program_;
    program_key program_key_;
    std::string program_filter_;
    int Oflag_ = 1;
    bool describe_ = true;
    options pcap_userdata_;
    diagnostics& out_;
    std::span<counter> skipped_;
    uint32_t linktype_ = 0;
    ip_reassembly reassembly_;
    uint64_t fragments_dropped_ = 0;  // reassembly's count when last looked at
    int64_t capture_ns_ = 0;
    // The last message's frame, decoded when first asked for (frame() is const to callers;
    // the decoding it may do is this cache's business).
    mutable decoded_frame frame_;
    mutable bool frame_ready_ = true;
    const u_char* packet_ = nullptr;
    uint32_t packet_caplen_ = 0;
    uint32_t packet_len_ = 0;
    read_end end_ = read_end::not_open;
    std::string damage_;
    capture_scan scan_;
    const std::atomic<bool>* running_ = nullptr;
    // The compiled filter of the frame being read: of the file, or of the frame's interface;
    // null for an interface whose frames cannot be replayed.
    const bpf_program* filter_ = nullptr;
    // The open pcapng file: the block reader, the file's interfaces as prepared so far, and
    // the programs compiled for the link types met, kept across files like program_.
    struct ng_link {
        program_key key;
        uint32_t linktype = 0;  // libpcap's DLT_ value, which the decoder knows
        std::shared_ptr<const filter_program> program;
    };
    struct ng_interface {
        uint32_t linktype = 0;
        const bpf_program* filter = nullptr;  // null: frames passed over
        bool supported = true;
    };
    std::unique_ptr<file_input> ng_input_;
    std::unique_ptr<pcapng_blocks> ng_;
    filename_t ng_name_;
    pcapng_record ng_record_;
    pcap_pkthdr ng_header_{};
    std::vector<ng_interface> ng_interfaces_;
    std::vector<ng_link> ng_links_;
    std::string ng_links_filter_;
    bool window_ = false;
    int64_t window_from_ns_ = std::numeric_limits<int64_t>::min();
    int64_t window_to_ns_ = std::numeric_limits<int64_t>::max();
};

}  // namespace details
}  // namespace kor

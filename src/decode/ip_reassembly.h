// Reassembly of fragmented IP datagrams (IPv4 and IPv6) from their fragments in capture order.
// Pure: fragments and capture times in, whole datagrams out. One thread per instance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "decode/frame_decoder.h"

namespace kor {
namespace details {

// Datagram counts are per datagram, fragments_dropped per fragment: every fragment given to
// add either ends up in a completed datagram or is counted there.
struct reassembly_counters {
    uint64_t completed = 0;          // datagrams put together
    uint64_t timed_out = 0;          // dropped incomplete when the timeout passed
    uint64_t over_memory = 0;        // dropped to keep the pending bytes within the cap
    uint64_t invalid = 0;            // dropped for fragments that contradict each other
    uint64_t unfinished = 0;         // dropped incomplete by clear (the end of an input)
    uint64_t overlapping = 0;        // fragments that overlapped bytes already held
    uint64_t fragments_dropped = 0;  // fragments of all the dropped datagrams
};

// A whole datagram: the IP packet's payload, transport header first.
struct reassembled_datagram {
    std::span<const uint8_t> bytes;
    DataType transport = DataType::UNKNOWN;
    ip_endpoint source;  // ports 0: the transport header is in `bytes`
    ip_endpoint destination;
    int64_t capture_ns = 0;  // of the fragment that completed it
    uint32_t fragments = 0;
};

class ip_reassembly {
public:
    // Linux keeps fragments for 30 s; a capture replays traffic whose fragments arrive
    // within microseconds of each other, so a few seconds lose nothing real and bound what
    // a capture full of lost fragments keeps.
    static constexpr int64_t DEFAULT_TIMEOUT_NS = 5'000'000'000;
    static constexpr size_t DEFAULT_MEMORY_CAP = size_t{64} << 20;
    // The largest datagram payload an IP length field can describe.
    static constexpr size_t MAX_DATAGRAM = 65535;

    explicit ip_reassembly(int64_t timeout_ns = DEFAULT_TIMEOUT_NS,
                           size_t memory_cap = DEFAULT_MEMORY_CAP);
    ~ip_reassembly();
    ip_reassembly(const ip_reassembly&) = delete;
    ip_reassembly& operator=(const ip_reassembly&) = delete;

    // Takes one fragment (a decoded frame of kind fragment) captured at `capture_ns`. Bytes
    // that overlap bytes already held are dropped: the first copy of every byte stands.
    // Returns the datagram this fragment completes, else null; it stays valid until the next
    // add or clear. Datagrams whose first fragment is older than the timeout are dropped first.
    const reassembled_datagram* add(const decoded_frame& fragment, int64_t capture_ns);

    // Drops every pending datagram, counted as unfinished.
    void clear();

    size_t pending() const { return pending_.size(); }
    // Bytes held for pending datagrams, bookkeeping included; never above the cap.
    size_t pending_bytes() const { return pending_bytes_; }
    const reassembly_counters& counters() const { return counters_; }

private:
    struct key {
        ip_family family;
        DataType transport;
        uint32_t id;
        std::array<uint8_t, 16> source;
        std::array<uint8_t, 16> destination;

        friend bool operator==(const key&, const key&) = default;
    };
    struct key_hash {
        size_t operator()(const key& k) const;
    };
    struct datagram {
        key id;
        ip_endpoint source;
        ip_endpoint destination;
        int64_t first_ns = 0;
        std::vector<uint8_t> bytes;
        // The byte ranges held, sorted, neither overlapping nor touching.
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        uint32_t total = 0;  // known once the last fragment (no more fragments) arrived
        bool total_known = false;
        uint32_t fragments = 0;
        size_t accounted = 0;  // what it adds to pending_bytes_
    };
    using datagram_list = std::list<datagram>;

    void expire(int64_t now_ns);
    // Drops one pending datagram, counting it in `counter` and its fragments as dropped.
    void drop(datagram_list::iterator it, uint64_t& counter);
    // Makes room for `extra` more bytes for `it` by dropping the oldest other datagrams.
    // False when even that is not enough.
    bool make_room(datagram_list::iterator it, size_t extra);
    void account(datagram& d);

    int64_t timeout_ns_;
    size_t memory_cap_;
    // Oldest first: the order fragments first arrived in, which is capture order.
    datagram_list pending_;
    std::unordered_map<key, datagram_list::iterator, key_hash> index_;
    size_t pending_bytes_ = 0;
    std::vector<uint8_t> done_bytes_;
    reassembled_datagram done_;
    reassembly_counters counters_;
};

}  // namespace details
}  // namespace kor

// Reassembly of captured TCP segments into the byte streams their senders wrote, one stream per
// connection and direction. Pure: segments in, messages and skipped holes out; no I/O. Used by
// one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace kor {

// TCP header flag bits as they stand in the header's flags byte; the others are ignored.
inline constexpr uint8_t TCP_FIN = 0x01;
inline constexpr uint8_t TCP_SYN = 0x02;
inline constexpr uint8_t TCP_RST = 0x04;

// One direction of a connection: from the source address and port to the destination's.
// Laid out without padding, so that it compares as five words.
struct tcp_flow {
    std::array<uint8_t, 16> src_addr{};  // an IPv4 address fills the first 4 bytes
    std::array<uint8_t, 16> dst_addr{};
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint8_t family = 4;                 // 4 or 6
    std::array<uint8_t, 3> reserved{};  // stays 0

    // Word i of the five the flow is made of.
    [[nodiscard]] uint64_t word(size_t i) const noexcept {
        uint64_t w;
        memcpy(&w, reinterpret_cast<const char*>(this) + 8 * i, sizeof w);
        return w;
    }
    bool operator==(const tcp_flow& o) const noexcept {
        return ((word(0) ^ o.word(0)) | (word(1) ^ o.word(1)) | (word(2) ^ o.word(2)) |
                (word(3) ^ o.word(3)) | (word(4) ^ o.word(4))) == 0;
    }
};
static_assert(sizeof(tcp_flow) == 40 && std::has_unique_object_representations_v<tcp_flow>);

struct tcp_flow_hash {
    size_t operator()(const tcp_flow& flow) const noexcept;
};

// "10.0.0.1:5000 > 10.0.0.2:40000"; IPv6 addresses in brackets.
std::string to_string(const tcp_flow& flow);

// One captured segment. `payload` is only read during the push that takes it.
struct tcp_segment {
    tcp_flow flow;
    uint32_t seq = 0;   // sequence number from the header
    uint8_t flags = 0;  // TCP_SYN, TCP_FIN, TCP_RST
    const uint8_t* payload = nullptr;
    size_t length = 0;
    int64_t capture_ns = 0;  // capture time, ns since the epoch
};

// Bytes of one direction's stream that have become contiguous. `data` stays valid until the
// next call of push or finish, and where the bytes came straight from the segment being pushed
// (the usual in-order case) no longer than that segment's payload does. A message never holds
// more than the new bytes of one captured segment, so boundaries follow the sender's segments.
struct tcp_message {
    uint32_t direction;  // index for tcp_reassembly::flow
    // The bytes waited behind a gap: they were captured before the segment (or the end) that
    // released them, and capture_ns is that earlier time.
    bool held;
    const uint8_t* data;
    size_t length;
    uint64_t offset;     // of the first byte in the direction's stream, skipped holes counted
    int64_t capture_ns;  // of the segment that carried the bytes
};

// Why a hole was given up on.
enum class hole_reason : uint8_t {
    direction_end,  // FIN reached, RST, or a new connection over the same addresses and ports
    held_bytes,     // the data held behind it passed the bound
    capture_time,   // data behind it waited longer than the bound in capture time
    end_of_input,   // finish
};

const char* to_string(hole_reason reason);

// Bytes the capture does not have: the stream skips them.
struct tcp_hole {
    tcp_flow flow;
    uint64_t missing;
    hole_reason reason;
};

// What one direction carried, as finish reports it.
struct tcp_direction {
    tcp_flow flow;
    uint64_t bytes = 0;     // delivered in messages
    uint64_t segments = 0;  // captured with payload, retransmissions included
    uint64_t holes = 0;
    uint64_t missing_bytes = 0;
};

// What the reassembly did, summed over every push and finish. The caller copies these into
// the run's counters.
struct tcp_reassembly_counters {
    uint64_t segments = 0;  // segments pushed, with or without payload
    uint64_t messages = 0;
    uint64_t bytes = 0;                  // delivered in messages
    uint64_t retransmitted_bytes = 0;    // dropped: already delivered or held (retransmissions,
                                         // duplicates, overlaps), past the direction's end,
                                         // or carried by a RST
    uint64_t out_of_order_segments = 0;  // arrived with a gap in front of them
    uint64_t conflicting_overlaps = 0;   // segments whose bytes differ from a held earlier copy
    uint64_t holes = 0;
    uint64_t missing_bytes = 0;
    uint64_t directions = 0;  // directions that carried payload
};

// What a held piece costs beyond its bytes (its map node, vector, heap block and hold entry),
// charged against the bounds so that many tiny pieces cannot hide their cost.
inline constexpr uint64_t TCP_HELD_PIECE_OVERHEAD = 128;

// How long, in capture time, data held behind a gap waits for the missing bytes' retransmission
// unless told otherwise: a few retransmission timeouts.
inline constexpr int64_t TCP_DEFAULT_HOLE_WAIT_NS = 3'000'000'000;

struct tcp_reassembly_limits {
    // Held (out-of-order) data per direction, overheads included, before its first hole is
    // skipped.
    uint64_t max_held_bytes = uint64_t{8} << 20;  // 8 MiB
    // The same over all directions together.
    uint64_t max_total_held_bytes = uint64_t{64} << 20;  // 64 MiB
    // How long, in capture time, held data waits for the gap before it; negative: for ever.
    int64_t max_hold_ns = TCP_DEFAULT_HOLE_WAIT_NS;
};

namespace details {

// Bytes held ahead of a gap, with the capture time of the segment that carried them.
struct tcp_held_piece {
    std::vector<uint8_t> bytes;
    int64_t capture_ns = 0;
};

// Offsets count stream bytes from the direction's start: sequence numbers unwrapped around
// the next expected byte, so everything below compares plain 64-bit numbers.
struct tcp_direction_state {
    // What the in-order path reads first, together.
    uint32_t base_seq = 0;  // sequence number of offset 0
    // Started, carried payload, not ended, no FIN seen and nothing held: the next bytes in
    // order can be delivered as they come. Cleared wherever one of those stops holding.
    bool streaming = false;
    tcp_direction info;
    bool started = false;
    bool carried_payload = false;
    bool ended = false;
    bool fin_known = false;
    int64_t next = 0;        // the next offset to deliver
    int64_t fin_offset = 0;  // where the FIN stands, once known
    // Out-of-order pieces by offset: never overlapping, all beyond `next`.
    std::map<int64_t, tcp_held_piece> held;
    uint64_t held_cost = 0;
};

// A held piece or a FIN waiting behind a gap, in the order they arrived.
struct tcp_hold_entry {
    int64_t since_ns;
    uint32_t direction;
    int64_t offset;
};

}  // namespace details

// A direction's stream starts at its SYN's sequence number + 1, or at the first segment with
// payload when the SYN is not in the capture (a bare ACK does not start it). Bytes behind the
// next expected one are dropped, bytes ahead of it held until the gap fills or is given up on.
// A FIN ends the direction once the bytes before it are in: a gap there waits like held data,
// for a retransmission that the capture may still hold. A RST ends it at once; a SYN with
// another sequence number starts a new connection over the same addresses and ports.
class tcp_reassembly {
public:
    explicit tcp_reassembly(tcp_reassembly_limits limits = {});
    // Holds a pointer to a member of its own.
    tcp_reassembly(const tcp_reassembly&) = delete;
    tcp_reassembly& operator=(const tcp_reassembly&) = delete;

    // Takes one segment. Afterwards messages() holds what it (or capture time passing) made
    // contiguous, in stream order per direction, and holes() the holes skipped meanwhile.
    void push(const tcp_segment& segment) {
        // The bulk of any capture, inline: the next bytes of the last direction, nothing
        // held anywhere and nothing left from the last call but its messages.
        details::tcp_direction_state* dir = inline_state_;
        if (dir->streaming && (segment.flags & (TCP_SYN | TCP_FIN | TCP_RST)) == 0 &&
            segment.length > 0 && segment.payload != nullptr &&
            segment.seq == dir->base_seq + static_cast<uint32_t>(dir->next) &&
            segment.flow == last_flow_) {
            // The latest capture time is left alone: it matters only while data is held, and
            // then every segment takes the other path.
            ++inline_segments_;
            messages_[0] = {last_direction_,
                            false,
                            segment.payload,
                            segment.length,
                            static_cast<uint64_t>(dir->next),
                            segment.capture_ns};
            message_count_ = 1;
            counters_.bytes += segment.length;
            dir->next += static_cast<int64_t>(segment.length);
            return;
        }
        push_slow(segment);
    }

    // End of the input: every direction ends, its holes skipped and its held data delivered.
    // messages(), holes() and directions() then hold the results; the next push starts afresh
    // (counters go on summing).
    void finish();

    // Results of the last push or finish, valid until the next one.
    std::span<const tcp_message> messages() const { return {messages_.data(), message_count_}; }
    const std::vector<tcp_hole>& holes() const { return holes_; }
    // After finish: every direction that carried payload, in the order they first appeared.
    const std::vector<tcp_direction>& directions() const { return summaries_; }

    // The direction a message of the last push or finish belongs to.
    const tcp_flow& flow(uint32_t direction) const { return directions_[direction].info.flow; }

    tcp_reassembly_counters counters() const {
        tcp_reassembly_counters c = counters_;
        c.segments += inline_segments_;
        c.messages += inline_segments_;
        return c;
    }
    // What is held now over all directions, overheads included.
    uint64_t held_bytes() const { return total_held_; }
    // Book-keeping entries for held data and pending FINs (they bound memory as well).
    size_t hold_entries() const { return holds_.size(); }

private:
    void push_slow(const tcp_segment& segment);
    void begin_call();
    void clear_results();
    uint32_t find_direction(const tcp_flow& flow);
    uint32_t add_direction(const tcp_flow& flow);
    void take(uint32_t d, const tcp_segment& segment);
    void take_data(uint32_t d, int64_t start, const uint8_t* bytes, size_t length);
    void learn_fin(uint32_t d, int64_t offset);
    void hold(uint32_t d, int64_t offset, const uint8_t* bytes, size_t length);
    void deliver(uint32_t d, const uint8_t* bytes, size_t length, bool held = false,
                 int64_t capture_ns = 0);
    void release_contiguous(uint32_t d);
    void skip_front_hole(uint32_t d, hole_reason reason);
    void skip_through(uint32_t d, int64_t offset, hole_reason reason);
    void report_hole(uint32_t d, uint64_t missing, hole_reason reason);
    void end_if_fin_reached(uint32_t d);
    void end_direction(uint32_t d, hole_reason reason);
    void update_streaming(uint32_t d);
    void enforce_byte_bounds(uint32_t d);
    void expire_held();
    bool hold_entry_live(const details::tcp_hold_entry& entry) const;
    void compact_hold_entries();

    tcp_reassembly_limits limits_;
    tcp_reassembly_counters counters_;
    // Segments taken on the inline path of push, each one message; counters() adds them in.
    uint64_t inline_segments_ = 0;
    // Of them, those already added to their direction's segments: the inline path only ever
    // extends the last direction, so the next call of the general path adds the rest there.
    uint64_t attributed_segments_ = 0;
    std::vector<details::tcp_direction_state> directions_;
    std::unordered_map<tcp_flow, uint32_t, tcp_flow_hash> index_;
    // One-entry cache in front of index_: the last direction, its state and its flow.
    uint32_t last_direction_ = UINT32_MAX;
    details::tcp_direction_state* last_state_ = nullptr;
    tcp_flow last_flow_;
    std::deque<details::tcp_hold_entry> holds_;
    uint64_t total_held_ = 0;
    size_t total_pieces_ = 0;
    // The latest capture time the general path has seen (the inline path runs only while
    // nothing is held, and nothing else reads it); held data ages against it, so time never
    // runs backwards for it.
    int64_t now_ns_ = INT64_MIN;
    // Timestamp given to the messages of the current call.
    int64_t call_ns_ = 0;
    bool reset_pending_ = false;
    // Something beyond messages_ needs clearing before the next call.
    bool dirty_ = false;
    // The direction the inline path of push may extend: the last one, when it streams,
    // nothing is dirty_ and nothing is held or pending anywhere; else idle_state_, which
    // never streams. Set at the end of every other call.
    details::tcp_direction_state idle_state_;
    details::tcp_direction_state* inline_state_ = &idle_state_;

    // The first message_count_ entries are the results; the vector only grows.
    std::vector<tcp_message> messages_;
    size_t message_count_ = 0;
    std::vector<tcp_hole> holes_;
    std::vector<tcp_direction> summaries_;
    // Pieces delivered by the current call; messages point into them.
    std::vector<std::vector<uint8_t>> released_;
};

}  // namespace kor

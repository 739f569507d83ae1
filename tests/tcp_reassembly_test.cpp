/*
 * Feeds hand-written and random TCP segments to a reassembler and compares the delivered bytes,
 * holes and counters with what the sender wrote. A table case goes through `run`, which pushes its
 * segments one by one and hands the results of each call to `collect`; that turns them into short
 * text and checks rules that hold for any input. The results are read after each push and once
 * more after `finish`, because they describe the last call alone. Tests that need exact capture
 * times, a reused reassembler or very many segments drive it with loops of their own.
 */
#include "decode/tcp_reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using kor::hole_reason;
using kor::tcp_direction;
using kor::TCP_FIN;
using kor::tcp_flow;
using kor::TCP_HELD_PIECE_OVERHEAD;
using kor::tcp_reassembly;
using kor::tcp_reassembly_counters;
using kor::tcp_reassembly_limits;
using kor::TCP_RST;
using kor::tcp_segment;
using kor::TCP_SYN;

// Nanoseconds in a millisecond: cases give times in ms, segments and limits take ns.
constexpr int64_t MS = 1'000'000;

// The forward direction. The four address bytes fill the front of the array and the assignment
// zeroes the rest, so two flows built this way compare equal.
tcp_flow flow_a() {
    tcp_flow f;
    f.src_addr = {10, 0, 0, 1};
    f.dst_addr = {10, 0, 0, 2};
    f.src_port = 5000;
    f.dst_port = 40000;
    return f;
}

// The same connection seen from the other end, with addresses and ports swapped. Deriving it from
// `flow_a` keeps the two matching if the addresses change.
tcp_flow flow_b() {
    tcp_flow f = flow_a();
    std::swap(f.src_addr, f.dst_addr);
    std::swap(f.src_port, f.dst_port);
    return f;
}

// One captured segment of a case; `b` puts it on the reverse direction.
struct seg {
    // Sequence number of the segment itself. A SYN takes up one number, so with SYN at 99 and data
    // "ab" the data covers 100 and 101, and the next segment starts at 102.
    uint32_t seq;
    std::string data;
    uint8_t flags = 0;
    int64_t t_ms = 0;
    bool b = false;
};

// What a run gave, in a form a case can spell out: each message as its text and the push
// that produced it ("abc@3"; finish counts as the push after the last, messages of the
// reverse direction start with "B:"), each hole as "missing@push(reason)".
struct outcome {
    // Both lists are in delivery order, separated by spaces, so comparing one string checks the
    // content, the cut between messages, the order and the push all at once.
    std::string messages;
    std::string holes;
    tcp_reassembly_counters counters;
    std::vector<tcp_direction> directions;
    std::map<uint32_t, uint64_t> stream_ends;  // by direction: where its next message starts
    uint64_t message_count = 0;
    uint64_t message_bytes = 0;
};

// The index adds a few nanoseconds, far below the millisecond steps of the cases, so it does not
// change which push exceeds a time bound.
int64_t time_of(const seg& s, size_t index) {
    // Distinct per push, so a message's timestamp shows which push completed it.
    return s.t_ms * MS + static_cast<int64_t>(index);
}

void append(std::string& list, const std::string& item) {
    list += (list.empty() ? "" : " ") + item;
}

// Copies what the last call produced, checking the invariants every call keeps.
void collect(const tcp_reassembly& r, size_t call, int64_t expected_ns, size_t longest_segment,
             outcome& out) {
    for (const auto& m : r.messages()) {
        EXPECT_GT(m.length, 0U);
        // Reassembly may trim a segment but must not join several into one message, so no message
        // is longer than the longest input.
        EXPECT_LE(m.length, longest_segment);
        // Bytes that waited behind a gap keep their own, earlier capture time; the others
        // carry the push's.
        if (m.held) {
            // Equality is allowed: if the last segment pushed is the one held, `finish` releases
            // it with a capture time equal to the latest one.
            EXPECT_LE(m.capture_ns, expected_ns);
        } else {
            EXPECT_EQ(m.capture_ns, expected_ns);
        }
        // Never a byte twice; only holes lie between one message and the next.
        EXPECT_GE(m.offset, out.stream_ends[m.direction]);
        // A direction not seen before reads as 0 in the check above, as the map creates missing
        // entries with zero. A new connection over the same ports has its own direction number and
        // so starts from zero again.
        out.stream_ends[m.direction] = m.offset + m.length;
        ++out.message_count;
        out.message_bytes += m.length;
        // The text is copied here because the message only points at its bytes, and the next push
        // may replace them.
        const std::string text(reinterpret_cast<const char*>(m.data), m.length);
        append(out.messages,
               (r.flow(m.direction) == flow_b() ? "B:" : "") + text + "@" + std::to_string(call));
    }
    // A hole is a gap that was given up, so it must stand for at least one byte.
    for (const auto& h : r.holes()) {
        EXPECT_GT(h.missing, 0U);
        append(out.holes, std::to_string(h.missing) + "@" + std::to_string(call) + "(" +
                              kor::to_string(h.reason) + ")");
    }
}

// Pushes the segments in the order given, then finishes. The payload pointers refer to the strings
// in `segs`, which outlive the reassembler.
outcome run(const std::vector<seg>& segs, tcp_reassembly_limits limits = {}) {
    tcp_reassembly r(limits);
    outcome out;
    size_t longest = 0;
    uint64_t input_bytes = 0;
    // Starts below any real time so that the first segment always replaces it.
    int64_t latest = INT64_MIN;
    for (size_t i = 0; i < segs.size(); ++i) {
        const seg& s = segs[i];
        tcp_segment t;
        t.flow = s.b ? flow_b() : flow_a();
        t.seq = s.seq;
        t.flags = s.flags;
        t.payload = reinterpret_cast<const uint8_t*>(s.data.data());
        t.length = s.data.size();
        t.capture_ns = time_of(s, i);
        // Raised before the push, since this segment may come straight back as a message.
        longest = std::max(longest, s.data.size());
        input_bytes += s.data.size();
        latest = std::max(latest, t.capture_ns);
        r.push(t);
        collect(r, i, t.capture_ns, longest, out);
    }
    r.finish();
    // `finish` counts as the call after the last push. Nothing was captured for an empty input, so
    // 0 stands in for the untouched starting value.
    collect(r, segs.size(), segs.empty() ? 0 : latest, longest, out);
    out.counters = r.counters();
    out.directions = r.directions();
    // Nothing may stay held after `finish`: what still waits behind a gap is delivered and the gap
    // reported.
    EXPECT_EQ(r.held_bytes(), 0U);
    // Every captured byte is delivered once or counted as dropped.
    EXPECT_EQ(out.counters.bytes + out.counters.retransmitted_bytes, input_bytes);
    EXPECT_EQ(out.counters.segments, segs.size());
    EXPECT_EQ(out.counters.messages, out.message_count);
    EXPECT_EQ(out.counters.bytes, out.message_bytes);
    return out;
}

// Cases fill this by position, so one that needs a later field must spell out those before it.
// What is left out expects no holes and zero counts, under the default limits.
struct reassembly_case {
    const char* name;
    std::vector<seg> segs;
    std::string messages;
    std::string holes = "";
    uint64_t retransmitted = 0;
    // Segments that had to wait behind a gap. The one that fills the gap is not counted: when f,
    // e, d, c and then b arrive after "a", the count is 4.
    uint64_t out_of_order = 0;
    // Counted once per segment, not per differing range: "XXijYY" disagrees with held data on both
    // sides and still gives 1.
    uint64_t conflicts = 0;
    tcp_reassembly_limits limits = {};
};

// The bound covers the payload plus `TCP_HELD_PIECE_OVERHEAD` for each held piece, so many tiny
// pieces reach it sooner than their bytes alone would.
tcp_reassembly_limits byte_bound(uint64_t bytes) {
    tcp_reassembly_limits l;
    l.max_held_bytes = bytes;
    return l;
}

tcp_reassembly_limits time_bound(int64_t ms) {
    tcp_reassembly_limits l;
    l.max_hold_ns = ms * MS;
    return l;
}

// A segment that is partly known is cut down to its new bytes. With the stream delivered up to
// 1008, "efghij" at 1004 yields just "ij", and its first four bytes add to the retransmitted
// count.
TEST(TcpReassembly, DeliversTheSendersStream) {
    // In the held-data case two pieces fit and the third goes one byte over, so the push of "qrst"
    // gives up the 4 bytes at 1004, and the late "efgh" counts as retransmitted. In the
    // capture-time case "ijkl" waits from 100 ms; at 1150 ms that is 1050 ms, over the 1000
    // allowed. There the gap goes before "qrst" is placed, so two segments count as out of order,
    // not three.
    const reassembly_case cases[] = {
        {"in order",
         {{999, "", TCP_SYN}, {1000, "abc"}, {1003, "defg"}, {1007, "", TCP_FIN}},
         "abc@1 defg@2"},
        {"retransmission, whole and partial",
         {{999, "", TCP_SYN},
          {1000, "abc"},
          {1003, "def"},
          {1003, "def"},
          {1006, "gh"},
          {1004, "efghij"}},
         "abc@1 def@2 gh@4 ij@5",
         "",
         7},
        {"duplicate of every segment",
         {{1000, "abc"}, {1000, "abc"}, {1003, "def"}, {1003, "def"}},
         "abc@0 def@2",
         "",
         6},
        {"out of order by one",
         {{999, "", TCP_SYN}, {1000, "abc"}, {1006, "ghi"}, {1003, "def"}},
         "abc@1 def@3 ghi@3",
         "",
         0,
         1},
        {"out of order by many",
         {{999, "", TCP_SYN},
          {1000, "a"},
          {1005, "f"},
          {1004, "e"},
          {1003, "d"},
          {1002, "c"},
          {1001, "b"}},
         "a@1 b@6 c@6 d@6 e@6 f@6",
         "",
         0,
         4},
        {"overlaps on both sides, same bytes",
         {{1000, "ab"}, {1004, "efgh"}, {1010, "klmn"}, {1006, "ghijkl"}, {1002, "cd"}},
         "ab@0 cd@4 efgh@4 ij@4 klmn@4",
         "",
         4,
         3},
        {"overlaps on both sides, conflicting bytes: the first copy wins",
         {{1000, "ab"}, {1004, "efgh"}, {1010, "klmn"}, {1006, "XXijYY"}, {1002, "cd"}},
         "ab@0 cd@4 efgh@4 ij@4 klmn@4",
         "",
         4,
         3,
         1},
        {"overlap with delivered and with held data",
         {{1000, "abcd"}, {1006, "gh"}, {1002, "cdefgh"}},
         "abcd@0 ef@2 gh@2",
         "",
         4,
         1},
        {"segments spanning the 2^32 wrap",
         {{0xFFFFFFFA, "", TCP_SYN},
          {0xFFFFFFFB, "abcd"},
          {0x00000003, "ij"},
          {0xFFFFFFFF, "efgh"},
          {0xFFFFFFFB, "abcd"},
          {0x00000005, "", TCP_FIN}},
         "abcd@1 efgh@3 ij@3",
         "",
         4,
         1},
        {"start without SYN: earlier bytes are retransmissions",
         {{5000, "abc"}, {4997, "xyz"}, {5003, "def"}},
         "abc@0 def@2",
         "",
         3},
        {"SYN then data, the SYN retransmitted",
         {{99, "", TCP_SYN}, {100, "ab"}, {99, "", TCP_SYN}, {102, "cd"}},
         "ab@1 cd@3"},
        {"SYN carrying data", {{99, "ab", TCP_SYN}, {102, "cd"}}, "ab@0 cd@1"},
        {"a bare ACK a byte below the data does not fix the start",
         {{999, ""}, {1000, "abc"}},
         "abc@1"},
        {"hole filled late",
         {{999, "", TCP_SYN},
          {1000, "abc"},
          {1006, "ghi"},
          {1009, "jkl"},
          {1012, "mno"},
          {1003, "def"}},
         "abc@1 def@5 ghi@5 jkl@5 mno@5",
         "",
         0,
         3},
        {"hole filled after the FIN",
         {{999, "", TCP_SYN},
          {1000, "abc"},
          {1006, "ghi"},
          {1009, "", TCP_FIN},
          {1003, "def"},
          {1009, "", TCP_FIN}},
         "abc@1 def@4 ghi@4",
         "",
         0,
         1},
        {"hole never filled: RST ends the direction, later data dropped",
         {{999, "", TCP_SYN}, {1000, "abc"}, {1006, "ghi"}, {1009, "", TCP_RST}, {1003, "def"}},
         "abc@1 ghi@3",
         "3@3(direction end)",
         3,
         1},
        {"hole never filled: end of input",
         {{999, "", TCP_SYN}, {1000, "abc"}, {1006, "ghi"}},
         "abc@1 ghi@3",
         "3@3(end of input)",
         0,
         1},
        {"hole right before the FIN: end of input",
         {{999, "", TCP_SYN}, {1000, "abc"}, {1006, "", TCP_FIN}},
         "abc@1",
         "3@3(end of input)"},
        {"hole never filled: held data bound",
         {{1000, "abcd"},
          {1008, "ijkl"},
          {1012, "mnop"},
          {1016, "qrst"},
          {1020, "uvwx"},
          {1004, "efgh"}},
         "abcd@0 ijkl@3 mnop@3 qrst@3 uvwx@4",
         "4@3(held data bound)",
         4,
         3,
         0,
         byte_bound(3 * (4 + TCP_HELD_PIECE_OVERHEAD) - 1)},
        {"hole never filled: capture-time bound",
         {{1000, "abcd", 0, 0},
          {1008, "ijkl", 0, 100},
          {1012, "mnop", 0, 500},
          {1016, "qrst", 0, 1150},
          {1020, "uvwx", 0, 1200},
          {1004, "efgh", 0, 1300}},
         "abcd@0 ijkl@3 mnop@3 qrst@3 uvwx@4",
         "4@3(capture time bound)",
         4,
         2,
         0,
         time_bound(1000)},
        {"capture time passes on the other direction's segments",
         {{1000, "ab", 0, 0}, {1004, "ef", 0, 0}, {9000, "zz", 0, 5000, true}},
         "ab@0 ef@2 B:zz@2",
         "2@2(capture time bound)",
         0,
         1},
        {"hole right before the FIN: capture-time bound",
         {{1000, "abc", 0, 0}, {1006, "", TCP_FIN, 10}, {9000, "zz", 0, 2000, true}},
         "abc@0 B:zz@2",
         "3@2(capture time bound)",
         0,
         0,
         0,
         time_bound(1000)},
        {"FIN then retransmitted FIN",
         {{999, "", TCP_SYN},
          {1000, "abc"},
          {1003, "", TCP_FIN},
          {1003, "", TCP_FIN},
          {1000, "abc", TCP_FIN}},
         "abc@1",
         "",
         3},
        {"data beyond the FIN", {{1000, "abc", TCP_FIN}, {1003, "zz"}}, "abc@0", "", 2},
        {"data beyond a FIN that waits for a gap",
         {{1000, "abc"}, {1006, "", TCP_FIN}, {1008, "zz"}, {1003, "def"}},
         "abc@0 def@3",
         "",
         2},
        {"RST carrying data", {{1000, "abc"}, {1003, "oops", TCP_RST}}, "abc@0", "", 4},
        {"new connection over the same ports",
         {{999, "", TCP_SYN},
          {1000, "abc"},
          {1003, "", TCP_FIN},
          {4999, "", TCP_SYN},
          {5000, "xyz"}},
         "abc@1 xyz@4"},
        {"new connection ends the old one's holes",
         {{1000, "abc"}, {1006, "ghi"}, {4999, "", TCP_SYN}, {5000, "x"}},
         "abc@0 ghi@2 x@3",
         "3@2(direction end)",
         0,
         1},
        {"two interleaved directions",
         {{999, "", TCP_SYN},
          {8999, "", TCP_SYN, 0, true},
          {1000, "a1"},
          {9000, "b1", 0, 0, true},
          {1004, "a3"},
          {9002, "b2", 0, 0, true},
          {1002, "a2"},
          {9006, "b4", 0, 0, true},
          {1006, "", TCP_FIN},
          {9004, "b3", 0, 0, true}},
         "a1@2 B:b1@3 B:b2@5 a2@6 a3@6 B:b3@9 B:b4@9",
         "",
         0,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome out = run(c.segs, c.limits);
        EXPECT_EQ(out.messages, c.messages);
        EXPECT_EQ(out.holes, c.holes);
        EXPECT_EQ(out.counters.retransmitted_bytes, c.retransmitted);
        EXPECT_EQ(out.counters.out_of_order_segments, c.out_of_order);
        EXPECT_EQ(out.counters.conflicting_overlaps, c.conflicts);
        // The global hole counters must equal the sum over all directions, including those that
        // ended before a new connection took over their ports.
        uint64_t missing = 0;
        size_t holes = 0;
        for (const auto& d : out.directions) {
            missing += d.missing_bytes;
            holes += d.holes;
        }
        EXPECT_EQ(out.counters.missing_bytes, missing);
        EXPECT_EQ(out.counters.holes, holes);
    }
}

TEST(TcpReassembly, ReportsEachDirectionThatCarriedPayload) {
    const outcome two = run({{999, "", TCP_SYN},
                             {8999, "", TCP_SYN, 0, true},
                             {1000, "abc"},
                             {9000, "wxyz", 0, 0, true},
                             {1003, "", TCP_FIN},
                             {9004, "", TCP_FIN, 0, true}});
    // An assertion that stops the test, because the lines below index into the list.
    ASSERT_EQ(two.directions.size(), 2U);
    EXPECT_EQ(two.directions[0].flow, flow_a());
    EXPECT_EQ(two.directions[0].bytes, 3U);
    EXPECT_EQ(two.directions[1].flow, flow_b());
    EXPECT_EQ(two.directions[1].bytes, 4U);
    EXPECT_EQ(two.counters.directions, 2U);
    // SYN and FIN came without payload, so each direction counts its one data segment.
    EXPECT_EQ(two.directions[0].segments, 1U);
    EXPECT_EQ(two.directions[1].segments, 1U);

    // A direction of bare ACKs carried nothing, and a second connection over the same ports
    // is a direction of its own.
    const outcome reused = run(
        {{1000, "abc"}, {7000, "", 0, 0, true}, {1006, "ghi"}, {4999, "", TCP_SYN}, {5000, "xy"}});
    // "abc" and "ghi" give the first connection 6 bytes with 1003 to 1005 missing. The SYN at 4999
    // closes it, and "xy" opens a second entry with an equal flow. The empty segment at 7000 adds
    // no entry.
    ASSERT_EQ(reused.directions.size(), 2U);
    EXPECT_EQ(reused.directions[0].flow, flow_a());
    EXPECT_EQ(reused.directions[0].bytes, 6U);
    EXPECT_EQ(reused.directions[0].holes, 1U);
    EXPECT_EQ(reused.directions[0].missing_bytes, 3U);
    EXPECT_EQ(reused.directions[1].flow, flow_a());
    EXPECT_EQ(reused.directions[1].bytes, 2U);
    EXPECT_EQ(reused.counters.directions, 2U);
}

// A direction's segments count every captured segment with payload, a retransmission too
// (the bytes count only once): on the inline path, behind a gap and after the direction ended.
TEST(TcpReassembly, CountsEachDirectionsSegments) {
    const outcome out = run({{999, "", TCP_SYN},
                             {1000, "ab"},
                             {1002, "cd"},  // inline
                             {1002, "cd"},  // retransmission
                             {1006, "gh"},  // behind a gap
                             {1004, "ef"},
                             {1008, "", TCP_FIN},
                             {1006, "gh"}});  // after the end
    ASSERT_EQ(out.directions.size(), 1U);
    // Six of the eight segments carry payload; they bring 12 bytes, of which the repeated "cd" and
    // "gh" are not new.
    EXPECT_EQ(out.directions[0].segments, 6U);
    EXPECT_EQ(out.directions[0].bytes, 8U);
}

// What waited behind a gap carries the capture time of the segment that brought it, not of the
// one that filled the gap or of the one whose time gave the gap up: a schedule by capture time
// then sees how long it was held back.
TEST(TcpReassembly, HeldBytesKeepTheirOwnCaptureTime) {
    struct timed {
        std::string text;
        bool held;
        int64_t capture_ns;
    };
    // Unlike `run`, this adds no index to the capture time, so the times come out as the exact
    // milliseconds of the case.
    auto push_all = [](const std::vector<seg>& segs, tcp_reassembly_limits limits) {
        tcp_reassembly r(limits);
        std::vector<timed> got;
        // Has to run after every push and after `finish`, or the messages of that call are lost to
        // the next one.
        auto take = [&] {
            for (const auto& m : r.messages()) {
                got.push_back({std::string(reinterpret_cast<const char*>(m.data), m.length), m.held,
                               m.capture_ns});
            }
        };
        for (const seg& s : segs) {
            tcp_segment t;
            t.flow = flow_a();
            t.seq = s.seq;
            t.flags = s.flags;
            t.payload = reinterpret_cast<const uint8_t*>(s.data.data());
            t.length = s.data.size();
            t.capture_ns = s.t_ms * MS;
            r.push(t);
            take();
        }
        r.finish();
        take();
        return got;
    };
    auto texts = [](const std::vector<timed>& got) {
        std::string out;
        for (const timed& t : got) {
            // The division loses nothing, as all capture times here are whole milliseconds.
            append(out,
                   t.text + (t.held ? "(held)" : "") + "@" + std::to_string(t.capture_ns / MS));
        }
        return out;
    };
    // Filled: the gap's bytes at their own time, those behind it at theirs.
    EXPECT_EQ(
        texts(push_all(
            {{1000, "ab", 0, 0}, {1004, "ef", 0, 5}, {1006, "gh", 0, 7}, {1002, "cd", 0, 9}}, {})),
        "ab@0 cd@9 ef(held)@5 gh(held)@7");
    // Given up after 10 ms: the push at 30 ms releases what waited since 5 and 7 ms.
    EXPECT_EQ(texts(push_all(
                  {{1000, "ab", 0, 0}, {1004, "ef", 0, 5}, {1006, "gh", 0, 7}, {1008, "ij", 0, 30}},
                  time_bound(10))),
              "ab@0 ef(held)@5 gh(held)@7 ij@30");
    // The end of the input releases the rest at its own time as well.
    EXPECT_EQ(texts(push_all({{1000, "ab", 0, 0}, {1004, "ef", 0, 5}, {1000, "ab", 0, 40}}, {})),
              "ab@0 ef(held)@5");
}

TEST(TcpReassembly, FinishStartsAfresh) {
    // A second pass over the same capture: the same messages, the counters summed.
    const std::string text = "0123456789";
    // These are offsets of two-byte pieces. Piece 4 waits for 2 and piece 8 for 6, so both passes
    // go through the held path and still end without a hole.
    const uint32_t order[] = {0, 4, 2, 8, 6};  // pairs swapped, so each pass holds data
    tcp_reassembly r;
    std::vector<std::string> passes;
    // The second pass reuses the same sequence numbers. If `finish` left the old position in
    // place, they would all count as retransmissions and the second string would stay empty.
    for (int pass = 0; pass < 2; ++pass) {
        std::string got;
        auto take = [&] {
            for (const auto& m : r.messages()) {
                got.append(reinterpret_cast<const char*>(m.data), m.length);
            }
        };
        for (const uint32_t at : order) {
            tcp_segment s;
            s.flow = flow_a();
            s.seq = 100 + at;
            s.payload = reinterpret_cast<const uint8_t*>(text.data()) + at;
            s.length = 2;
            s.capture_ns = 1'000 + at;
            r.push(s);
            take();
        }
        r.finish();
        take();
        passes.push_back(got);
    }
    EXPECT_EQ(passes[0], text);
    EXPECT_EQ(passes[1], text);
    EXPECT_EQ(r.counters().bytes, 2 * text.size());
    // Each pass opens a direction of its own, even though the flow is the same.
    EXPECT_EQ(r.counters().directions, 2U);
    EXPECT_EQ(r.counters().holes, 0U);
}

// Any arrival order, with duplicates and retransmissions cut differently from the originals,
// gives back the stream the sender wrote, in messages no longer than a captured segment.
TEST(TcpReassembly, AnyOrderWithRetransmissionsGivesTheStream) {
    // The fixed seed makes a failing trial come up again under the same number when the test is
    // rerun with the same build.
    std::mt19937 rng(20261218);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::uniform_int_distribution<uint32_t> any;
        // A third of the streams start just below the 2^32 wrap.
        const uint32_t isn = trial % 3 == 0 ? 0xFFFFFFFFU - (any(rng) % 2000) : any(rng);
        const size_t size = 1 + any(rng) % 3000;
        std::string stream(size, '\0');
        for (char& ch : stream) {
            ch = static_cast<char>(any(rng));
        }
        struct piece {
            size_t from, to;
            uint8_t flags;
        };
        std::vector<piece> pieces;
        for (size_t at = 0; at < size;) {
            // Cuts 1 to 100 bytes, with the last piece shortened to what is left.
            const size_t n = std::min(size - at, size_t{1} + any(rng) % 100);
            pieces.push_back({at, at + n, 0});
            at += n;
        }
        const bool fin = trial % 2 == 0;
        if (fin) {
            // Set before the copies are made, so an exact duplicate of the last piece repeats the
            // FIN too.
            pieces.back().flags = TCP_FIN;
        }
        // Taken before the loop appends, so that copies are not copied again and the loop ends.
        const size_t originals = pieces.size();
        for (size_t i = 0; i < originals; ++i) {
            if (any(rng) % 10 == 0) {
                pieces.push_back(pieces[i]);
            }
            if (any(rng) % 10 == 0) {
                const size_t from = any(rng) % size;
                // A new cut of 1 to 150 bytes from anywhere, clipped at the end of the stream. It
                // can straddle several originals, and it carries no FIN even when it reaches the
                // last byte.
                pieces.push_back({from, std::min(size, from + 1 + any(rng) % 150), 0});
            }
        }
        // The first segment stays first: the capture then sees the start (or the SYN).
        std::shuffle(pieces.begin() + 1, pieces.end(), rng);

        tcp_reassembly r;
        std::string got;
        uint64_t input = 0;
        auto take = [&] {
            for (const auto& m : r.messages()) {
                // 150 is the longest recut piece. A failure here leaves just the lambda, not the
                // whole test.
                ASSERT_LE(m.length, 150U);
                got.append(reinterpret_cast<const char*>(m.data), m.length);
            }
        };
        // Together with the FIN on even trials, four trials in a row cover all four combinations
        // of having a SYN and a FIN.
        const bool syn = trial % 4 < 2;
        if (syn) {
            tcp_segment s;
            s.flow = flow_a();
            // Unsigned arithmetic wraps, so a first byte at 0 puts the SYN at 0xFFFFFFFF.
            s.seq = isn - 1;
            s.flags = TCP_SYN;
            r.push(s);
        }
        for (const piece& p : pieces) {
            tcp_segment s;
            s.flow = flow_a();
            // The sum wraps past 2^32 just as sequence numbers do on the wire.
            s.seq = isn + static_cast<uint32_t>(p.from);
            s.flags = p.flags;
            s.payload = reinterpret_cast<const uint8_t*>(stream.data()) + p.from;
            s.length = p.to - p.from;
            input += s.length;
            r.push(s);
            take();
        }
        r.finish();
        take();
        EXPECT_EQ(got, stream);
        EXPECT_EQ(r.counters().holes, 0U);
        // All copies are cut from the same stream, so overlapping bytes can never differ.
        EXPECT_EQ(r.counters().conflicting_overlaps, 0U);
        EXPECT_EQ(r.counters().bytes + r.counters().retransmitted_bytes, input);
    }
}

// Data that never fills in costs at most the bounds, however it arrives: every other byte
// missing, in two directions, with capture time standing still.
TEST(TcpReassembly, HeldDataStaysWithinItsBounds) {
    tcp_reassembly_limits limits;
    limits.max_held_bytes = 4096;
    // Less than twice the limit above. Both directions take the same load, so the shared total is
    // first reached while each is still below 4096.
    limits.max_total_held_bytes = 6000;
    tcp_reassembly r(limits);
    const uint8_t byte = 'x';
    // One piece more than the total allows is held for a moment, before the bound is applied.
    const uint64_t most_pieces = limits.max_total_held_bytes / (1 + TCP_HELD_PIECE_OVERHEAD) + 1;
    uint64_t delivered = 0;
    for (uint32_t i = 0; i < 20000; ++i) {
        tcp_segment s;
        s.flow = i % 2 == 0 ? flow_a() : flow_b();
        // Both directions get 1000, 1002, 1004 and so on, and the odd numbers never arrive. After
        // its first byte, a direction can deliver only by giving up a gap.
        s.seq = 1000 + 2 * (i / 2);
        s.payload = &byte;
        s.length = 1;
        r.push(s);
        // Checked after every push, so the bound must already be applied when the call returns,
        // not at some later one.
        ASSERT_LE(r.held_bytes(), limits.max_total_held_bytes);
        // The ceiling depends on the limits alone, not on how many segments were pushed, so
        // entries left behind for released data would exceed it during the 20000 pushes.
        ASSERT_LE(r.hold_entries(), 2 * (most_pieces + 2) + 64);
        delivered += r.messages().size();
    }
    r.finish();
    delivered += r.messages().size();
    // Every segment is one byte with no neighbour, so counting messages counts bytes: giving up
    // gaps must lose none of the captured ones.
    EXPECT_EQ(delivered, 20000U);
    EXPECT_GT(r.counters().holes, 100U);
    EXPECT_EQ(r.held_bytes(), 0U);
}

TEST(TcpReassembly, NamesFlows) {
    tcp_flow v6;
    v6.family = 6;
    // The text form drops leading zeros within a group and writes the run of zero groups as "::".
    // The brackets keep the port's colon apart from those of the address.
    v6.src_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.dst_addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    v6.src_port = 443;
    v6.dst_port = 50000;
    EXPECT_EQ(kor::to_string(flow_a()), "10.0.0.1:5000 > 10.0.0.2:40000");
    EXPECT_EQ(kor::to_string(v6), "[2001:db8::1]:443 > [2001:db8::2]:50000");
}

}  // namespace

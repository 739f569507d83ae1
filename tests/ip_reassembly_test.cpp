/*
 * Feeds IP fragments to a reassembler and checks when a datagram comes back, with which bytes, and
 * how the counters record what was dropped. Most tests describe fragments as small pieces, turn
 * them into decoded frames and add them one by one; the last test takes its fragments from the
 * frame decoder instead. Adding returns null until a fragment completes its datagram, and then a
 * pointer to the result, which the tests read before adding anything else. The capture time is an
 * argument, so timeouts are tested without waiting.
 */
#include "decode/ip_reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "support/capture_writer.h"

namespace kor::details {
namespace {

// Times and timeouts are in nanoseconds. The start time is far enough from zero that a test can
// step the clock back and stay positive.
constexpr int64_t SECOND = 1'000'000'000;
constexpr int64_t T0 = 1'700'000'000 * SECOND;

// One fragment of datagram `id` from 10.0.0.`host` to 10.0.0.2: `bytes` at `offset`.
struct piece {
    uint32_t id;
    // Counted in bytes, not in the units of eight that an IP header uses.
    uint32_t offset;
    std::string bytes;
    // False marks the last fragment, which fixes the datagram's length as offset plus size.
    bool more;
    uint8_t host = 1;
};

// The frame's payload points into the piece's string and does not copy it, so the piece must
// outlive the frame. A temporary piece written inside a call to add lives until that call has
// returned.
decoded_frame fragment_of(const piece& p) {
    decoded_frame f;
    f.kind = frame_kind::fragment;
    f.transport = DataType::UDP;
    f.source.family = ip_family::v4;
    f.source.address[0] = 10;
    f.source.address[3] = p.host;
    f.destination.family = ip_family::v4;
    f.destination.address[0] = 10;
    f.destination.address[3] = 2;
    f.fragment_id = p.id;
    f.fragment_offset = p.offset;
    f.more_fragments = p.more;
    f.payload =
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size());
    return f;
}

std::string text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Cuts `datagram` into fragments of `size` bytes (the last one shorter).
std::vector<piece> cut(const std::string& datagram, size_t size, uint32_t id = 1) {
    std::vector<piece> pieces;
    for (size_t at = 0; at < datagram.size(); at += size) {
        // Cutting 30008 bytes by 10000 gives offsets 0, 10000, 20000 and 30000, the last piece
        // holding 8 bytes with more set to false. An exact multiple leaves no empty piece at the
        // end. When there are several pieces the size must be a multiple of 8, or the reassembler
        // rejects them.
        pieces.push_back({id, static_cast<uint32_t>(at), datagram.substr(at, size),
                          at + size < datagram.size()});
    }
    return pieces;
}

TEST(IpReassembly, AnyOrderGivesOneDatagramWithTheLastFragmentsTime) {
    const std::string datagram = test::pattern_payload(30008);  // UDP header included
    const std::vector<piece> pieces = cut(datagram, 10000);
    ASSERT_EQ(pieces.size(), 4u);
    std::vector<size_t> order(pieces.size());
    // next_permutation returns false on wrapping round to sorted order, so only a sorted start
    // visits all 4! = 24 orders.
    std::iota(order.begin(), order.end(), 0);
    int orders = 0;
    do {
        SCOPED_TRACE(testing::PrintToString(order));
        ip_reassembly r;
        const reassembled_datagram* done = nullptr;
        for (size_t i = 0; i < order.size(); ++i) {
            // The time follows the order of arrival, not the offset. The fourth arrival is thus at
            // T0 + 3000 whichever piece it is, and that is the time the result must carry.
            done = r.add(fragment_of(pieces[order[i]]), T0 + static_cast<int64_t>(i) * 1000);
            if (i + 1 < order.size()) {
                ASSERT_EQ(done, nullptr);
                // All pieces join one pending datagram, even when the final or a middle one comes
                // first.
                EXPECT_EQ(r.pending(), 1u);
            }
        }
        ASSERT_NE(done, nullptr);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 30008 byte strings.
        EXPECT_TRUE(text(done->bytes) == datagram);
        EXPECT_EQ(done->capture_ns, T0 + 3000);
        EXPECT_EQ(done->fragments, 4u);
        EXPECT_EQ(done->transport, DataType::UDP);
        EXPECT_EQ(done->source.address[3], 1);
        EXPECT_EQ(r.pending(), 0u);
        EXPECT_EQ(r.pending_bytes(), 0u);
        EXPECT_EQ(r.counters().completed, 1u);
        EXPECT_EQ(r.counters().fragments_dropped, 0u);
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 24);
}

TEST(IpReassembly, OverlapsKeepTheFirstCopyOfEveryByte) {
    const std::string datagram = test::pattern_payload(48);
    // In the bridging case bytes 0 to 15 and 32 to 47 are held when a fragment for 8 to 39
    // arrives. Only the gap from 16 to 31 is taken from it; the Y bytes at 8 to 15 and the Z bytes
    // at 32 to 39 lose to the copies already held.
    const struct {
        const char* name;
        std::vector<piece> pieces;
        // Counts fragments that overlap, not bytes or pieces hit: the W fragment in the last case
        // covers two held pieces and counts once.
        uint64_t overlapping;
    } cases[] = {
        {"exact duplicate",
         {{1, 0, datagram.substr(0, 24), true},
          {1, 0, datagram.substr(0, 24), true},
          {1, 24, datagram.substr(24), false}},
         1},
        {"later copy with other bytes inside the first",
         {{1, 0, datagram.substr(0, 32), true},
          {1, 8, std::string(16, 'X'), true},
          {1, 32, datagram.substr(32), false}},
         1},
        {"one fragment bridging two with other bytes over both",
         {{1, 0, datagram.substr(0, 16), true},
          {1, 32, datagram.substr(32), false},
          {1, 8, std::string(8, 'Y') + datagram.substr(16, 16) + std::string(8, 'Z'), true}},
         1},
        {"everything twice, second copies all wrong",
         {{1, 0, datagram.substr(0, 24), true},
          {1, 24, datagram.substr(24, 16), true},
          {1, 0, std::string(40, 'W'), true},
          {1, 40, datagram.substr(40), false}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ip_reassembly r;
        const reassembled_datagram* done = nullptr;
        for (const piece& p : c.pieces) {
            // Until its last piece each case lacks either the final fragment or some bytes in the
            // middle, so a repeated range must not make the datagram look complete.
            ASSERT_EQ(done, nullptr) << "complete too early";
            done = r.add(fragment_of(p), T0);
        }
        ASSERT_NE(done, nullptr);
        EXPECT_TRUE(text(done->bytes) == datagram);
        EXPECT_EQ(r.counters().overlapping, c.overlapping);
        // Differing bytes in an overlap are not treated as a contradiction, so the datagram
        // survives.
        EXPECT_EQ(r.counters().invalid, 0u);
    }
}

TEST(IpReassembly, DatagramsAreKeptApartBySourceAndId) {
    const std::string a = test::pattern_payload(40, 1);
    const std::string b = test::pattern_payload(40, 2);
    const std::string c = test::pattern_payload(40, 3);
    ip_reassembly r;
    // Interleaved: a and b share the id but not the source; c shares a's source, not its id.
    EXPECT_EQ(r.add(fragment_of({5, 0, a.substr(0, 16), true, 1}), T0), nullptr);
    EXPECT_EQ(r.add(fragment_of({5, 0, b.substr(0, 16), true, 3}), T0), nullptr);
    EXPECT_EQ(r.add(fragment_of({6, 16, c.substr(16), false, 1}), T0), nullptr);
    EXPECT_EQ(r.pending(), 3u);
    // Datagrams finish in the order b, c, a, so completing one must leave the halves of the others
    // untouched, even for a, which was started first and shares its id with b.
    const reassembled_datagram* done = r.add(fragment_of({5, 16, b.substr(16), false, 3}), T0);
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(text(done->bytes) == b);
    done = r.add(fragment_of({6, 0, c.substr(0, 16), true, 1}), T0);
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(text(done->bytes) == c);
    done = r.add(fragment_of({5, 16, a.substr(16), false, 1}), T0);
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(text(done->bytes) == a);
    EXPECT_EQ(r.counters().completed, 3u);
}

TEST(IpReassembly, IncompleteDatagramsTimeOutInCaptureTime) {
    const std::string d = test::pattern_payload(32);
    ip_reassembly r(5 * SECOND);
    EXPECT_EQ(r.add(fragment_of({1, 0, d.substr(0, 16), true}), T0), nullptr);
    // This one starts a second later, so it is exactly 5 s old at T0 + 6 s and expires one
    // nanosecond after that.
    EXPECT_EQ(r.add(fragment_of({2, 0, d.substr(0, 16), true}), T0 + SECOND), nullptr);
    // Exactly the timeout after the first fragment: still pending, and it completes.
    EXPECT_NE(r.add(fragment_of({1, 16, d.substr(16), false}), T0 + 5 * SECOND), nullptr);
    // Datagram 2 is older than the timeout when this fragment comes: it goes first, and the
    // fragment starts a datagram of its own that never completes.
    EXPECT_EQ(r.add(fragment_of({2, 16, d.substr(16), false}), T0 + 6 * SECOND + 1), nullptr);
    EXPECT_EQ(r.counters().timed_out, 1u);
    // Only the expired first half is counted as dropped. The late second half is now the one
    // pending datagram.
    EXPECT_EQ(r.counters().fragments_dropped, 1u);
    EXPECT_EQ(r.pending(), 1u);
    // A clock stepping back expires nothing.
    EXPECT_EQ(r.add(fragment_of({3, 0, d.substr(0, 16), true}), T0 - 100 * SECOND), nullptr);
    EXPECT_EQ(r.counters().timed_out, 1u);

    r.clear();
    // Clearing gives up the late half of datagram 2 and the start of datagram 3. Their two
    // fragments add to the one that timed out, which makes 3 dropped.
    EXPECT_EQ(r.counters().unfinished, 2u);
    EXPECT_EQ(r.counters().fragments_dropped, 3u);
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(r.pending_bytes(), 0u);
}

TEST(IpReassembly, MemoryCapDropsTheOldestDatagrams) {
    // Room for a little over three datagrams of 4000 pending bytes each.
    const size_t cap = 3 * (4000 + 256 + 64) + 1000;
    ip_reassembly r(5 * SECOND, cap);
    const std::string big = test::pattern_payload(8000);
    for (uint32_t id = 1; id <= 6; ++id) {
        // The id also shifts the time, so lower ids are older. Adding 4, 5 and 6 pushes out 1, 2
        // and 3, one each, and the limit must hold after every call.
        EXPECT_EQ(r.add(fragment_of({id, 0, big.substr(0, 4000), true}), T0 + id), nullptr);
        EXPECT_LE(r.pending_bytes(), cap);
    }
    EXPECT_EQ(r.pending(), 3u);
    EXPECT_EQ(r.counters().over_memory, 3u);
    // The newest three survive and can still complete.
    for (uint32_t id = 4; id <= 6; ++id) {
        // The spare 1000 bytes in the cap leave room for this 100 byte tail while three datagrams
        // are held, so finishing one does not push out another.
        const reassembled_datagram* done =
            r.add(fragment_of({id, 4000, big.substr(4000, 100), false}), T0 + 10);
        ASSERT_NE(done, nullptr) << id;
        EXPECT_EQ(done->bytes.size(), 4100u);
    }
    // The first half of datagram 1 is gone, so its tail only starts a new datagram that lacks its
    // beginning.
    EXPECT_EQ(r.add(fragment_of({1, 4000, big.substr(4000, 100), false}), T0 + 10), nullptr);

    // A datagram that alone outgrows the cap is dropped, not kept above it.
    ip_reassembly tiny(5 * SECOND, 2000);
    EXPECT_EQ(tiny.add(fragment_of({9, 0, big.substr(0, 4000), true}), T0), nullptr);
    EXPECT_EQ(tiny.pending(), 0u);
    EXPECT_EQ(tiny.counters().over_memory, 1u);
    EXPECT_EQ(tiny.counters().fragments_dropped, 1u);
    // Not even the bookkeeping of one fits.
    ip_reassembly none(5 * SECOND, 10);
    // The 8 bytes of payload alone would stay under the cap of 10.
    EXPECT_EQ(none.add(fragment_of({9, 0, big.substr(0, 8), true}), T0), nullptr);
    EXPECT_EQ(none.counters().over_memory, 1u);
    EXPECT_EQ(none.counters().fragments_dropped, 1u);
}

TEST(IpReassembly, ContradictingFragmentsDropTheDatagram) {
    const std::string d = test::pattern_payload(64);
    // In the last three cases the end is first fixed at 16 and bytes up to 32 follow; bytes up to
    // 64 are held and an end at 16 follows; and 65528 + 16 = 65544 exceeds 65535. The two
    // different ends are 64 and 48. A middle fragment of 12 bytes is refused because the next
    // offset could not be written in units of eight.
    const struct {
        const char* name;
        std::vector<piece> pieces;
        // Includes the offending fragment as well as those already held, so a case with one good
        // piece before the bad one gives 2.
        uint64_t fragments_dropped;
    } cases[] = {
        {"middle fragment not a multiple of 8", {{1, 0, d.substr(0, 12), true}}, 1},
        {"empty middle fragment", {{1, 0, d.substr(0, 16), true}, {1, 16, "", true}}, 2},
        {"two different ends", {{1, 32, d.substr(32), false}, {1, 40, d.substr(40, 8), false}}, 2},
        {"bytes beyond the end",
         {{1, 8, d.substr(8, 8), false}, {1, 16, d.substr(16, 16), true}},
         2},
        {"end before bytes already held",
         {{1, 32, d.substr(32), true}, {1, 0, d.substr(0, 16), false}},
         2},
        {"beyond the largest datagram", {{1, 65528, d.substr(0, 16), false}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ip_reassembly r;
        for (const piece& p : c.pieces) {
            EXPECT_EQ(r.add(fragment_of(p), T0), nullptr);
        }
        EXPECT_EQ(r.counters().invalid, 1u);
        EXPECT_EQ(r.counters().fragments_dropped, c.fragments_dropped);
        // The offending fragment is not kept as the start of a new datagram either.
        EXPECT_EQ(r.pending(), 0u);
        EXPECT_EQ(r.pending_bytes(), 0u);
    }
    // The last byte an IP header can place still fits.
    ip_reassembly r;
    // 65528 + 7 = 65535, the largest length an IP datagram can have. The result is still null, but
    // only because everything before the tail is absent.
    const std::string tail(7, 't');
    EXPECT_EQ(r.add(fragment_of({1, 65528, tail, false}), T0), nullptr);
    EXPECT_EQ(r.counters().invalid, 0u);
}

// The frames of real fragmented datagrams through the decoder, the reassembly and the UDP
// header check: one whole payload per datagram, for both IP versions.
TEST(IpReassembly, FramesFromTheDecoderGiveTheWholePayload) {
    const std::string payload = test::pattern_payload(30000);
    for (int version : {4, 6}) {
        SCOPED_TRACE("IPv" + std::to_string(version));
        test::layered_options o;
        o.ip_version = version;
        // With its 8 byte UDP header the datagram has 30008 bytes. Fragments of 10008, a multiple
        // of 8, cover it in three, the last one being shorter.
        std::vector<test::frame_t> frames = test::udp_fragment_frames(payload, 10008, o);
        ASSERT_EQ(frames.size(), 3u);
        // The final fragment now comes first and the one with the UDP header last, so the ports
        // cannot be known until the datagram is whole.
        std::swap(frames[0], frames[2]);
        ip_reassembly r;
        const reassembled_datagram* done = nullptr;
        for (const test::frame_t& f : frames) {
            ASSERT_EQ(done, nullptr);
            const decoded_frame d =
                decode(f.data(), static_cast<uint32_t>(f.size()), static_cast<uint32_t>(f.size()),
                       LINK_EN10MB, DataType::UDP);
            ASSERT_EQ(d.kind, frame_kind::fragment);
            done = r.add(d, T0);
        }
        ASSERT_NE(done, nullptr);
        // The reassembled bytes still begin with the UDP header. This second decoding step takes
        // the ports from it and leaves the 30000 bytes of payload, while the addresses come from
        // the fragments.
        const decoded_frame m = decode_udp_datagram(done->bytes, done->source, done->destination);
        ASSERT_EQ(m.kind, frame_kind::message);
        EXPECT_TRUE(text(m.payload) == payload);
        EXPECT_EQ(m.source.port, 40000);
        EXPECT_EQ(m.destination.port, 5000);
        EXPECT_EQ(m.source.family, version == 4 ? ip_family::v4 : ip_family::v6);
    }
}

}  // namespace
}  // namespace kor::details

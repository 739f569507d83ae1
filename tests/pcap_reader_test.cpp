/*
 * Feeds the capture reader small capture files built frame by frame and checks the messages it
 * hands out, the lines it prints, the way it says a file ended and the frames it counts as
 * skipped. The fixture writes every capture into a temporary directory, opens it by path and reads
 * until read_view returns false. One reader and one set of counters serve a whole test, so skip
 * counts add up over the files that test reads and an expected count is the sum so far. What end()
 * and damage() say is taken before close(). The two free functions that prepare a filter string
 * are tested without the fixture.
 */
#include "decode/pcap_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/errors.h"
#include "queue/data_buffer.h"
#include "stats/run_counters.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"
#include "support/thrown_text.h"

namespace {

using kor::MAX_BUFFER_SIZE;
using kor::details::DataType;
using kor::details::extract_protocol_type;
using kor::details::kor_ex;
using kor::details::open_result;
using kor::details::pcap_helper;
using kor::details::read_end;
using kor::details::skip_reason;
using kor::details::trim_;
using kor::test::frame_options;
using kor::test::frame_t;
using kor::test::layered_frame;
using kor::test::layered_options;
using kor::test::pattern_payload;
using kor::test::tcp_frame;
using kor::test::udp_frame;

using kor::test::thrown_text;

// The bytes of a frame from an offset to its end, as text. An offset at or past the end gives an
// empty string, since an iterator moved beyond end() would be undefined behaviour.
std::string tail(const frame_t& frame, size_t from) {
    return from >= frame.size() ? std::string()
                                : std::string(frame.begin() + static_cast<long>(from), frame.end());
}

// Trimming works in place and touches only the ends, so the blanks and tabs inside an expression
// stay as they were, and a string of nothing but blanks becomes empty.
TEST(Trim, RemovesBlanksAtBothEnds) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"udp", "udp"},
        {" \t\r\nudp port 80\n\r\t ", "udp port 80"},
        {"tcp \t and \t udp", "tcp \t and \t udp"},
        {"   ", ""},
        {"", ""},
        {"\v udp", "\v udp"},  // only blank, tab, CR and LF count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string s = c.in;
        // The result must be the argument itself and not a copy, so a caller may use either the
        // returned reference or its own string.
        EXPECT_EQ(&trim_(s), &s);
        EXPECT_EQ(s, c.out);
    }
}

// The first word that names a transport counts, not the first word of the filter: "ip proto tcp"
// gives TCP. Words are parted by the space character alone and compared whole in any letter case.
// So "(tcp)" and "tcp\tport" match nothing, and "(tcp) or udp" falls through to udp.
TEST(ExtractProtocolType, FirstWholeWordDecides) {
    const struct {
        std::string filter;
        DataType expected;
    } cases[] = {
        {"udp", DataType::UDP},
        {"tcp", DataType::TCP},
        {"udp or tcp", DataType::UDP},
        {"tcp or udp", DataType::TCP},
        {"ip proto tcp", DataType::TCP},
        {"TCP port 80", DataType::TCP},
        {"  Udp   port  80", DataType::UDP},
        {"port 80", DataType::UNKNOWN},
        {"(tcp)", DataType::UNKNOWN},
        {"(tcp) or udp", DataType::UDP},
        {"tcp\tport 80", DataType::UNKNOWN},
        {"tcpdump", DataType::UNKNOWN},
        {"unknown", DataType::UNKNOWN},
        {"", DataType::UNKNOWN},
        {"   ", DataType::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(extract_protocol_type(c.filter), c.expected);
    }
}

// The names are reached by the enum's value, so their order and the 3 rows of 32 bytes must stay
// in step with DataType. The offsets fit a count of bytes that starts at 1: behind a 14-byte
// Ethernet and a 20-byte IPv4 header, the TCP sequence number starts at index 14 + 20 + 4 = 38,
// and the constant is 39.
TEST(DataTypeNames, TableAndLayoutConstants) {
    EXPECT_EQ(sizeof(kor::details::DATATYPE_NAMES), 3u * 32u);
    EXPECT_STREQ(kor::details::DATATYPE_NAMES[0], "udp");
    EXPECT_STREQ(kor::details::DATATYPE_NAMES[1], "tcp");
    EXPECT_STREQ(kor::details::DATATYPE_NAMES[2], "unknown");
    EXPECT_STREQ(kor::details::datatype_name(DataType::TCP), "tcp");
    // The end marker equals the number of rows in the name table, so a new transport must go
    // before it and bring a name with it.
    EXPECT_EQ(static_cast<int>(DataType::DATA_TYPE_END), 3);
    EXPECT_EQ(kor::details::MAC_HEADER_LENGTH, 14u);
    EXPECT_EQ(kor::details::IP_HEADER_OFFSET, 15u);
    EXPECT_EQ(kor::details::UDP_HEADER_LENGTH, 8u);
    EXPECT_EQ(kor::details::SEQ_OFFSET, 39u);
    EXPECT_EQ(kor::details::ACK_OFFSET, 43u);
    EXPECT_EQ(kor::details::TCP_HEADER_OFFSET, 47u);
    EXPECT_EQ(kor::details::MAXIMUM_SNAPLEN, 262144u);
    EXPECT_EQ(kor::details::MAX_SNAPLEN, 262144u);
}

// Keeps one reader for the whole test, so each further open also shows that the one before left
// the reader fit for use, be it a normal end, a failed filter or a refused file.
class PcapHelper : public ::testing::Test {
protected:
    // One packet record to be written. The frame holds the bytes captured, and wire_len the length
    // the frame is said to have had on the wire.
    struct record {
        frame_t frame;
        // Left empty where the test has no claim to make. A value larger than the frame makes it
        // look cut by the capture, and 0 or 262145 makes a record the reader refuses.
        std::optional<uint32_t> wire_len;
    };

    // Each call takes a new file name from files_, so a test can keep several captures side by
    // side. The writer's lifetime ends with the call, before the caller can open the path.
    std::string write(const std::vector<record>& records, int linktype = DLT_EN10MB,
                      int snaplen = 262144) {
        const std::string path = dir_.file("capture" + std::to_string(files_++) + ".pcap");
        kor::test::capture_writer writer(path, linktype, snaplen);
        for (const record& r : records) {
            writer.add(r.frame, r.wire_len);
        }
        return path;
    }

    // For frames that need no wire length of their own. It draws on the same files_ counter as
    // write, so the two can't overwrite each other's files.
    std::string write_frames(const std::vector<frame_t>& frames, int linktype = DLT_EN10MB) {
        const std::string path = dir_.file("capture" + std::to_string(files_++) + ".pcap");
        kor::test::write_capture(path, frames, linktype);
        return path;
    }

    // The line expected on stdout for every successful open, spelled exactly as the reader prints
    // it. The snapshot length is fixed at 262144, so a test that writes a file with another one
    // has to spell out the line itself.
    std::string description(const std::string& path, const std::string& link = "EN10MB Ethernet") {
        return "reading from file: " + path + ", link-type " + link +
               ", snapshot lengthL: 262144\n";
    }

    // Every message read_view hands out until it returns false (bounded), with its capture
    // time in times_.
    std::vector<std::string> read_all() {
        std::vector<std::string> messages;
        times_.clear();
        // The bound turns a reader that never reports an end into a failed comparison instead of a
        // test that hangs.
        for (int i = 0; i < 1000; ++i) {
            const char* data = nullptr;
            // Starts at a value no test frame has, so the check for 0 below proves that read_view
            // wrote the length when it returned false.
            size_t length = 99999;
            if (!reader_.read_view(data, length)) {
                EXPECT_EQ(length, 0u);
                break;
            }
            // The bytes are copied out before the next read_view, so the list doesn't depend on
            // how long the reader keeps a view valid.
            messages.emplace_back(data, length);
            // Taken while this message is still the current one, which keeps times_[i] the time of
            // messages[i].
            times_.push_back(reader_.capture_ns());
        }
        return messages;
    }

    // Opens `path` with `filter` and reads everything, checking that nothing but the
    // description line is written.
    std::vector<std::string> extract(const std::string& path, const std::string& filter,
                                     const std::string& link = "EN10MB Ethernet") {
        // Capturing starts before open, because open itself writes the description line and any
        // complaint about the filter or the file.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const open_result opened = reader_.open(path, filter);
        std::vector<std::string> messages =
            opened == open_result::opened ? read_all() : std::vector<std::string>{};
        // Closing comes before the captured text is fetched, so a stray line written by close
        // would fail the comparison too.
        reader_.close();
        // Both captures end before the expectations below, since gtest reports failures on stdout
        // and would otherwise write them into the captured text.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened, open_result::opened);
        EXPECT_EQ(out, description(path, link));
        EXPECT_EQ(err, "");
        return messages;
    }

    // The count since the test began, not since the last open; the reason's enum value is the
    // index of its counter.
    uint64_t skipped(skip_reason reason) const {
        return counters_.skipped[static_cast<size_t>(reason)].get();
    }
    // The sum over every reason. Next to a check of a single reason, it shows that no other
    // counter moved.
    uint64_t skipped_total() const {
        uint64_t total = 0;
        for (const auto& c : counters_.skipped) {
            total += c.get();
        }
        return total;
    }

    // Members are destroyed in reverse order, so the reader declared below is gone before the
    // directory that holds its files.
    kor::test::temp_dir dir_;
    kor::run_counters counters_;
    // The reader is given the counters of counters_ when it is built, so it must stay declared
    // after them: the order of declaration is the order of construction.
    pcap_helper reader_{kor::test::stdio_diagnostics(), counters_.skipped};
    std::vector<int64_t> times_;
    int files_ = 0;
};

// The offset of the payload follows from the header lengths written in the frame, not from fixed
// sizes. For UDP that is 14 + 20 + 8 = 42, or 46 with a 24-byte IPv4 header; for TCP 14 + 20 + 20
// = 54, and 14 + 24 + 60 = 98 with both headers longer.
TEST_F(PcapHelper, PayloadOffsets) {
    const std::string payload = "market data payload";
    const struct {
        const char* name;
        frame_t frame;
        const char* filter;
        size_t offset;
    } cases[] = {
        {"udp, 20-byte IPv4 header", udp_frame(payload), "udp", 42},
        {"udp, 24-byte IPv4 header", udp_frame(payload, {.ip_header_words = 6}), "udp", 46},
        {"tcp, 20-byte IPv4, 20-byte TCP", tcp_frame(payload), "tcp", 54},
        {"tcp, 32-byte TCP header", tcp_frame(payload, {.tcp_header_words = 8}), "tcp", 66},
        {"tcp, 24-byte IPv4, 60-byte TCP",
         tcp_frame(payload, {.ip_header_words = 6, .tcp_header_words = 15}), "tcp", 98},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the built frame first, so that a failure in the next line is the reader's and not
        // a wrong offset in the table.
        ASSERT_EQ(tail(c.frame, c.offset), payload);
        EXPECT_EQ(extract(write({{c.frame, {}}}), c.filter), std::vector<std::string>{payload});
    }
    EXPECT_EQ(skipped_total(), 0u);
}

// An empty payload is still a message: read_view returns true with length 0, while at the end of
// the file it returns false with length 0. In the padded frame 60 - 42 = 18 bytes follow the UDP
// header, and none of them may be taken for payload.
TEST_F(PcapHelper, FramesWithoutPayloadGiveLengthZero) {
    const struct {
        const char* name;
        frame_t frame;
        const char* filter;
    } cases[] = {
        {"bare acknowledgement", tcp_frame("", {.tcp_flags = 0x10}), "tcp"},
        {"empty datagram", udp_frame(""), "udp"},
        {"empty datagram in a padded frame", udp_frame("", {.pad_to = 60}), "udp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(write({{c.frame, {}}}), c.filter), std::vector<std::string>{""});
    }
    EXPECT_EQ(skipped_total(), 0u);
}

// Each bad frame stands between two good ones, so a case shows both that the frame gives nothing
// and that reading goes on behind it, unlike a damaged record, which ends the file.
TEST_F(PcapHelper, TruncatedAndMalformedFramesGiveNoMessageButACount) {
    frame_t truncated_udp = udp_frame("lost");
    // The UDP header would end at 14 + 20 + 8 = 42, so 6 of its 8 bytes are left.
    truncated_udp.resize(40);  // ends inside the UDP header
    frame_t truncated_tcp = tcp_frame("lost", {.tcp_header_words = 15});
    // The 60-byte TCP header would end at 14 + 20 + 60 = 94. The fixed 20 bytes are there, so the
    // data offset can be read, but it points past what was captured.
    truncated_tcp.resize(80);  // ends inside the TCP options
    frame_t before_data_offset = tcp_frame("lost");
    // The data offset is byte 12 of the TCP header, at index 14 + 20 + 12 = 46, and 46 bytes end
    // at index 45.
    before_data_offset.resize(46);  // the data-offset byte itself is not captured
    frame_t ethernet_only = udp_frame("lost");
    // The EtherType still promises IPv4, but no byte of the IP header follows. A plain "udp"
    // filter would reject such a frame because the bytes it tests are absent, so its case uses
    // "len >= 0 or udp", which passes on length alone while the word udp still chooses the
    // transport.
    ethernet_only.resize(14);
    frame_t payload_cut = udp_frame("lost");
    payload_cut.resize(payload_cut.size() - 1);

    const struct {
        const char* name;
        frame_t frame;
        const char* filter;
        skip_reason reason;
    } cases[] = {
        {"snap-truncated udp header", truncated_udp, "udp", skip_reason::truncated},
        {"snap-truncated udp payload", payload_cut, "udp", skip_reason::truncated},
        {"snap-truncated tcp", truncated_tcp, "tcp", skip_reason::truncated},
        {"data offset not captured", before_data_offset, "tcp", skip_reason::truncated},
        {"ethernet header only", ethernet_only, "len >= 0 or udp", skip_reason::truncated},
        {"IPv4 header length nibble 4", udp_frame("lost", {.ip_header_words = 4}), "udp",
         skip_reason::bad_header},
        {"IPv4 header length nibble 0", udp_frame("lost", {.ip_header_words = 0}), "udp",
         skip_reason::bad_header},
        {"TCP data offset nibble 4", tcp_frame("lost", {.tcp_header_words = 4}), "tcp",
         skip_reason::bad_header},
    };
    // Grows by one per case over the shared counters, so a frame counted twice or under a second
    // reason is noticed in the case that did it.
    uint64_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases share a reason, so the check is on the growth and not on the value.
        const uint64_t before = skipped(c.reason);
        // Good frames of the same transport around it come out as they are.
        const bool tcp = std::string(c.filter) == "tcp";
        // The wire length is 30 bytes above the captured length in every case, the malformed
        // headers included. Those must still be counted as bad_header, so a short capture alone
        // doesn't make a frame truncated.
        const std::string path = write({{tcp ? tcp_frame("before") : udp_frame("before"), {}},
                                        {c.frame, static_cast<uint32_t>(c.frame.size() + 30)},
                                        {tcp ? tcp_frame("after") : udp_frame("after"), {}}});
        EXPECT_EQ(extract(path, c.filter), (std::vector<std::string>{"before", "after"}));
        EXPECT_EQ(skipped(c.reason), before + 1);
        EXPECT_EQ(skipped_total(), ++total);
    }
}

// Short Ethernet frames are filled up to 60 bytes, and only the lengths in the headers tell
// payload from filling. With "hi", UDP ends at 42 + 2 = 44 and leaves 16 bytes of padding; TCP
// ends at 54 + 2 = 56 and leaves 4.
TEST_F(PcapHelper, PaddingIsNeverSent) {
    const frame_t udp = udp_frame("hi", {.pad_to = 60});
    const frame_t tcp = tcp_frame("hi", {.pad_to = 60});
    // If the builder had not padded the frames, the expectations below would hold without proving
    // anything.
    ASSERT_EQ(udp.size(), 60u);
    ASSERT_EQ(tcp.size(), 60u);
    EXPECT_EQ(extract(write({{udp, {}}}), "udp"), std::vector<std::string>{"hi"});
    EXPECT_EQ(extract(write({{tcp, {}}}), "tcp"), std::vector<std::string>{"hi"});
    EXPECT_EQ(extract(write({{udp_frame("abcd", {.pad_to = 60}), {}}}), "udp"),
              std::vector<std::string>{"abcd"});
}

// The 46 bytes are 14 + 20 + 8 and the 4 of "abcd", so the cut falls exactly behind the payload. A
// record with more bytes captured than its frame length is shortened, not treated as damage.
TEST_F(PcapHelper, CapturedLengthIsCutToFrameLength) {
    // 60 bytes captured of a frame that was 46 bytes long on the wire.
    const frame_t frame = udp_frame("abcd", {.pad_to = 60});
    EXPECT_EQ(extract(write({{frame, 46u}}), "udp"), std::vector<std::string>{"abcd"});
}

// The size of a datagram never splits it, up to the 65507 bytes that remain of IPv4's 16-bit total
// length. The short message between long ones shows that no length or content is left over from
// the one before.
TEST_F(PcapHelper, WholeDatagramsAreOneMessage) {
    const std::string big = pattern_payload(20000);
    const std::string exact = pattern_payload(MAX_BUFFER_SIZE, 7);
    // The largest payload one IPv4 datagram can carry.
    const std::string largest = pattern_payload(65535 - 20 - 8, 9);
    const std::string path = write({{udp_frame(big), {}},
                                    {udp_frame("after"), {}},
                                    {udp_frame(exact), {}},
                                    {udp_frame(largest), {}}});
    const std::vector<std::string> messages = extract(path, "udp");
    ASSERT_EQ(messages.size(), 4u);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not tens of thousands of
    // bytes.
    EXPECT_TRUE(messages[0] == big) << messages[0].size();
    EXPECT_EQ(messages[1], "after");
    EXPECT_TRUE(messages[2] == exact);
    EXPECT_TRUE(messages[3] == largest) << messages[3].size();
}

// The payload is one byte longer than three full buffers, so a reader that handed it out in pieces
// of MAX_BUFFER_SIZE would give four messages instead of one.
TEST_F(PcapHelper, CoalescedTcpSegmentIsOneMessage) {
    const std::string big = pattern_payload(3 * MAX_BUFFER_SIZE + 1, 3);
    const std::vector<std::string> messages =
        extract(write({{tcp_frame(big, {.tcp_header_words = 8}), {}}}), "tcp");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0] == big) << messages[0].size();
}

// The filter word chooses the transport whose payloads are taken, but each frame's transport
// comes from the frame: "udp or tcp" passes both, and only the UDP payloads come out.
TEST_F(PcapHelper, TransportComesFromTheFrameAndTheWordChoosesIt) {
    const std::string path = write({{udp_frame("u1"), {}},
                                    {tcp_frame("t1"), {}},
                                    {udp_frame("u2"), {}},
                                    {tcp_frame("t2", {.tcp_header_words = 8}), {}},
                                    {tcp_frame("t3"), {}}});
    EXPECT_EQ(extract(path, "udp or tcp"), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(reader_.datatype(), DataType::UDP);
    // The three TCP frames passed the filter and were turned away by the decoder's transport
    // check. The count runs on: the second reading turns away the two UDP frames, 3 + 2 = 5, and
    // the third adds nothing because its filter drops TCP before decoding.
    EXPECT_EQ(skipped(skip_reason::other_transport), 3u);
    EXPECT_EQ(extract(path, "tcp or udp"), (std::vector<std::string>{"t1", "t2", "t3"}));
    EXPECT_EQ(reader_.datatype(), DataType::TCP);
    EXPECT_EQ(skipped(skip_reason::other_transport), 5u);
    // A filter that names tcp only to exclude it still takes UDP payloads as UDP.
    EXPECT_EQ(extract(path, "udp and not tcp"), (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(skipped(skip_reason::other_transport), 5u);
}

TEST_F(PcapHelper, FrameLengthLimits) {
    const frame_t frame = udp_frame("ok");
    // 262144 is the largest frame length accepted. The record holds far fewer bytes than that and
    // still gives its message, because the datagram itself was captured whole.
    EXPECT_EQ(extract(write({{frame, 262144u}}), "udp"), std::vector<std::string>{"ok"});

    // A captured length of 0 passes only a filter that accepts without looking at any byte.
    const struct {
        const char* name;
        record rec;
        const char* filter;
    } bad[] = {
        {"frame length 262145", {frame, 262145u}, "udp"},
        {"frame length 0", {frame, 0u}, "udp"},
        {"captured length 0", {frame_t{}, 60u}, "len >= 0 or udp"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        // The bad record comes second, so the damage text must say record 2, and a good one
        // follows that may not be reached.
        const std::string path = write({{udp_frame("first"), {}}, c.rec, {udp_frame("later"), {}}});
        testing::internal::CaptureStdout();
        ASSERT_EQ(reader_.open(path, c.filter), open_result::opened);
        testing::internal::GetCapturedStdout();
        const char* data = nullptr;
        size_t length = 0;
        ASSERT_TRUE(reader_.read_view(data, length));
        EXPECT_EQ(std::string(data, length), "first");
        // The damaged record ends the file: "later" is never handed out.
        EXPECT_FALSE(reader_.read_view(data, length));
        EXPECT_EQ(reader_.end(), read_end::damaged);
        EXPECT_EQ(reader_.damage(),
                  "cannot read record 2: safe_pcap_next ERROR: Invalid packet length.");
        // The end is final: a further call doesn't resume behind the damaged record.
        EXPECT_FALSE(reader_.read_view(data, length));
        reader_.close();
    }
}

// libpcap itself cuts a record captured beyond the file's snapshot length down to it, and
// fails the read (pcap_next returns null) for one beyond its own maximum; both reach the
// reader only as what libpcap hands out. A payload cut that way is never sent.
TEST_F(PcapHelper, LibpcapLimitsOnCapturedLength) {
    const std::string payload = pattern_payload(200);
    // The file's snapshot length is 100, while the first frame has 14 + 20 + 8 + 200 = 242 bytes.
    // libpcap hands out 100 of them, the UDP header still announces the full payload, and the
    // frame is counted as truncated. The second frame has 46 bytes and is unaffected.
    const std::string cut =
        write({{udp_frame(payload), {}}, {udp_frame("fits"), {}}}, DLT_EN10MB, 100);
    testing::internal::CaptureStdout();
    ASSERT_EQ(reader_.open(cut, "udp"), open_result::opened);
    EXPECT_EQ(read_all(), std::vector<std::string>{"fits"});
    EXPECT_EQ(skipped(skip_reason::truncated), 1u);
    reader_.close();

    // This record is beyond the 262144 bytes libpcap accepts for one packet, so the read itself
    // fails. That is damage and ends the file, where the merely shortened frame above cost only
    // its own message.
    const std::string huge =
        write({{udp_frame("first"), {}}, {udp_frame(pattern_payload(300000)), {}}});
    ASSERT_EQ(reader_.open(huge, "udp"), open_result::opened);
    EXPECT_EQ(read_all(), std::vector<std::string>{"first"});
    EXPECT_EQ(reader_.end(), read_end::damaged);
    // Only the beginning is compared; the rest of the sentence is libpcap's own wording and
    // numbers.
    EXPECT_EQ(reader_.damage().rfind("cannot read record 2: invalid packet capture length ", 0), 0u)
        << reader_.damage();
    reader_.close();
    testing::internal::GetCapturedStdout();
}

// A stop is taken between any two frames, however many the filter or the window passes over,
// and while a filter is compiled, however long libpcap's optimiser takes.
TEST_F(PcapHelper, StopFlagEndsTheReadingAndTheCompilation) {
    // A thousand frames the filter rejects come before the one it accepts, so a single read_view
    // would have to pass over them all if it looked at the flag only between messages.
    std::vector<frame_t> frames(1000, tcp_frame("rejected"));
    frames.push_back(udp_frame("wanted"));
    const std::string path = write_frames(frames);
    std::atomic<bool> running{true};
    reader_.set_stop_flag(&running);
    testing::internal::CaptureStdout();
    ASSERT_EQ(reader_.open(path, "udp"), open_result::opened);
    // Cleared only after open has succeeded, since open looks at the flag as well and would itself
    // return stopped.
    running.store(false);
    const char* data = nullptr;
    size_t length = 0;
    EXPECT_FALSE(reader_.read_view(data, length));
    EXPECT_EQ(reader_.end(), read_end::stopped);
    // No record was counted, so the flag is looked at before the first frame is read and not after
    // it.
    EXPECT_EQ(reader_.scan().records, 0u);
    reader_.close();

    // Minutes of optimisation (a thousand ports) left behind at once.
    std::string ports = "udp and (port 1";
    // Each port adds comparisons to the program that libpcap has to optimise, which makes the
    // compilation long enough for the stop to fall inside it.
    for (int port = 2; port <= 1500; ++port) {
        ports += " or port " + std::to_string(port);
    }
    ports += ")";
    // The flag is still false from the reading above, so open has to give up by itself. The limit
    // of 20 seconds leaves room for a slow machine and is still far below a full compilation.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(reader_.open(path, ports), open_result::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    testing::internal::GetCapturedStdout();

    // With the flag raised again, the same reader opens the same file and finds the frame behind
    // the rejected ones, so neither the stopped reading nor the stopped compilation left anything
    // behind.
    running.store(true);
    EXPECT_EQ(extract(path, "udp"), std::vector<std::string>{"wanted"});
}

// What the filter rejects never reaches the decoder and is not counted as skipped. The word that
// names the transport needn't come first, as "ip and tcp" shows.
TEST_F(PcapHelper, FilterSelectsFramesAndTransport) {
    const frame_t tcp = tcp_frame("tcp payload", {.dst_port = 80});
    const frame_t udp = udp_frame("udp payload", {.dst_port = 80});
    const std::string path = write({{tcp, {}}, {udp, {}}, {udp_frame("other port"), {}}});
    EXPECT_EQ(extract(path, "udp"), (std::vector<std::string>{"udp payload", "other port"}));
    EXPECT_EQ(reader_.datatype(), DataType::UDP);
    EXPECT_EQ(extract(path, "tcp"), std::vector<std::string>{"tcp payload"});
    EXPECT_EQ(reader_.datatype(), DataType::TCP);
    // Blanks around the expression are dropped before it is compiled.
    EXPECT_EQ(extract(path, " \t udp port 80\r\n"), std::vector<std::string>{"udp payload"});
    EXPECT_EQ(extract(path, "ip and tcp"), std::vector<std::string>{"tcp payload"});
    // The filter kept the other frames away: nothing was skipped.
    EXPECT_EQ(skipped_total(), 0u);
}

TEST_F(PcapHelper, CapitalsReachTheCompilerUnchanged) {
    const std::string path = write({{tcp_frame("x"), {}}});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The keyword is found in any letter case, but the expression is compiled as written,
    // and libpcap's own keywords are lower case only.
    EXPECT_EQ(reader_.open(path, "TCP port 5000"), open_result::filter_failed);
    // The transport is chosen from the text before libpcap compiles it, so datatype() is already
    // set although the open failed.
    EXPECT_EQ(reader_.datatype(), DataType::TCP);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("compile fileter failed! ", 0), 0u) << err;
}

// A filter that is empty or names no transport throws, whereas one that libpcap can't compile is
// reported by open's return value. The test for an empty filter sees the text as it was passed:
// three blanks are not empty and get the message about the protocol type.
TEST_F(PcapHelper, UnusableFilterExpressions) {
    const std::string path = write({{udp_frame("x"), {}}});
    const struct {
        std::string filter;
        std::string message;
    } cases[] = {
        {"", "filter condition error!"},
        {"   ", "Please specify the protocol type: tcp or udp!"},
        {"port 80", "Please specify the protocol type: tcp or udp!"},
        {"(udp)", "Please specify the protocol type: tcp or udp!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        testing::internal::CaptureStdout();
        EXPECT_EQ(thrown_text([&] { reader_.open(path, c.filter); }), c.message);
        // Nothing was opened, so no description line either.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const char* data = nullptr;
        size_t length = 0;
        // After the throw the reader counts as closed, and reading from it returns false.
        EXPECT_FALSE(reader_.read_view(data, length));
    }
}

// The file is opened and described before the filter is compiled, because libpcap compiles for the
// link type of an open capture. So the description line is on stdout even though the open fails.
TEST_F(PcapHelper, CompileFailureClosesTheReader) {
    const std::string path = write({{udp_frame("x"), {}}});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader_.open(path, "udp and nonsense(("), open_result::filter_failed);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, description(path));
    EXPECT_EQ(err.rfind("compile fileter failed! ", 0), 0u) << err;
    // Longer than the fixed words and the newline together, so some reason from libpcap must stand
    // between them.
    EXPECT_GT(err.size(), std::string("compile fileter failed! \n").size()) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line only: " << err;

    const char* data = nullptr;
    size_t length = 0;
    EXPECT_FALSE(reader_.read_view(data, length));
    // Opened again without a call to close(), which works only if the failed open cleaned up after
    // itself.
    EXPECT_EQ(extract(path, "udp"), std::vector<std::string>{"x"});
}

// Opening the same file twice prints the line twice; the reader doesn't remember which files it
// has described.
TEST_F(PcapHelper, DescriptionLineOnEveryOpen) {
    const std::string path = write({{udp_frame("x"), {}}});
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(reader_.open(path, "udp"), open_result::opened);
        reader_.close();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), description(path) + description(path));
}

// A link type the decoder does not know: the description line, then one line naming the
// file and the reason, and the reader is closed, ready for the next file.
TEST_F(PcapHelper, UnsupportedLinkTypesAreReportedNotRead) {
    // DLT_USER0 is kept for private use and has no name in libpcap; 802.11 has one.
    ASSERT_EQ(pcap_datalink_val_to_name(DLT_USER0), nullptr);
    // A link type libpcap can name appears with name and description in the first line but with
    // the name alone in the error; one without a name appears as its number in both.
    const struct {
        int linktype;
        std::string shown;     // in the description line
        std::string reported;  // in the error line
    } cases[] = {
        {DLT_USER0, std::to_string(DLT_USER0), std::to_string(DLT_USER0)},
        {DLT_IEEE802_11, "IEEE802_11 802.11", "IEEE802_11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // Written with a snapshot length of 65535, so the expected line below is spelled out
        // instead of coming from description().
        const std::string path = write({{udp_frame("x"), {}}}, c.linktype, 65535);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader_.open(path, "udp"), open_result::unsupported_link);
        const char* data = nullptr;
        size_t length = 0;
        EXPECT_FALSE(reader_.read_view(data, length));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "reading from file: " + path +
                                                              ", link-type " + c.shown +
                                                              ", snapshot lengthL: 65535\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Cannot replay " + path + ": link-type " + c.reported + " is not supported\n");
    }
    EXPECT_EQ(extract(write({{udp_frame("x"), {}}}), "udp"), std::vector<std::string>{"x"});
}

// Whatever libpcap says about the file is passed on, with the path behind it. Nothing goes to
// stdout, because there is no open capture to describe.
TEST_F(PcapHelper, FileLibpcapCannotOpenIsReportedNotThrown) {
    const std::string missing = dir_.file("missing.pcap");
    const std::string garbage = dir_.file("garbage.pcap");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anything reads the file.
    std::ofstream(garbage) << "this is not a capture file, just some text";
    for (const std::string& path : {missing, garbage}) {
        SCOPED_TRACE(path);
        char ebuf[PCAP_ERRBUF_SIZE];
        // Opens the same path directly to get libpcap's own text for it, so the expected line
        // doesn't hard-code wording that belongs to libpcap or the system.
        pcap_t* direct = pcap_open_offline(path.c_str(), ebuf);
        ASSERT_EQ(direct, nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader_.open(path, "udp"), open_result::unreadable);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "Open pcap file failed! Error message: " + std::string(ebuf) + " (" + path + ")\n");
    }
    EXPECT_EQ(extract(write({{udp_frame("x"), {}}}), "udp"), std::vector<std::string>{"x"});
}

// Found by fuzzing: read used to return false at the end of a capture with `length` left as
// the caller had set it.
TEST_F(PcapHelper, EndOfCaptureAndClosedReaderReportLengthZero) {
    const char* data = nullptr;
    size_t length = 7;
    EXPECT_FALSE(reader_.read_view(data, length));
    EXPECT_EQ(length, 0u) << "nothing open";

    // Covers a capture with a header and no records, where the very first read is the end, and one
    // where the end comes after a message.
    for (const std::vector<record>& records :
         {std::vector<record>{}, std::vector<record>{{udp_frame("x"), {}}}}) {
        SCOPED_TRACE(records.size());
        testing::internal::CaptureStdout();
        ASSERT_EQ(reader_.open(write(records), "udp"), open_result::opened);
        testing::internal::GetCapturedStdout();
        for (size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(reader_.read_view(data, length));
        }
        for (int again = 0; again < 2; ++again) {
            // Set again before each call, since the call before left 0 there and the check would
            // pass without read_view writing anything.
            length = 7;
            EXPECT_FALSE(reader_.read_view(data, length));
            EXPECT_EQ(length, 0u) << "end of the capture";
        }
        reader_.close();
    }
}

// One row of the table below: how the frames are wrapped, which IP versions that wrapping can
// carry, and the filters that reach the transport behind it.
struct link_layer_case {
    const char* name;
    int linktype;
    std::string description;  // the link part of the description line
    // The tag protocol identifiers from the outermost inwards, so the row with two has the 802.1ad
    // tag before the 802.1Q one. The filter must say "vlan" once for each.
    std::vector<uint16_t> tags;
    // The loopback header of DLT_LOOP keeps its address family in network byte order, so that row
    // sets this; DLT_NULL uses the order of the capturing machine.
    bool big_endian_family;
    // Just 4 for DLT_IPV4 and just 6 for DLT_IPV6, because those link types admit no other
    // version.
    std::vector<int> versions;
    // libpcap's filters look past VLAN tags only when told to.
    const char* udp_filter;
    const char* tcp_filter;
};

// Every wrapping is tried with each IP version it can carry, and the same file is read once for
// UDP and once for TCP.
TEST_F(PcapHelper, EveryLinkTypeAndIpVersion) {
    const std::vector<link_layer_case> cases = {
        {"ethernet", DLT_EN10MB, "EN10MB Ethernet", {}, false, {4, 6}, "udp", "tcp"},
        {"802.1Q",
         DLT_EN10MB,
         "EN10MB Ethernet",
         {0x8100},
         false,
         {4, 6},
         "vlan and udp",
         "vlan and tcp"},
        {"802.1ad and 802.1Q",
         DLT_EN10MB,
         "EN10MB Ethernet",
         {0x88a8, 0x8100},
         false,
         {4, 6},
         "vlan and vlan and udp",
         "vlan and vlan and tcp"},
        {"linux cooked",
         DLT_LINUX_SLL,
         "LINUX_SLL Linux cooked v1",
         {},
         false,
         {4, 6},
         "udp",
         "tcp"},
        {"linux cooked v2",
         DLT_LINUX_SLL2,
         "LINUX_SLL2 Linux cooked v2",
         {},
         false,
         {4, 6},
         "udp",
         "tcp"},
        {"raw", DLT_RAW, "RAW Raw IP", {}, false, {4, 6}, "udp", "tcp"},
        {"ipv4", DLT_IPV4, "IPV4 Raw IPv4", {}, false, {4}, "udp", "tcp"},
        {"ipv6", DLT_IPV6, "IPV6 Raw IPv6", {}, false, {6}, "udp", "tcp"},
        {"null", DLT_NULL, "NULL BSD loopback", {}, false, {4, 6}, "udp", "tcp"},
        {"loop", DLT_LOOP, "LOOP OpenBSD loopback", {}, true, {4, 6}, "udp", "tcp"},
    };
    for (const link_layer_case& c : cases) {
        for (int version : c.versions) {
            SCOPED_TRACE(std::string(c.name) + ", IPv" + std::to_string(version));
            std::vector<frame_t> frames;
            layered_options o;
            o.linktype = c.linktype;
            o.vlan_tpids = c.tags;
            o.big_endian_family = c.big_endian_family;
            o.ip_version = version;
            o.pad_to = 64;  // short packets get padding behind them
            frames.push_back(layered_frame("u1", o));
            // The same options serve both transports; only this flag is switched and then set
            // back, so the frames differ in nothing else.
            o.tcp = true;
            frames.push_back(layered_frame("t1", o));
            o.tcp = false;
            // Far longer than pad_to, so this frame gets no padding: the two UDP messages cover a
            // payload with filling behind it and one without.
            frames.push_back(layered_frame(pattern_payload(3000, 5), o));
            const std::string path = write_frames(frames, c.linktype);
            EXPECT_EQ(extract(path, c.udp_filter, c.description),
                      (std::vector<std::string>{"u1", pattern_payload(3000, 5)}));
            EXPECT_EQ(extract(path, c.tcp_filter, c.description), std::vector<std::string>{"t1"});
        }
    }
    // The filters alone kept the other transport away. A frame the decoder had failed to follow
    // through its link header would have been counted here.
    EXPECT_EQ(skipped_total(), 0u);
}

TEST_F(PcapHelper, CaptureTimesInNanoseconds) {
    // The braces make the product 64-bit; 1.7e18 fits int64_t but would overflow int.
    const int64_t base = int64_t{1700000000} * 1000000000;
    // Picked around the second: just after it begins, its last nanosecond, and a time in the next
    // one. A microsecond file loses the last three digits, so base + 1 comes back as base and base
    // + 999999999 as base + 999999000.
    const int64_t times[] = {base + 1, base + 999999999, base + 1000000000 + 123456789};
    for (bool nanosecond : {true, false}) {
        SCOPED_TRACE(nanosecond ? "nanosecond file" : "microsecond file");
        const std::string path = dir_.file("times" + std::to_string(files_++) + ".pcap");
        {
            // The inner block ends the writer's life before the file is read.
            kor::test::capture_writer writer(path, DLT_EN10MB, 262144, nanosecond);
            for (int64_t t : times) {
                writer.add_at(udp_frame("x"), t);
            }
        }
        // An ASSERT, because the loop below indexes times_ and must not run past a shorter list.
        ASSERT_EQ(extract(path, "udp").size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            // Integer division drops the part below a microsecond without rounding.
            const int64_t expected = nanosecond ? times[i] : times[i] / 1000 * 1000;
            EXPECT_EQ(times_[i], expected) << i;
        }
    }
}

// Found by fuzzing: a pcapng timestamp far in the future overflowed the nanosecond count.
TEST_F(PcapHelper, CaptureTimesBeyondTheNanosecondRangeSaturate) {
    std::string bytes;
    // Appends the lowest byte first on any host, so the block is little-endian throughout and
    // agrees with the byte-order word in its section header.
    const auto put32 = [&bytes](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<char>(v >> (8 * i)));
        }
    };
    // Section header, one Ethernet interface (microsecond timestamps), one enhanced packet
    // 2^64 - 1 microseconds after the epoch.
    for (uint32_t v : {0x0A0D0D0Au, 28u, 0x1A2B3C4Du, 1u, 0xFFFFFFFFu, 0xFFFFFFFFu, 28u}) {
        put32(v);
    }
    // An interface block without options: five words, so its length of 20 stands both second and
    // last. With no resolution option, pcapng timestamps count microseconds.
    for (uint32_t v : {1u, 20u, 1u, 262144u, 20u}) {
        put32(v);
    }
    const frame_t frame = udp_frame("late");
    // Packet data is filled up to a multiple of four. This frame has 46 bytes, so (46 + 3) / 4 * 4
    // = 48.
    const auto padded = static_cast<uint32_t>((frame.size() + 3) / 4 * 4);
    // The 32 bytes beside the data are these seven words and the length repeated at the end: 28 +
    // 4. The block is 32 + 48 = 80 bytes long, while both packet lengths state the 46 bytes
    // without filling.
    for (uint32_t v : {6u, 32 + padded, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu,
                       static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())}) {
        put32(v);
    }
    bytes.append(frame.begin(), frame.end());
    bytes.append(padded - frame.size(), '\0');
    put32(32 + padded);
    const std::string path = dir_.file("late.pcapng");
    std::ofstream(path, std::ios::binary) << bytes;

    testing::internal::CaptureStdout();
    ASSERT_EQ(reader_.open(path, "udp"), open_result::opened);
    EXPECT_EQ(read_all(), std::vector<std::string>{"late"});
    testing::internal::GetCapturedStdout();
    // A thousand times 2^64 - 1 is far outside int64_t, so the time stops at the largest value.
    // The message itself is still handed out, as no window was set to exclude it.
    EXPECT_EQ(times_, std::vector<int64_t>{std::numeric_limits<int64_t>::max()});
}

TEST_F(PcapHelper, FragmentedDatagramsComeOutWhole) {
    const std::string big = pattern_payload(30000, 4);
    for (int version : {4, 6}) {
        SCOPED_TRACE("IPv" + std::to_string(version));
        layered_options o;
        o.ip_version = version;
        // The 30000 bytes and the 8 of the UDP header make pieces of 10008, 10008 and 9992. The
        // piece size is a multiple of 8 because IP counts fragment offsets in units of 8 bytes.
        std::vector<frame_t> fragments = kor::test::udp_fragment_frames(big, 10008, o, 77);
        ASSERT_EQ(fragments.size(), 3u);
        // Out of order, with another datagram between them.
        const std::string path = dir_.file("fragments" + std::to_string(files_++) + ".pcap");
        const int64_t t = int64_t{1700000000} * 1000000000;
        {
            kor::test::capture_writer writer(path, DLT_EN10MB, 262144, true);
            // The last fragment comes first and the middle one last, so the datagram is complete
            // only at t + 40. It therefore comes out after "between", which was written second,
            // and before "after".
            writer.add_at(fragments[2], t + 10);
            writer.add_at(layered_frame("between", o), t + 20);
            writer.add_at(fragments[0], t + 30);
            writer.add_at(fragments[1], t + 40);
            writer.add_at(layered_frame("after", o), t + 50);
        }
        const std::vector<std::string> messages = extract(path, "udp");
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0], "between");
        EXPECT_TRUE(messages[1] == big) << messages[1].size();
        EXPECT_EQ(messages[2], "after");
        EXPECT_EQ(times_[1], t + 40) << "the time of the fragment that completed it";
    }
    // One for each IP version: this count also runs on over several files.
    EXPECT_EQ(reader_.reassembly().completed, 2u);
    EXPECT_EQ(skipped_total(), 0u);

    // A datagram whose last fragment is missing: nothing, and at the end of the file its
    // fragments are counted; TCP in fragments is counted as it comes.
    std::vector<frame_t> incomplete = kor::test::udp_fragment_frames(big, 10008);
    // Two fragments remain, and neither can give a message.
    incomplete.pop_back();
    kor::test::ip_options tcp_fragment;
    tcp_fragment.protocol = kor::test::IP_PROTO_TCP;
    // Marks the packet as a first fragment. Its 40 bytes are two TCP headers, so even a complete
    // TCP header at the front doesn't make it usable.
    tcp_fragment.more_fragments = true;
    const frame_t tcp_header = kor::test::tcp_header();
    incomplete.push_back(
        kor::test::join({kor::test::link_header(DLT_EN10MB, kor::test::ETHERTYPE_IPV4),
                         kor::test::ip_header(tcp_fragment, 40), tcp_header, tcp_header}));
    EXPECT_EQ(extract(write_frames(incomplete), "udp or tcp"), std::vector<std::string>{});
    // The two UDP fragments, counted when the file ended with their datagram incomplete. The TCP
    // fragment counts under other_transport, so the transport is judged before the fragmentation.
    EXPECT_EQ(skipped(skip_reason::fragment), 2u);
    EXPECT_EQ(skipped(skip_reason::other_transport), 1u);
    EXPECT_EQ(extract(write_frames(incomplete), "tcp or udp"), std::vector<std::string>{});
    // With TCP chosen the roles change: the TCP fragment adds one, 2 + 1 = 3, and the two UDP
    // fragments go to the other counter, 1 + 2 = 3.
    EXPECT_EQ(skipped(skip_reason::fragment), 3u);
    EXPECT_EQ(skipped(skip_reason::other_transport), 3u);
}

// The decoded frame of each message, as the routing by captured destination and the TCP
// reassembly ask for it: of the frame itself, or of the datagram its fragments made.
TEST_F(PcapHelper, FrameOfEachMessage) {
    layered_options v6;
    v6.ip_version = 6;
    v6.tcp = true;
    std::vector<frame_t> frames = {udp_frame("four", {.src_port = 1111, .dst_port = 2222}),
                                   layered_frame("six", v6)};
    // 3008 bytes with the UDP header, in pieces of 1480, 1480 and 48.
    const std::vector<frame_t> fragments =
        kor::test::udp_fragment_frames(pattern_payload(3000), 1480);
    frames.insert(frames.end(), fragments.begin(), fragments.end());
    const std::string path = write_frames(frames);
    testing::internal::CaptureStdout();
    ASSERT_EQ(reader_.open(path, "udp or tcp"), open_result::opened);
    testing::internal::GetCapturedStdout();
    const char* data = nullptr;
    size_t length = 0;

    ASSERT_TRUE(reader_.read_view(data, length));
    // A reference into the reader that describes the message just read, so it is checked before
    // the next read_view and not used after it.
    const kor::details::decoded_frame& four = reader_.frame();
    EXPECT_EQ(four.destination.family, kor::details::ip_family::v4);
    EXPECT_EQ(four.destination.address[3], 2);
    EXPECT_EQ(four.source.port, 1111);
    EXPECT_EQ(four.destination.port, 2222);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(four.payload.data()), four.payload.size()),
              "four");
    // The frame's payload and the view handed out are the same bytes in the same place, not two
    // copies.
    EXPECT_EQ(four.payload.data(), reinterpret_cast<const uint8_t*>(data));

    // The TCP frame is skipped (UDP was chosen); the fragments make one datagram.
    ASSERT_TRUE(reader_.read_view(data, length));
    EXPECT_EQ(length, 3000u);
    const kor::details::decoded_frame& datagram = reader_.frame();
    // The ports come from the UDP header, which only the first of the three fragments carries, so
    // the frame describes the rebuilt datagram and not the fragment that completed it.
    EXPECT_EQ(datagram.source.port, 40000);
    EXPECT_EQ(datagram.destination.port, 5000);
    EXPECT_EQ(datagram.payload.size(), 3000u);
    reader_.close();
    EXPECT_EQ(reader_.frame().kind, kor::details::frame_kind::skipped) << "nothing after close";

    testing::internal::CaptureStdout();
    // The second open chooses TCP, so the first message is now the IPv6 segment that the first
    // reading passed over.
    ASSERT_EQ(reader_.open(path, "tcp"), open_result::opened);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reader_.read_view(data, length));
    const kor::details::decoded_frame& six = reader_.frame();
    EXPECT_EQ(six.source.family, kor::details::ip_family::v6);
    EXPECT_EQ(six.transport, DataType::TCP);
    EXPECT_EQ(six.tcp_sequence, 1u);
    // PSH and ACK, 0x08 + 0x10, as the frame builder sets them by default.
    EXPECT_EQ(six.tcp_flags, 0x18);
    EXPECT_EQ(length, 3u);
}

// Each unusable frame is made from a good one by changing a single field or its length, so the
// reason counted can come from that change alone.
TEST_F(PcapHelper, EverySkippedFrameIsCountedByReason) {
    frame_t arp = udp_frame("x");
    // The low byte of the EtherType: 0x0800 for IPv4 becomes 0x0806 for ARP.
    arp[13] = 0x06;
    frame_t icmp = udp_frame("x");
    // Byte 9 of the IPv4 header behind the 14-byte Ethernet header is the protocol field.
    icmp[14 + 9] = kor::test::IP_PROTO_ICMP;
    frame_t bad_length = udp_frame("x");
    // The low byte of the UDP length. A value of 7 is less than the 8 bytes of the UDP header
    // itself, so no payload length can follow from it.
    bad_length[14 + 20 + 5] = 7;
    frame_t cut = udp_frame("0123456789");
    cut.resize(cut.size() - 3);
    const std::string path = write({{arp, {}},
                                    {udp_frame("one"), {}},
                                    {icmp, {}},
                                    {icmp, {}},
                                    {bad_length, {}},
                                    {cut, static_cast<uint32_t>(cut.size() + 3)},
                                    {tcp_frame("t"), {}},
                                    {udp_frame("two"), {}}});
    // A filter that passes every frame, so the decoder sees them all.
    EXPECT_EQ(extract(path, "udp or len > 0"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(skipped(skip_reason::not_ip), 1u);
    // The two ICMP frames and the TCP frame.
    EXPECT_EQ(skipped(skip_reason::other_transport), 3u);
    EXPECT_EQ(skipped(skip_reason::bad_header), 1u);
    EXPECT_EQ(skipped(skip_reason::truncated), 1u);
    // Eight frames less the two messages: every frame either came out or was counted once.
    EXPECT_EQ(skipped_total(), 6u);

    // Without counters the reader reads the same.
    pcap_helper uncounted(kor::test::stdio_diagnostics());
    testing::internal::CaptureStdout();
    ASSERT_EQ(uncounted.open(path, "udp or len > 0"), open_result::opened);
    testing::internal::GetCapturedStdout();
    const char* data = nullptr;
    size_t length = 0;
    int messages = 0;
    // The bound keeps the loop finite should the reader never report an end.
    while (messages < 10 && uncounted.read_view(data, length)) {
        ++messages;
    }
    EXPECT_EQ(messages, 2);
}

}  // namespace

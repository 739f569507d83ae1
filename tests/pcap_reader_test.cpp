#include "replay/pcap_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "queue/data_buffer.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"
#include "support/thrown_text.h"

namespace {

using kor::MAX_BUFFER_SIZE;
using kor::details::DataType;
using kor::details::extract_protocol_type;
using kor::details::kor_ex;
using kor::details::pcap_helper;
using kor::details::trim_;
using kor::test::frame_options;
using kor::test::frame_t;
using kor::test::pattern_payload;
using kor::test::tcp_frame;
using kor::test::udp_frame;

using kor::test::thrown_text;

std::string tail(const frame_t& frame, size_t from) {
    return from >= frame.size() ? std::string()
                                : std::string(frame.begin() + static_cast<long>(from), frame.end());
}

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
        EXPECT_EQ(&trim_(s), &s);
        EXPECT_EQ(s, c.out);
    }
}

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

TEST(DataTypeNames, TableAndLayoutConstants) {
    EXPECT_EQ(sizeof(kor::details::DATATYPE_NAMES), 3u * 32u);
    EXPECT_STREQ(kor::details::DATATYPE_NAMES[0], "udp");
    EXPECT_STREQ(kor::details::DATATYPE_NAMES[1], "tcp");
    EXPECT_STREQ(kor::details::DATATYPE_NAMES[2], "unknown");
    EXPECT_STREQ(kor::details::datatype_name(DataType::TCP), "tcp");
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

class PcapHelper : public ::testing::Test {
protected:
    struct record {
        frame_t frame;
        std::optional<uint32_t> wire_len;
    };

    std::string write(const std::vector<record>& records, int linktype = DLT_EN10MB,
                      int snaplen = 262144) {
        const std::string path = dir_.file("capture" + std::to_string(files_++) + ".pcap");
        kor::test::capture_writer writer(path, linktype, snaplen);
        for (const record& r : records) {
            writer.add(r.frame, r.wire_len);
        }
        return path;
    }

    std::string description(const std::string& path) {
        return "reading from file: " + path +
               ", link-type EN10MB Ethernet, snapshot lengthL: 262144\n";
    }

    // Every piece `read` hands out until it returns false (bounded), through a buffer with
    // guard bytes behind its MAX_BUFFER_SIZE that must stay untouched.
    std::vector<std::string> read_all() {
        std::vector<std::string> pieces;
        std::vector<char> buffer(MAX_BUFFER_SIZE + 64, '\x5a');
        for (int i = 0; i < 1000; ++i) {
            size_t length = 99999;
            if (!reader_.read(buffer.data(), length)) {
                break;
            }
            EXPECT_LE(length, MAX_BUFFER_SIZE);
            pieces.emplace_back(buffer.data(), std::min(length, MAX_BUFFER_SIZE));
        }
        for (size_t i = MAX_BUFFER_SIZE; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], '\x5a') << "written past the buffer at " << i;
        }
        return pieces;
    }

    // Opens `path` with `filter` and reads everything, checking that nothing but the
    // description line is written.
    std::vector<std::string> extract(const std::string& path, const std::string& filter) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool opened = reader_.open(path, filter);
        std::vector<std::string> pieces = opened ? read_all() : std::vector<std::string>{};
        reader_.close();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(opened);
        EXPECT_EQ(out, description(path));
        EXPECT_EQ(err, "");
        return pieces;
    }

    kor::test::temp_dir dir_;
    pcap_helper reader_;
    int files_ = 0;
};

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
        ASSERT_EQ(tail(c.frame, c.offset), payload);
        EXPECT_EQ(extract(write({{c.frame, {}}}), c.filter), std::vector<std::string>{payload});
    }
}

TEST_F(PcapHelper, FramesWithoutPayloadGiveLengthZero) {
    frame_t truncated_udp = udp_frame("lost");
    truncated_udp.resize(40);  // ends inside the UDP header
    frame_t truncated_tcp = tcp_frame("lost", {.tcp_header_words = 15});
    truncated_tcp.resize(80);  // ends inside the TCP options
    frame_t before_data_offset = tcp_frame("lost");
    before_data_offset.resize(46);  // the data-offset byte itself is not captured
    frame_t ethernet_only = udp_frame("lost");
    ethernet_only.resize(14);

    const struct {
        const char* name;
        frame_t frame;
        const char* filter;
    } cases[] = {
        {"bare acknowledgement", tcp_frame("", {.tcp_flags = 0x10}), "tcp"},
        {"empty datagram", udp_frame(""), "udp"},
        {"snap-truncated udp", truncated_udp, "udp"},
        {"snap-truncated tcp", truncated_tcp, "tcp"},
        {"data offset not captured", before_data_offset, "tcp"},
        {"ethernet header only", ethernet_only, "len >= 0 or udp"},
        {"IPv4 header length nibble 4", udp_frame("lost", {.ip_header_words = 4}), "udp"},
        {"IPv4 header length nibble 0", udp_frame("lost", {.ip_header_words = 0}), "udp"},
        {"TCP data offset nibble 4", tcp_frame("lost", {.tcp_header_words = 4}), "tcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write({{c.frame, static_cast<uint32_t>(c.frame.size() + 30)}});
        EXPECT_EQ(extract(path, c.filter), std::vector<std::string>{""});
    }
}

TEST_F(PcapHelper, PaddingBelongsToThePayload) {
    const frame_t frame = udp_frame("abcd", {.pad_to = 60});
    ASSERT_EQ(frame.size(), 60u);
    EXPECT_EQ(extract(write({{frame, {}}}), "udp"),
              std::vector<std::string>{"abcd" + std::string(14, '\0')});
}

TEST_F(PcapHelper, CapturedLengthIsCutToFrameLength) {
    // 60 bytes captured of a frame that was 46 bytes long on the wire.
    const frame_t frame = udp_frame("abcd", {.pad_to = 60});
    EXPECT_EQ(extract(write({{frame, 46u}}), "udp"), std::vector<std::string>{"abcd"});
}

TEST_F(PcapHelper, LongPayloadIsSplitInOrder) {
    const std::string big = pattern_payload(20000);
    const std::string exact = pattern_payload(MAX_BUFFER_SIZE, 7);
    const std::string path =
        write({{udp_frame(big), {}}, {udp_frame("after"), {}}, {udp_frame(exact), {}}});
    const std::vector<std::string> pieces = extract(path, "udp");
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].size(), 10240u);
    EXPECT_EQ(pieces[1].size(), 9760u);
    EXPECT_EQ(pieces[0] + pieces[1], big);
    EXPECT_EQ(pieces[2], "after");
    EXPECT_EQ(pieces[3], exact);
}

TEST_F(PcapHelper, CoalescedTcpSegmentIsSplitToo) {
    const std::string big = pattern_payload(3 * MAX_BUFFER_SIZE + 1, 3);
    const std::vector<std::string> pieces =
        extract(write({{tcp_frame(big, {.tcp_header_words = 8}), {}}}), "tcp");
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[3].size(), 1u);
    EXPECT_EQ(pieces[0] + pieces[1] + pieces[2] + pieces[3], big);
}

TEST_F(PcapHelper, ReadViewHandsOutTheSamePieces) {
    const std::string big = pattern_payload(20000);
    const std::string path =
        write({{udp_frame(big), {}}, {tcp_frame("x"), {}}, {udp_frame("y"), {}}});
    testing::internal::CaptureStdout();
    ASSERT_TRUE(reader_.open(path, "udp"));
    testing::internal::GetCapturedStdout();
    std::vector<std::string> pieces;
    const char* data = nullptr;
    size_t length = 0;
    for (int i = 0; i < 10 && reader_.read_view(data, length); ++i) {
        pieces.emplace_back(data, length);
    }
    EXPECT_EQ(pieces, (std::vector<std::string>{big.substr(0, 10240), big.substr(10240), "y"}));
    EXPECT_FALSE(reader_.read_view(data, length));
    EXPECT_EQ(length, 0u);
}

TEST_F(PcapHelper, FrameLengthLimits) {
    const frame_t frame = udp_frame("ok");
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
        const std::string path = write({{udp_frame("first"), {}}, c.rec, {udp_frame("later"), {}}});
        testing::internal::CaptureStdout();
        ASSERT_TRUE(reader_.open(path, c.filter));
        testing::internal::GetCapturedStdout();
        std::vector<char> buffer(MAX_BUFFER_SIZE);
        size_t length = 0;
        ASSERT_TRUE(reader_.read(buffer.data(), length));
        EXPECT_EQ(std::string(buffer.data(), length), "first");
        EXPECT_EQ(thrown_text([&] { reader_.read(buffer.data(), length); }),
                  "safe_pcap_next ERROR: Invalid packet length.");
        reader_.close();
    }
}

// libpcap itself cuts a record captured beyond the file's snapshot length down to it, and
// fails the read (pcap_next returns null) for one beyond its own maximum; both reach the
// reader only as what libpcap hands out.
TEST_F(PcapHelper, LibpcapLimitsOnCapturedLength) {
    const std::string payload = pattern_payload(200);
    const std::string cut = write({{udp_frame(payload), {}}}, DLT_EN10MB, 100);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(reader_.open(cut, "udp"));
    EXPECT_EQ(read_all(), std::vector<std::string>{payload.substr(0, 100 - 42)});
    reader_.close();

    const std::string huge =
        write({{udp_frame("first"), {}}, {udp_frame(pattern_payload(300000)), {}}});
    ASSERT_TRUE(reader_.open(huge, "udp"));
    EXPECT_EQ(read_all(), std::vector<std::string>{"first"});
    reader_.close();
    testing::internal::GetCapturedStdout();
}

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
}

TEST_F(PcapHelper, CapitalsReachTheCompilerUnchanged) {
    const std::string path = write({{tcp_frame("x"), {}}});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The keyword is found in any letter case, but the expression is compiled as written,
    // and libpcap's own keywords are lower case only.
    EXPECT_FALSE(reader_.open(path, "TCP port 5000"));
    EXPECT_EQ(reader_.datatype(), DataType::TCP);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("compile fileter failed! ", 0), 0u) << err;
}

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
        std::vector<char> buffer(MAX_BUFFER_SIZE);
        size_t length = 0;
        EXPECT_FALSE(reader_.read(buffer.data(), length));
    }
}

TEST_F(PcapHelper, CompileFailureClosesTheReader) {
    const std::string path = write({{udp_frame("x"), {}}});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader_.open(path, "udp and nonsense(("));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, description(path));
    EXPECT_EQ(err.rfind("compile fileter failed! ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::string("compile fileter failed! \n").size()) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line only: " << err;

    std::vector<char> buffer(MAX_BUFFER_SIZE);
    size_t length = 0;
    EXPECT_FALSE(reader_.read(buffer.data(), length));
    EXPECT_EQ(extract(path, "udp"), std::vector<std::string>{"x"});
}

TEST_F(PcapHelper, DescriptionLineOnEveryOpen) {
    const std::string path = write({{udp_frame("x"), {}}});
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(reader_.open(path, "udp"));
        reader_.close();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), description(path) + description(path));
}

TEST_F(PcapHelper, DescriptionOfUnnamedLinkType) {
    // DLT_USER0 is kept for private use and has no name in libpcap.
    ASSERT_EQ(pcap_datalink_val_to_name(DLT_USER0), nullptr);
    const std::string path = write({{udp_frame("x"), {}}}, DLT_USER0, 65535);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Whether "udp" compiles for this link type is libpcap's business; the line comes first.
    reader_.open(path, "udp");
    reader_.close();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "reading from file: " + path + ", link-type " + std::to_string(DLT_USER0) +
                  ", snapshot lengthL: 65535\n");
}

TEST_F(PcapHelper, FileLibpcapCannotOpen) {
    const std::string missing = dir_.file("missing.pcap");
    const std::string garbage = dir_.file("garbage.pcap");
    std::ofstream(garbage) << "this is not a capture file, just some text";
    const std::string prefix = "Open pcap file failed! Error message: ";
    for (const std::string& path : {missing, garbage}) {
        SCOPED_TRACE(path);
        char ebuf[PCAP_ERRBUF_SIZE];
        pcap_t* direct = pcap_open_offline(path.c_str(), ebuf);
        ASSERT_EQ(direct, nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(thrown_text([&] { reader_.open(path, "udp"); }), prefix + ebuf);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_EQ(extract(write({{udp_frame("x"), {}}}), "udp"), std::vector<std::string>{"x"});
}

// Found by fuzzing: read used to return false at the end of a capture with `length` left as
// the caller had set it.
TEST_F(PcapHelper, EndOfCaptureAndClosedReaderReportLengthZero) {
    std::vector<char> buffer(MAX_BUFFER_SIZE);
    size_t length = 7;
    EXPECT_FALSE(reader_.read(buffer.data(), length));
    EXPECT_EQ(length, 0u) << "nothing open";

    for (const std::vector<record>& records :
         {std::vector<record>{}, std::vector<record>{{udp_frame("x"), {}}}}) {
        SCOPED_TRACE(records.size());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(reader_.open(write(records), "udp"));
        testing::internal::GetCapturedStdout();
        for (size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(reader_.read(buffer.data(), length));
        }
        for (int again = 0; again < 2; ++again) {
            length = 7;
            EXPECT_FALSE(reader_.read(buffer.data(), length));
            EXPECT_EQ(length, 0u) << "end of the capture";
        }
        reader_.close();
    }
}

}  // namespace

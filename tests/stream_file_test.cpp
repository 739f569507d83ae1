// The FILE over a byte_stream as libpcap reads it: every record of a capture kept compressed
// (every format, from a file and from a pipe) is the record of the original, and a capture cut
// short inside its compressed data ends with libpcap's read error while the stream keeps the
// reason.
#include "input/stream_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input/input_stream.h"
#include "support/capture_writer.h"
#include "support/compressed_data.h"
#include "support/temp_dir.h"

namespace {

using kor::details::byte_stream;
using kor::details::compression;
using kor::details::compression_name;
using kor::details::fd_ownership;
using kor::details::open_input_stream;
using kor::details::open_peeked_stream_file;
using kor::details::open_stream_file;

struct record {
    int64_t sec = 0;
    int64_t nsec = 0;
    uint32_t len = 0;
    std::string bytes;
    bool operator==(const record&) const = default;
};

struct pcap_closer {
    void operator()(pcap_t* p) const { pcap_close(p); }
};
using pcap_ptr = std::unique_ptr<pcap_t, pcap_closer>;

// Every record up to the end or the first error; `error` gets libpcap's text of the error.
std::vector<record> read_records(pcap_t* p, std::string& error) {
    std::vector<record> records;
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int rc = pcap_next_ex(p, &header, &data);
        if (rc != 1) {
            error = rc == PCAP_ERROR_BREAK ? "" : pcap_geterr(p);
            return records;
        }
        records.push_back({header->ts.tv_sec, header->ts.tv_usec, header->len,
                           std::string(reinterpret_cast<const char*>(data), header->caplen)});
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StreamFile : public ::testing::TestWithParam<compression> {
protected:
    void SetUp() override {
        kor::test::capture_writer writer(dir_.file("capture.pcap"), DLT_EN10MB, 262144, true);
        for (size_t i = 0; i < 3000; ++i) {
            writer.add(kor::test::udp_frame(
                kor::test::pattern_payload(20 + (i * 37) % 1400, static_cast<uint8_t>(i))));
        }
        writer.close();
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_ptr original(pcap_open_offline_with_tstamp_precision(
            dir_.file("capture.pcap").c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf));
        ASSERT_TRUE(original) << errbuf;
        std::string error;
        expected_ = read_records(original.get(), error);
        ASSERT_EQ(error, "");
        ASSERT_EQ(expected_.size(), 3000u);
        const std::string capture = read_file(dir_.file("capture.pcap"));
        packed_ =
            GetParam() == compression::none ? capture : kor::test::compress(GetParam(), capture);
    }

    // libpcap over a FILE over `stream`, made after the stream's first bytes were read, as the
    // capture reader makes it to tell pcapng from pcap; the records it reads and its error
    // text. The FILE must hand those bytes out again.
    std::vector<record> read_through(byte_stream& stream, std::string& error) {
        const kor::details::peeked_file peeked = open_peeked_stream_file(stream, 4);
        FILE* file = peeked.file;
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(peeked.first, std::string("\x4d\x3c\xb2\xa1", 4));  // nanosecond pcap
        char errbuf[PCAP_ERRBUF_SIZE];
        // From here libpcap owns the FILE: pcap_close closes it.
        pcap_ptr p(
            pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errbuf));
        if (!p) {
            fclose(file);
            error = errbuf;
            return {};
        }
        return read_records(p.get(), error);
    }

    kor::test::temp_dir dir_;
    std::vector<record> expected_;
    std::string packed_;
};

std::string format_name(const ::testing::TestParamInfo<compression>& param) {
    const std::string_view name = compression_name(param.param);
    return name.empty() ? std::string("plain") : std::string(name);
}

TEST_P(StreamFile, LibpcapReadsEveryRecordFromAFile) {
    std::ofstream(dir_.file("capture.packed"), std::ios::binary) << packed_;
    auto stream = open_input_stream(dir_.file("capture.packed"));
    EXPECT_EQ(stream->format(), GetParam());
    std::string error;
    EXPECT_TRUE(read_through(*stream, error) == expected_);
    EXPECT_EQ(error, "");
    // The FILE is closed; the stream it read is still there to ask.
    EXPECT_TRUE(stream->ended());
    EXPECT_EQ(stream->damage(), "");
}

TEST_P(StreamFile, LibpcapReadsEveryRecordFromAPipe) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
        size_t at = 0;
        while (at < packed_.size()) {
            const ssize_t n = write(fds[1], packed_.data() + at, packed_.size() - at);
            if (n <= 0) {
                break;
            }
            at += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    std::vector<record> records;
    std::string error;
    {
        auto stream = open_input_stream(fds[0], fd_ownership::owned);
        records = read_through(*stream, error);
        EXPECT_EQ(stream->damage(), "");
    }
    writer.join();
    EXPECT_TRUE(records == expected_);
    EXPECT_EQ(error, "");
}

// Plain data cut short is libpcap's own truncated file.
class CompressedStreamFile : public StreamFile {};

TEST_P(CompressedStreamFile, ACaptureCutShortEndsInAReadErrorAfterTheRecordsBeforeTheCut) {
    std::ofstream(dir_.file("capture.cut"), std::ios::binary)
        << packed_.substr(0, packed_.size() / 2);
    auto stream = open_input_stream(dir_.file("capture.cut"));
    std::string error;
    const std::vector<record> records = read_through(*stream, error);
    EXPECT_GT(records.size(), expected_.size() / 4);
    EXPECT_LT(records.size(), expected_.size());
    EXPECT_TRUE(std::equal(records.begin(), records.end(), expected_.begin()));
    EXPECT_EQ(error, "error reading dump file: " + std::string(std::strerror(EIO)));
    const std::string reason = GetParam() == compression::gzip ? "member"
                               : GetParam() == compression::xz ? "footer"
                                                               : "frame";
    EXPECT_NE(stream->damage().find("cannot read at byte "), std::string::npos);
    EXPECT_NE(stream->damage().find(reason), std::string::npos) << stream->damage();
}

TEST(OpenStreamFile, ADamagedStreamFailsTheReadAfterItsLastBytesWithEio) {
    // The bytes before the damage reach fread; the read after them fails.
    std::string packed = kor::test::compress(compression::gzip, std::string(100000, 'a'));
    packed.resize(packed.size() - 3);
    kor::test::temp_dir dir;
    std::ofstream(dir.file("cut.gz"), std::ios::binary) << packed;
    auto stream = open_input_stream(dir.file("cut.gz"));
    FILE* file = open_stream_file(*stream);
    ASSERT_NE(file, nullptr);
    std::string buf(200000, '\0');
    EXPECT_EQ(fread(buf.data(), 1, buf.size(), file), 100000u);
    EXPECT_TRUE(ferror(file));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(buf.substr(0, 100000), std::string(100000, 'a'));
    EXPECT_EQ(ftell(file), -1);
    fclose(file);
    EXPECT_EQ(stream->damage(),
              "cannot read at byte 100000: the gzip stream ends in the middle of a member");
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamFile,
                         ::testing::Values(compression::none, compression::gzip, compression::zstd,
                                           compression::xz, compression::lz4),
                         format_name);
INSTANTIATE_TEST_SUITE_P(Formats, CompressedStreamFile,
                         ::testing::Values(compression::gzip, compression::zstd, compression::xz,
                                           compression::lz4),
                         format_name);

}  // namespace

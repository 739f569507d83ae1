// The capture reader against an independent decoder: for captures written here, one per link
// layer, the UDP payloads the reader hands out equal tshark's udp.payload field, frame for
// frame, IP fragments reassembled by both. Skipped where tshark is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "decode/pcap_reader.h"
#include "support/capture_writer.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

std::string find_tshark() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/tshark";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0f];
    }
    return out;
}

// The non-empty udp.payload fields tshark prints for `path`, in frame order.
std::vector<std::string> tshark_payloads(const std::string& tshark, const std::string& path) {
    process_runner runner;
    runner.start({"-r", path, "-n", "-T", "fields", "-e", "udp.payload"}, tshark);
    const auto status = runner.wait_exit(120s);
    EXPECT_TRUE(status && status->exited && status->code == 0) << runner.stderr_text();
    std::vector<std::string> payloads;
    std::stringstream lines(runner.stdout_text());
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            payloads.push_back(line);
        }
    }
    return payloads;
}

// Every message the reader hands out for `path`, hex-encoded like tshark's field.
std::vector<std::string> reader_payloads(const std::string& path) {
    details::pcap_helper reader(kor::test::stdio_diagnostics());
    testing::internal::CaptureStdout();
    // A filter that passes every frame: libpcap's "udp" looks past neither VLAN tags nor IPv6
    // extension headers, and the decoder is what is compared here.
    const details::open_result opened = reader.open(path, "udp or len > 0");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(opened, details::open_result::opened);
    std::vector<std::string> payloads;
    const char* data = nullptr;
    size_t length = 0;
    for (int i = 0; i < 1000 && reader.read_view(data, length); ++i) {
        payloads.push_back(hex(std::string(data, length)));
    }
    return payloads;
}

struct link_layer {
    const char* name;
    int linktype;
    std::vector<uint16_t> tags;
    bool big_endian_family;
    bool v4;
    bool v6;
};

TEST(PcapOracle, ReaderPayloadsEqualTsharks) {
    const std::string tshark = find_tshark();
    if (tshark.empty()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const link_layer layers[] = {
        {"ethernet", DLT_EN10MB, {}, false, true, true},
        {"vlan", DLT_EN10MB, {0x88a8, 0x8100}, false, true, true},
        {"sll", DLT_LINUX_SLL, {}, false, true, true},
        {"sll2", DLT_LINUX_SLL2, {}, false, true, true},
        {"raw", DLT_RAW, {}, false, true, true},
        {"ipv4", DLT_IPV4, {}, false, true, false},
        {"ipv6", DLT_IPV6, {}, false, false, true},
        {"null", DLT_NULL, {}, false, true, true},
        {"loop", DLT_LOOP, {}, true, true, true},
    };
    temp_dir dir;
    for (const link_layer& l : layers) {
        SCOPED_TRACE(l.name);
        layered_options o;
        o.linktype = l.linktype;
        o.vlan_tpids = l.tags;
        o.big_endian_family = l.big_endian_family;
        o.pad_to = 64;
        std::vector<frame_t> frames;
        for (int version : {4, 6}) {
            if ((version == 4 && !l.v4) || (version == 6 && !l.v6)) {
                continue;
            }
            o.ip_version = version;
            o.extensions.clear();
            frames.push_back(layered_frame("hi", o));
            o.tcp = true;
            frames.push_back(layered_frame("a TCP segment", o));
            o.tcp = false;
            frames.push_back(layered_frame(pattern_payload(20000, 1), o));
            if (version == 6) {
                o.extensions = {IP_PROTO_HOP_BY_HOP, IP_PROTO_DESTINATION_OPTIONS};
                frames.push_back(layered_frame("behind extension headers", o));
            }
            // Out of order, so both sides must reassemble rather than concatenate.
            std::vector<frame_t> fragments =
                udp_fragment_frames(pattern_payload(3000, static_cast<uint8_t>(version)), 1480, o,
                                    static_cast<uint32_t>(100 + version));
            std::swap(fragments[0], fragments[2]);
            frames.insert(frames.end(), fragments.begin(), fragments.end());
        }
        if (l.linktype == DLT_EN10MB) {
            frame_t arp = join({link_header(DLT_EN10MB, 0x0806, l.tags), frame_t(28, 1)});
            frames.push_back(arp);
        }
        const std::string path = dir.file(std::string(l.name) + ".pcap");
        write_capture(path, frames, l.linktype);

        const std::vector<std::string> expected = tshark_payloads(tshark, path);
        const std::vector<std::string> got = reader_payloads(path);
        // Three or four datagrams per IP version: the check must not pass on two empty lists.
        EXPECT_GE(got.size(), 3u);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(got[i] == expected[i]) << "message " << i << ": " << got[i].size() / 2
                                               << " bytes, tshark " << expected[i].size() / 2;
        }
    }
}

}  // namespace
}  // namespace kor::test

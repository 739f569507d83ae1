// The capture reader against an independent decoder: for captures written here, one per link
// layer, and for pcapng files that mix link layers and time resolutions, the UDP payloads the
// reader hands out (and their capture times) equal tshark's udp.payload field, frame for frame,
// IP fragments reassembled by both. Skipped where tshark is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "decode/pcap_reader.h"
#include "support/capture_writer.h"
#include "support/pcapng_writer.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string find_tshark() { return find_tool("tshark"); }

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

// The non-empty udp.payload fields tshark prints for `path` with the capture time of their
// frame ("seconds.nanoseconds" since the epoch), in frame order.
std::vector<std::pair<std::string, std::string>> tshark_timed_payloads(const std::string& tshark,
                                                                       const std::string& path) {
    process_runner runner;
    runner.start({"-r", path, "-n", "-T", "fields", "-E", "separator=,", "-e", "frame.time_epoch",
                  "-e", "udp.payload"},
                 tshark);
    const auto status = runner.wait_exit(120s);
    EXPECT_TRUE(status && status->exited && status->code == 0) << runner.stderr_text();
    std::vector<std::pair<std::string, std::string>> payloads;
    std::stringstream lines(runner.stdout_text());
    std::string line;
    while (std::getline(lines, line)) {
        const size_t slash = line.find(',');
        if (slash != std::string::npos && slash + 1 < line.size()) {
            payloads.emplace_back(line.substr(0, slash), line.substr(slash + 1));
        }
    }
    return payloads;
}

// Every message the reader hands out for `path`, hex-encoded like tshark's field; their
// capture times in `times` when given.
std::vector<std::string> reader_payloads(const std::string& path,
                                         std::vector<int64_t>* times = nullptr) {
    details::pcap_helper reader(kor::test::stdio_diagnostics());
    // The description lines (a pcapng file's come as its interfaces do) are not compared.
    testing::internal::CaptureStdout();
    // A filter that passes every frame: libpcap's "udp" looks past neither VLAN tags nor IPv6
    // extension headers, and the decoder is what is compared here.
    const details::open_result opened = reader.open(path, "udp or len > 0");
    EXPECT_EQ(opened, details::open_result::opened);
    std::vector<std::string> payloads;
    const char* data = nullptr;
    size_t length = 0;
    for (int i = 0; i < 1000 && reader.read_view(data, length); ++i) {
        payloads.push_back(hex(std::string(data, length)));
        if (times != nullptr) {
            times->push_back(reader.capture_ns());
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(reader.end(), details::read_end::end_of_file) << reader.damage();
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

// tshark's "seconds.fraction" as nanoseconds since the epoch.
int64_t epoch_ns(const std::string& text) {
    const size_t dot = text.find('.');
    const int64_t seconds = std::stoll(text.substr(0, dot));
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    fraction.resize(9, '0');
    return seconds * 1'000'000'000 + std::stoll(fraction.substr(0, 9));
}

// The frames of one capture for the pcapng checks: UDP of both IP versions, a datagram in
// fragments, and a TCP segment, behind the link header of `linktype`.
std::vector<frame_t> oracle_frames(int linktype, uint8_t seed) {
    layered_options o;
    o.linktype = linktype;
    o.pad_to = 64;
    std::vector<frame_t> frames;
    frames.push_back(layered_frame("hi " + std::to_string(seed), o));
    o.tcp = true;
    frames.push_back(layered_frame("a TCP segment", o));
    o.tcp = false;
    o.ip_version = 6;
    frames.push_back(layered_frame(pattern_payload(1200, seed), o));
    o.ip_version = 4;
    std::vector<frame_t> fragments =
        udp_fragment_frames(pattern_payload(3000, static_cast<uint8_t>(seed + 1)), 1480, o,
                            static_cast<uint32_t>(200 + seed));
    std::swap(fragments[0], fragments[2]);
    frames.insert(frames.end(), fragments.begin(), fragments.end());
    return frames;
}

// Compares the reader's payloads and capture times for `path` with tshark's.
void expect_same_as_tshark(const std::string& tshark, const std::string& path, size_t at_least) {
    const std::vector<std::pair<std::string, std::string>> expected =
        tshark_timed_payloads(tshark, path);
    std::vector<int64_t> times;
    const std::vector<std::string> got = reader_payloads(path, &times);
    EXPECT_GE(got.size(), at_least);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i] == expected[i].second)
            << "message " << i << ": " << got[i].size() / 2 << " bytes, tshark "
            << expected[i].second.size() / 2;
        // Units of 2^-n s are cut to nanoseconds by both, each in its own way.
        EXPECT_NEAR(static_cast<double>(times[i]), static_cast<double>(epoch_ns(expected[i].first)),
                    1.0)
            << "message " << i << ": tshark " << expected[i].first;
    }
}

// mergecap of an Ethernet capture in microseconds and a raw IP one in nanoseconds: one pcapng
// file of two interfaces, which libpcap refuses to read past the first frame of the second.
TEST(PcapOracle, MergedCapturesOfTwoLinkTypesEqualTsharks) {
    const std::string tshark = find_tshark();
    const std::string mergecap = find_tool("mergecap");
    if (tshark.empty() || mergecap.empty()) {
        GTEST_SKIP() << "tshark or mergecap is not installed";
    }
    temp_dir dir;
    const int64_t base = int64_t{1700000000} * 1'000'000'000;
    {
        capture_writer ether(dir.file("ether.pcap"), DLT_EN10MB, 262144, false);
        capture_writer raw(dir.file("raw.pcap"), DLT_RAW, 65535, true);
        const std::vector<frame_t> e = oracle_frames(DLT_EN10MB, 1);
        const std::vector<frame_t> r = oracle_frames(DLT_RAW, 2);
        for (size_t i = 0; i < e.size(); ++i) {
            ether.add_at(e[i], base + static_cast<int64_t>(i) * 2'000'000);
        }
        for (size_t i = 0; i < r.size(); ++i) {
            raw.add_at(r[i], base + static_cast<int64_t>(i) * 2'000'000 + 1'000'123);
        }
    }
    const std::string merged = dir.file("merged.pcapng");
    process_runner runner;
    runner.start({"-F", "pcapng", "-w", merged, dir.file("ether.pcap"), dir.file("raw.pcap")},
                 mergecap);
    const auto status = runner.wait_exit(60s);
    ASSERT_TRUE(status && status->exited && status->code == 0) << runner.stderr_text();
    expect_same_as_tshark(tshark, merged, 6);
}

// Written here, with what mergecap does not write: several sections in both byte orders, a
// loopback and a Linux cooked interface, resolutions of 10^-9 and 2^-20 s, an offset, and the
// blocks the reader passes over between the packets.
TEST(PcapOracle, PcapngOfSectionsResolutionsAndLinkTypesEqualsTsharks) {
    const std::string tshark = find_tshark();
    if (tshark.empty()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    temp_dir dir;
    constexpr uint64_t BASE_S = 1700000000;
    pcapng_writer w;
    w.section(false)
        .interface(1)                                    // Ethernet, microseconds
        .interface(113, 262144, uint8_t{9})              // Linux cooked, nanoseconds
        .interface(0, 262144, uint8_t{0x80 | 20}, 100);  // BSD loopback, 2^-20 s, +100 s
    const struct {
        uint32_t id;
        int linktype;
    } first[] = {{0, DLT_EN10MB}, {1, DLT_LINUX_SLL}, {2, DLT_NULL}};
    for (const auto& i : first) {
        const std::vector<frame_t> frames = oracle_frames(i.linktype, static_cast<uint8_t>(i.id));
        for (size_t f = 0; f < frames.size(); ++f) {
            const uint64_t ms = f * 10 + i.id;
            const uint64_t timestamp = i.id == 0   ? BASE_S * 1'000'000 + ms * 1000
                                       : i.id == 1 ? BASE_S * 1'000'000'000 + ms * 1'000'000 + 7
                                                   : ((BASE_S - 100) << 20) + ms * 1048;
            w.enhanced(i.id, timestamp, frames[f]);
            // Interface statistics: the interface, a time stamp, no options.
            w.block(5, std::vector<uint8_t>{static_cast<uint8_t>(i.id), 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0});
        }
    }
    w.section(true).interface(101, 65535, uint8_t{9});  // raw IP, big-endian
    // A name resolution block of one IPv4 record, 10.0.0.1 "a", and its end.
    w.block(4, std::vector<uint8_t>{0, 1, 0, 6, 10, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0});
    const std::vector<frame_t> raw = oracle_frames(DLT_RAW, 9);
    for (size_t f = 0; f < raw.size(); ++f) {
        w.enhanced(0, (BASE_S + 1) * 1'000'000'000 + f * 1000, raw[f], std::nullopt, "comment");
    }
    const std::string path = dir.file("sections.pcapng");
    w.write(path);
    expect_same_as_tshark(tshark, path, 12);
}

}  // namespace
}  // namespace kor::test

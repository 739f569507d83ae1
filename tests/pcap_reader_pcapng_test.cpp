// The capture reader on pcapng files: interfaces of several link types in one file, each frame
// decoded and filtered as its own interface's, through a path or a stream, with the window,
// the stop flag and the damage handling of classic files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decode/pcap_reader.h"
#include "input/input_stream.h"
#include "input/stream_file.h"
#include "stats/run_counters.h"
#include "support/capture_writer.h"
#include "support/pcapng_writer.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"

namespace {

using kor::details::open_result;
using kor::details::pcap_helper;
using kor::details::read_end;
using kor::details::skip_reason;
using kor::test::as_bytes;
using kor::test::frame_t;
using kor::test::join;
using kor::test::pcapng_writer;

// Link types as files number them.
constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr uint32_t LINKTYPE_RAW = 101;
constexpr uint32_t LINKTYPE_LINUX_SLL = 113;
constexpr uint32_t LINKTYPE_NULL = 0;
constexpr uint32_t LINKTYPE_USER0 = 147;

constexpr int64_t BASE_S = 1700000000;

// A UDP datagram to `port` behind the link header of `dlt` (empty for raw IP).
frame_t udp_on(int dlt, const std::string& payload, uint16_t port, bool big_family = false) {
    const frame_t link =
        dlt == DLT_RAW ? frame_t{}
                       : kor::test::link_header(dlt, kor::test::ETHERTYPE_IPV4, {}, big_family);
    return join({link, kor::test::ip_header({}, 8 + payload.size()),
                 kor::test::udp_header(payload.size(), 40000, port), as_bytes(payload)});
}

std::string link_text(int dlt) {
    return std::string(pcap_datalink_val_to_name(dlt)) + " " +
           pcap_datalink_val_to_description(dlt);
}

class PcapHelperPcapng : public ::testing::Test {
protected:
    std::string write(const pcapng_writer& w) {
        const std::string path = dir_.file("capture" + std::to_string(files_++) + ".pcapng");
        w.write(path);
        return path;
    }

    // Every message until read_view returns false (bounded), with its capture time in times_.
    std::vector<std::string> read_all() {
        std::vector<std::string> messages;
        times_.clear();
        for (int i = 0; i < 1000; ++i) {
            const char* data = nullptr;
            size_t length = 0;
            if (!reader_.read_view(data, length)) {
                break;
            }
            messages.emplace_back(data, length);
            times_.push_back(reader_.capture_ns());
        }
        return messages;
    }

    // Opens `path` (through a stream of its bytes with `as_stream`), reads it all and closes
    // it; the lines written land in out_ and err_.
    std::vector<std::string> extract(const std::string& path, const std::string& filter,
                                     bool as_stream = false) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A pipe-like FILE, as the run makes one over a pipe: the reader cannot seek it.
        std::unique_ptr<kor::details::byte_stream> stream;
        if (as_stream) {
            stream = kor::details::open_input_stream(path);
            const auto peeked =
                kor::details::open_peeked_stream_file(*stream, kor::details::CAPTURE_MAGIC_BYTES);
            opened_ = reader_.open(peeked.file, peeked.first, path, filter);
        } else {
            opened_ = reader_.open(path, filter);
        }
        std::vector<std::string> messages =
            opened_ == open_result::opened ? read_all() : std::vector<std::string>{};
        end_ = reader_.end();
        damage_ = reader_.damage();
        reader_.close();
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return messages;
    }

    uint64_t skipped(skip_reason reason) const {
        return counters_.skipped[static_cast<size_t>(reason)].get();
    }

    kor::test::temp_dir dir_;
    kor::run_counters counters_;
    pcap_helper reader_{kor::test::stdio_diagnostics(), counters_.skipped};
    std::vector<int64_t> times_;
    open_result opened_ = open_result::unreadable;
    read_end end_ = read_end::none;
    std::string damage_;
    std::string out_;
    std::string err_;
    int files_ = 0;
};

// mergecap's output of an Ethernet, a raw IP and a Linux cooked capture: libpcap refuses it;
// the reader decodes each frame by its own interface's link type and time resolution, and the
// filter, compiled for each link type, picks the same port out of all three.
TEST_F(PcapHelperPcapng, InterfacesOfSeveralLinkTypesAreEachDecodedAsTheirOwn) {
    pcapng_writer w;
    w.section()
        .interface(LINKTYPE_ETHERNET)                          // microseconds
        .interface(LINKTYPE_RAW, 65535, uint8_t{9})            // nanoseconds
        .interface(LINKTYPE_LINUX_SLL, 262144, uint8_t{0x8a})  // 2^-10 s
        .interface(LINKTYPE_ETHERNET, 262144, uint8_t{3});     // milliseconds, a second one
    w.enhanced(0, BASE_S * 1'000'000 + 1, udp_on(DLT_EN10MB, "ether", 5000));
    w.enhanced(1, BASE_S * 1'000'000'000 + 2'000, udp_on(DLT_RAW, "raw", 5000));
    w.enhanced(1, BASE_S * 1'000'000'000 + 2'500, udp_on(DLT_RAW, "raw, other port", 6000));
    w.enhanced(2, (BASE_S << 10) + 512, udp_on(DLT_LINUX_SLL, "cooked", 5000));
    w.enhanced(0, BASE_S * 1'000'000 + 600'000, udp_on(DLT_EN10MB, "ether, other port", 6000));
    w.enhanced(3, BASE_S * 1000 + 700, udp_on(DLT_EN10MB, "second ethernet", 5000));
    const std::string path = write(w);
    {
        // libpcap opens such a file but refuses the first frame of a second link type.
        char ebuf[PCAP_ERRBUF_SIZE];
        pcap_t* direct = pcap_open_offline(path.c_str(), ebuf);
        int frames = 0;
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        while (direct != nullptr && frames < 10 && pcap_next_ex(direct, &header, &data) == 1) {
            ++frames;
        }
        if (direct != nullptr) {
            pcap_close(direct);
        }
        EXPECT_LT(frames, 6);
    }
    for (bool as_stream : {false, true}) {
        SCOPED_TRACE(as_stream ? "stream" : "file");
        EXPECT_EQ(extract(path, "udp port 5000", as_stream),
                  (std::vector<std::string>{"ether", "raw", "cooked", "second ethernet"}));
        EXPECT_EQ(opened_, open_result::opened);
        EXPECT_EQ(end_, read_end::end_of_file);
        const int64_t base = BASE_S * 1'000'000'000;
        EXPECT_EQ(times_, (std::vector<int64_t>{base + 1000, base + 2000, base + 500'000'000,
                                                base + 700'000'000}));
        // One line per link type, the first as for a classic file.
        EXPECT_EQ(out_, "reading from file: " + path + ", link-type " + link_text(DLT_EN10MB) +
                            ", snapshot lengthL: 262144\n" + "reading from file: " + path +
                            ", interface 1, link-type " + link_text(DLT_RAW) +
                            ", snapshot lengthL: 65535\n" + "reading from file: " + path +
                            ", interface 2, link-type " + link_text(DLT_LINUX_SLL) +
                            ", snapshot lengthL: 262144\n");
        EXPECT_EQ(err_, "");
    }
    // What the reader met, for the line that says why a file gave nothing.
    testing::internal::CaptureStdout();
    ASSERT_EQ(reader_.open(path, "udp port 5000"), open_result::opened);
    testing::internal::GetCapturedStdout();
    read_all();
    EXPECT_EQ(reader_.scan().records, 6u);
    EXPECT_EQ(reader_.scan().in_window, 6u);
    EXPECT_EQ(reader_.scan().passed, 4u);
    EXPECT_EQ(reader_.scan().messages, 4u);
    EXPECT_EQ(reader_.scan().first_ns, BASE_S * 1'000'000'000 + 1000);
    EXPECT_EQ(reader_.scan().last_ns, BASE_S * 1'000'000'000 + 700'000'000);
    EXPECT_GT(reader_.position(), 0u);
    reader_.close();
}

// The BSD loopback header's family is in the byte order of the machine that captured, which
// is its section's: the filter is compiled for that order, as libpcap does for a file.
TEST_F(PcapHelperPcapng, SectionsOfBothByteOrdersFilterTheLoopbackFamily) {
    pcapng_writer w;
    w.section(false).interface(LINKTYPE_NULL);
    w.enhanced(0, 1, udp_on(DLT_NULL, "little", 5000, false));
    w.section(true).interface(LINKTYPE_NULL).interface(LINKTYPE_ETHERNET);
    w.enhanced(0, 2, udp_on(DLT_NULL, "big", 5000, true));
    w.enhanced(1, 3, udp_on(DLT_EN10MB, "ether", 5000));

    EXPECT_EQ(extract(write(w), "ip and udp"),
              (std::vector<std::string>{"little", "big", "ether"}));
    EXPECT_EQ(err_, "");
}

TEST_F(PcapHelperPcapng, TheWindowAndTheStopFlagWorkAsForClassicFiles) {
    pcapng_writer w;
    w.section().interface(LINKTYPE_ETHERNET, 262144, uint8_t{9}).interface(LINKTYPE_RAW);
    for (int i = 0; i < 6; ++i) {
        const std::string p = "m" + std::to_string(i);
        if (i % 2 == 0) {
            w.enhanced(0, BASE_S * 1'000'000'000 + i * 1'000'000'000LL,
                       udp_on(DLT_EN10MB, p, 5000));
        } else {
            w.enhanced(1, BASE_S * 1'000'000 + i * 1'000'000LL, udp_on(DLT_RAW, p, 5000));
        }
    }
    const std::string path = write(w);
    const int64_t base = BASE_S * 1'000'000'000;
    reader_.set_window(base + 1'000'000'000, base + 4'000'000'000);
    EXPECT_EQ(extract(path, "udp"), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(end_, read_end::window_end);
    reader_.set_window(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());

    std::atomic<bool> running{true};
    reader_.set_stop_flag(&running);
    testing::internal::CaptureStdout();
    ASSERT_EQ(reader_.open(path, "udp"), open_result::opened);
    testing::internal::GetCapturedStdout();
    const char* data = nullptr;
    size_t length = 0;
    ASSERT_TRUE(reader_.read_view(data, length));
    running.store(false);
    EXPECT_FALSE(reader_.read_view(data, length));
    EXPECT_EQ(reader_.end(), read_end::stopped);
    reader_.close();
    reader_.set_stop_flag(nullptr);
}

// An interface of a link type the decoder does not know: its frames are counted and passed
// over, said once; a file of nothing but such interfaces is refused as a classic one is.
TEST_F(PcapHelperPcapng, InterfacesOfUnknownLinkTypes) {
    pcapng_writer w;
    w.section().interface(LINKTYPE_USER0).interface(LINKTYPE_ETHERNET);
    w.enhanced(0, 1, udp_on(DLT_EN10MB, "unknown link", 5000));
    w.enhanced(1, 2, udp_on(DLT_EN10MB, "known", 5000));
    w.enhanced(0, 3, udp_on(DLT_EN10MB, "unknown link", 5000));
    const std::string path = write(w);
    EXPECT_EQ(extract(path, "udp"), std::vector<std::string>{"known"});
    EXPECT_EQ(skipped(skip_reason::unsupported_link), 2u);
    EXPECT_EQ(err_, "Cannot replay the frames of interface 0 of " + path + ": link-type " +
                        std::to_string(DLT_USER0) + " is not supported\n");

    pcapng_writer only;
    only.section().interface(LINKTYPE_USER0).enhanced(0, 1, udp_on(DLT_EN10MB, "x", 5000));
    const std::string unknown = write(only);
    EXPECT_EQ(extract(unknown, "udp"), std::vector<std::string>{});
    EXPECT_EQ(opened_, open_result::unsupported_link);
    EXPECT_EQ(err_, "Cannot replay " + unknown + ": link-type " + std::to_string(DLT_USER0) +
                        " is not supported\n");

    // One described after the first packet is found out when its first frame comes.
    pcapng_writer later;
    later.section().interface(LINKTYPE_ETHERNET).enhanced(0, 1, udp_on(DLT_EN10MB, "a", 5000));
    later.interface(LINKTYPE_USER0).enhanced(1, 2, udp_on(DLT_EN10MB, "b", 5000));
    later.enhanced(0, 3, udp_on(DLT_EN10MB, "c", 5000));
    const std::string late = write(later);
    EXPECT_EQ(extract(late, "udp"), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(err_, "Cannot replay the frames of interface 1 of " + late + ": link-type " +
                        std::to_string(DLT_USER0) + " is not supported\n");
}

// A filter one of the file's link types cannot take (no Ethernet addresses in raw IP).
TEST_F(PcapHelperPcapng, AFilterOneLinkTypeCannotTake) {
    const std::string filter = "udp and ether src 02:00:00:00:00:09";
    pcapng_writer w;
    w.section().interface(LINKTYPE_ETHERNET).interface(LINKTYPE_RAW);
    w.enhanced(0, 1, udp_on(DLT_EN10MB, "x", 5000));
    const std::string path = write(w);
    EXPECT_EQ(extract(path, filter), std::vector<std::string>{});
    EXPECT_EQ(opened_, open_result::filter_failed);
    EXPECT_EQ(err_.rfind("compile fileter failed! ", 0), 0u) << err_;

    // Described only after packets: its frames are passed over, said once.
    pcapng_writer later;
    later.section().interface(LINKTYPE_ETHERNET);
    const frame_t from_one = [] {
        frame_t f = udp_on(DLT_EN10MB, "from 9", 5000);
        f[11] = 9;  // the source address's last byte
        return f;
    }();
    later.enhanced(0, 1, from_one);
    later.interface(LINKTYPE_RAW).enhanced(1, 2, udp_on(DLT_RAW, "raw", 5000));
    later.interface(LINKTYPE_RAW).enhanced(2, 2, udp_on(DLT_RAW, "raw", 5000));
    later.enhanced(1, 3, udp_on(DLT_RAW, "raw", 5000)).enhanced(0, 4, from_one);
    EXPECT_EQ(extract(write(later), filter), (std::vector<std::string>{"from 9", "from 9"}));
    EXPECT_EQ(opened_, open_result::opened);
    EXPECT_EQ(err_.rfind("compile fileter failed! ", 0), 0u) << err_;
    EXPECT_EQ(err_.find('\n'), err_.size() - 1) << "said once: " << err_;
}

// Damage ends the file as in a classic one: what precedes is handed out, the rest is not, and
// the damage names the record.
TEST_F(PcapHelperPcapng, DamageNamesTheRecordAndKeepsWhatPrecedes) {
    pcapng_writer w;
    w.section().interface(LINKTYPE_ETHERNET).interface(LINKTYPE_RAW);
    w.enhanced(0, 1, udp_on(DLT_EN10MB, "one", 5000));
    w.block(5, as_bytes("statistics"));
    w.enhanced(1, 2, udp_on(DLT_RAW, "two", 5000));
    const size_t at = w.size();
    w.enhanced(1, 3, udp_on(DLT_RAW, "three", 5000));
    std::vector<uint8_t> cut = w.bytes();
    cut.resize(at + 20);
    pcapng_writer damaged;
    damaged.raw(cut);
    for (bool as_stream : {false, true}) {
        SCOPED_TRACE(as_stream ? "stream" : "file");
        EXPECT_EQ(extract(write(damaged), "udp", as_stream),
                  (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(end_, read_end::damaged);
        EXPECT_EQ(damage_.rfind("cannot read record 3: truncated block of type 0x00000006", 0), 0u)
            << damage_;
    }

    // A frame whose lengths the reader refuses in a classic file too.
    pcapng_writer zero;
    zero.section().interface(LINKTYPE_ETHERNET).enhanced(0, 1, udp_on(DLT_EN10MB, "a", 5000));
    zero.enhanced(0, 2, udp_on(DLT_EN10MB, "b", 5000), 0);
    EXPECT_EQ(extract(write(zero), "udp"), std::vector<std::string>{"a"});
    EXPECT_EQ(damage_, "cannot read record 2: safe_pcap_next ERROR: Invalid packet length.");

    // A file that ends before its first interface cannot be opened at all.
    pcapng_writer header_only;
    header_only.section();
    const std::string path = write(header_only);
    EXPECT_EQ(extract(path, "udp"), std::vector<std::string>{});
    EXPECT_EQ(opened_, open_result::unreadable);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_,
              "Open pcap file failed! Error message: the capture file has no Interface "
              "Description Blocks (" +
                  path + ")\n");
}

// Cut anywhere: every packet whose block ends before the cut comes out, nothing of the one cut;
// a cut between blocks is a clean end, one inside a block damage of the next record, and a
// file cut before its first interface cannot be opened.
TEST_F(PcapHelperPcapng, CutAtEveryByte) {
    pcapng_writer w;
    w.section().interface(LINKTYPE_ETHERNET);
    const size_t first_interface_end = w.size();
    w.interface(LINKTYPE_RAW, 65535, uint8_t{9});
    const size_t interfaces_end = w.size();
    std::vector<size_t> ends;  // of the block after which each packet has been read
    std::vector<std::string> payloads;
    for (int i = 0; i < 5; ++i) {
        payloads.push_back("payload " + std::to_string(i));
        w.enhanced(static_cast<uint32_t>(i % 2), static_cast<uint64_t>(i),
                   udp_on(i % 2 == 0 ? DLT_EN10MB : DLT_RAW, payloads.back(), 5000));
        ends.push_back(w.size());
        if (i == 2) {
            w.block(5, std::vector<uint8_t>(16, 0));  // statistics between two packets
        }
    }
    const std::vector<uint8_t> whole = w.bytes();
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        pcapng_writer part;
        part.raw(std::span<const uint8_t>(whole.data(), cut));
        const std::vector<std::string> got = extract(write(part), "udp");
        if (cut < first_interface_end) {
            EXPECT_EQ(opened_, open_result::unreadable);
            EXPECT_EQ(err_.rfind("Open pcap file failed! Error message: ", 0), 0u) << err_;
            continue;
        }
        ASSERT_EQ(opened_, open_result::opened) << err_;
        size_t complete = 0;
        while (complete < ends.size() && ends[complete] <= cut) {
            ++complete;
        }
        EXPECT_EQ(got, std::vector<std::string>(payloads.begin(),
                                                payloads.begin() + static_cast<long>(complete)));
        const bool between = cut == first_interface_end || cut == interfaces_end ||
                             std::find(ends.begin(), ends.end(), cut) != ends.end() ||
                             cut == ends[2] + 28;
        if (between) {
            EXPECT_EQ(end_, read_end::end_of_file) << damage_;
        } else {
            EXPECT_EQ(end_, read_end::damaged);
            EXPECT_EQ(damage_.rfind("cannot read record " + std::to_string(complete + 1) + ": ", 0),
                      0u)
                << damage_;
        }
    }
}

// Classic files through a stream: libpcap still sees the bytes the reader looked at first.
TEST_F(PcapHelperPcapng, ClassicFilesThroughAStreamAreReadByLibpcap) {
    const std::string path = dir_.file("classic.pcap");
    kor::test::write_capture(path, {udp_on(DLT_EN10MB, "a", 5000), udp_on(DLT_EN10MB, "b", 5000)});
    EXPECT_EQ(extract(path, "udp", true), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(out_, "reading from file: " + path + ", link-type " + link_text(DLT_EN10MB) +
                        ", snapshot lengthL: 262144\n");
    // Shorter than the bytes looked at: libpcap says why, as for any short file.
    const std::string tiny = dir_.file("tiny.pcap");
    std::FILE* f = std::fopen(tiny.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("ab", f);
    std::fclose(f);
    EXPECT_EQ(extract(tiny, "udp", true), std::vector<std::string>{});
    EXPECT_EQ(opened_, open_result::unreadable);
    EXPECT_EQ(err_.rfind("Open pcap file failed! Error message: ", 0), 0u) << err_;
}

}  // namespace

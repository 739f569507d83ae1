// pcapng files replayed by the real binary: a file of interfaces of several link types and
// sections, from disk, preloaded, compressed and on standard input, gives every payload in
// order; a damaged one gives what precedes the damage, its line and status 1.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_writer.h"
#include "support/compressed_data.h"
#include "support/loopback_peer.h"
#include "support/pcapng_writer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t BASE_S = 1700000000;

class PcapngReplayE2E : public sender_test {
protected:
    using outcome = udp_outcome;

    // A capture run over UDP, waiting for `expect` datagrams.
    outcome replay(std::vector<std::string> args, size_t expect,
                   const std::string& stdin_path = "") {
        args.insert(args.end(), {"--filetype", "1"});
        return replay_over_udp(std::move(args), expect, stdin_path);
    }

    // Ethernet in microseconds and raw IP in nanoseconds in a little-endian section, then
    // Linux cooked in units of 2^-10 s in a big-endian one; payload i is sent i-th.
    pcapng_writer mixed(std::vector<std::string>& payloads, size_t& third_at) {
        pcapng_writer w;
        w.section(false).interface(1).interface(101, 65535, uint8_t{9});
        for (int i = 0; i < 4; ++i) {
            payloads.push_back("message " + std::to_string(i) + " " + pattern_payload(100));
            layered_options o;
            o.linktype = i % 2 == 0 ? DLT_EN10MB : DLT_RAW;
            if (i == 2) {
                third_at = w.size();
            }
            w.enhanced(
                i % 2 == 0 ? 0 : 1,
                i % 2 == 0 ? BASE_S * 1'000'000 + i * 1000 : BASE_S * 1'000'000'000 + i * 1'000'000,
                layered_frame(payloads.back(), o));
        }
        w.section(true).interface(113, 262144, uint8_t{0x80 | 10});
        for (int i = 4; i < 6; ++i) {
            payloads.push_back("message " + std::to_string(i));
            layered_options o;
            o.linktype = DLT_LINUX_SLL;
            w.enhanced(0, ((BASE_S + 1) << 10) + static_cast<uint64_t>(i),
                       layered_frame(payloads.back(), o));
        }
        return w;
    }
};

TEST_F(PcapngReplayE2E, InterfacesOfSeveralLinkTypesAreReplayedInOrder) {
    std::vector<std::string> payloads;
    size_t third_at = 0;
    const pcapng_writer w = mixed(payloads, third_at);
    const std::string path = dir_.file("mixed.pcapng");
    w.write(path);
    const std::string bytes(w.bytes().begin(), w.bytes().end());
    write_file(dir_.file("mixed.pcapng.gz"), compress(details::compression::gzip, bytes));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_path;
    } cases[] = {
        {"file", {"--filepath", path}, ""},
        {"preloaded", {"--filepath", path, "--preload", "1"}, ""},
        {"paced by capture time", {"--filepath", path, "--speed", "1000"}, ""},
        {"gzip", {"--filepath", dir_.file("mixed.pcapng.gz")}, ""},
        {"standard input", {"--filepath", "-"}, path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--filter", "udp"});
        const outcome o = replay(args, payloads.size(), c.stdin_path);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(o.datagrams == payloads) << o.datagrams.size() << " datagrams";
        EXPECT_EQ(summary_of(o.err)["messages"], std::to_string(payloads.size())) << o.err;
        EXPECT_EQ(without_summary(o.err), "");
    }
}

TEST_F(PcapngReplayE2E, DamagedFileGivesWhatPrecedesItsLineAndStatusOne) {
    std::vector<std::string> payloads;
    size_t third_at = 0;
    const pcapng_writer w = mixed(payloads, third_at);
    // Cut in the middle of the third packet's block.
    std::vector<uint8_t> cut = w.bytes();
    cut.resize(third_at + 40);
    const std::string path = dir_.file("damaged.pcapng");
    pcapng_writer().raw(cut).write(path);
    for (const char* preload : {"0", "1"}) {
        SCOPED_TRACE(std::string("preload ") + preload);
        const outcome o = replay({"--filepath", path, "--filter", "udp", "--preload", preload}, 2);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(o.datagrams, (std::vector<std::string>{payloads[0], payloads[1]}));
        const std::string err = without_summary(o.err);
        const std::string head =
            path + ": cannot read record 3: truncated block of type 0x00000006";
        EXPECT_EQ(err.rfind(head, 0), 0u) << err;
        EXPECT_NE(err.find("; the rest of the file is skipped\n"), std::string::npos) << err;
        EXPECT_EQ(summary_of(o.err)["damaged_inputs"], "1") << o.err;
    }
}

// A compressed pcapng cut short: what precedes the cut is sent, and the line gives the
// decompressor's reason with the record, as for a classic capture.
TEST_F(PcapngReplayE2E, CutCompressedFileIsDamagedInput) {
    pcapng_writer w;
    w.section().interface(1).interface(101, 65535, uint8_t{9});
    for (int i = 0; i < 2000; ++i) {
        layered_options o;
        o.linktype = i % 2 == 0 ? DLT_EN10MB : DLT_RAW;
        w.enhanced(static_cast<uint32_t>(i % 2), static_cast<uint64_t>(i),
                   layered_frame(pattern_payload(200, static_cast<uint8_t>(i)), o));
    }
    const std::string gz =
        compress(details::compression::gzip, std::string(w.bytes().begin(), w.bytes().end()));
    const std::string path = dir_.file("cut.pcapng.gz");
    write_file(path, gz.substr(0, gz.size() / 2));
    const outcome o = replay({"--filepath", path, "--filter", "udp"}, 1);
    EXPECT_EQ(o.status, 1);
    EXPECT_GT(o.datagrams.size(), 0u);
    EXPECT_LT(o.datagrams.size(), 2000u);
    const std::vector<std::string> lines = lines_of(without_summary(o.err));
    ASSERT_EQ(lines.size(), 1u) << o.err;
    EXPECT_EQ(lines[0].rfind(path + ": cannot read record ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("gzip"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("; the rest of the file is skipped"), std::string::npos) << lines[0];
    EXPECT_EQ(summary_of(o.err)["damaged_inputs"], "1");
}

}  // namespace
}  // namespace kor::test

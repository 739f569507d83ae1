// --from on an uncompressed capture file seeks to the window's start instead of reading the
// records ahead of it; on the real binary, what arrives is exactly what reading the same
// capture through (gzip-compressed, which is read through) sends, pass after pass.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/compressed_data.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t MS = 1'000'000;
constexpr int64_t START_NS = int64_t{1'700'000'000} * 1'000'000'000;  // 2023-11-14T22:13:20Z
constexpr int RECORDS = 60'000;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The capture time of record i and its payload.
int64_t record_ns(int i, bool nanosecond) {
    return START_NS + (i / 5) * 5 * MS + (i % 7 == 3 ? -3 * MS : 0) + (nanosecond ? 123 : 0);
}
std::string record_payload(int i) {
    return "record " + std::to_string(i) + " " +
           pattern_payload(static_cast<size_t>(100 + i % 150), static_cast<uint8_t>(i));
}

// `ns` as Unix seconds with nine decimals.
std::string unix_seconds(int64_t ns) {
    std::string fraction = std::to_string(ns % 1'000'000'000);
    fraction.insert(0, 9 - fraction.size(), '0');
    return std::to_string(ns / 1'000'000'000) + "." + fraction;
}

class SeekE2E : public sender_test {
protected:
    void SetUp() override {
        // 60 s of records 1 ms apart on average, some 13 MB, in runs of five equal times,
        // every seventh record 3 ms behind its neighbours (two interfaces merged).
        for (const bool nanosecond : {false, true}) {
            {
                capture_writer w(file(nanosecond), DLT_EN10MB, 262144, nanosecond);
                for (int i = 0; i < RECORDS; ++i) {
                    w.add_at(udp_frame(record_payload(i)), record_ns(i, nanosecond));
                }
            }
            write_file(file(nanosecond) + ".gz",
                       compress(details::compression::gzip, read_all(file(nanosecond))));
        }
    }
    std::string file(bool nanosecond) const {
        return dir_.file(nanosecond ? "feed-ns.pcap" : "feed.pcap");
    }

    struct outcome {
        std::vector<std::string> datagrams;
        int status = -1;
        std::string err;
    };
    // Replays `path` with `args` to a UDP receiver and --exit-when-done 1, waiting for
    // `expect` datagrams after the run.
    outcome replay(const std::string& path, const std::vector<std::string>& args, size_t expect) {
        udp_peer receiver;
        EXPECT_TRUE(receiver.ok());
        std::vector<std::string> all = {
            "--filetype",       "1",   "--filter",   "udp",
            "--protocol",       "udp", "--filepath", path,
            "--exit-when-done", "1",   "--port",     std::to_string(receiver.port())};
        all.insert(all.end(), args.begin(), args.end());
        const run_result r = run_binary(all, 60s);
        outcome o;
        o.status = r.status.exited ? r.status.code : -1;
        o.err = without_summary(r.err);
        receiver.wait_for_count(expect);
        o.datagrams = receiver.datagrams();
        return o;
    }
};

// Windows that start before the capture, in its middle (on a run of equal times, between
// records, among records out of order, in seconds into the input) and near its end, once and
// over two passes (each pass seeks), from disk and preloaded, in micro- and nanosecond
// captures: the datagrams of the seeking run are those of the run that reads the compressed
// copy through, and those the capture holds in the window.
TEST_F(SeekE2E, SendsExactlyWhatReadingThroughSends) {
    const struct {
        const char* name;
        int64_t from_ms;  // after START_NS
        int64_t to_ms;    // 0: no end
        bool relative;
        int passes;
        bool preload;
    } cases[] = {
        {"before the capture", -10'000, 200, false, 1, false},
        {"on a run of equal times", 30'005, 30'300, false, 1, false},
        {"among records out of order", 41'003, 41'250, false, 1, false},
        {"near the end, to the end", 59'800, 0, false, 1, false},
        {"seconds into the input", 25'000, 25'200, true, 1, false},
        {"two passes", 20'100, 20'300, false, 2, false},
        {"two passes preloaded", 50'000, 50'200, false, 2, true},
    };
    for (const bool nanosecond : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (nanosecond ? ", nanoseconds" : ""));
            const int64_t first = record_ns(0, nanosecond);
            const int64_t from = (c.relative ? first : START_NS) + c.from_ms * MS;
            const int64_t to =
                c.to_ms == 0 ? INT64_MAX : (c.relative ? first : START_NS) + c.to_ms * MS;
            std::vector<std::string> args = {
                "--from", c.relative ? unix_seconds(c.from_ms * MS) : unix_seconds(from)};
            if (c.to_ms != 0) {
                args.insert(args.end(),
                            {"--to", c.relative ? unix_seconds(c.to_ms * MS) : unix_seconds(to)});
            }
            args.insert(args.end(), {"--loopback", std::to_string(c.passes), "--preload",
                                     c.preload ? "1" : "0"});
            // In file order from the window's start, up to the first record at its end.
            std::vector<std::string> pass;
            for (int i = 0; i < RECORDS; ++i) {
                const int64_t ns = record_ns(i, nanosecond);
                if (ns >= to) {
                    break;
                }
                if (ns >= from) {
                    pass.push_back(record_payload(i));
                }
            }
            std::vector<std::string> expected;
            for (int p = 0; p < c.passes; ++p) {
                expected.insert(expected.end(), pass.begin(), pass.end());
            }
            ASSERT_FALSE(expected.empty());
            const outcome through = replay(file(nanosecond) + ".gz", args, expected.size());
            const outcome seeking = replay(file(nanosecond), args, expected.size());
            EXPECT_EQ(through.status, 0) << through.err;
            EXPECT_EQ(seeking.status, 0) << seeking.err;
            EXPECT_EQ(seeking.err, "");
            EXPECT_EQ(through.datagrams.size(), expected.size());
            EXPECT_TRUE(through.datagrams == expected);
            EXPECT_EQ(seeking.datagrams.size(), expected.size());
            EXPECT_TRUE(seeking.datagrams == through.datagrams);
        }
    }
}

// A window past the capture's end: the line that says why nothing was sent counts only the
// records read after the seek, says where it landed, and spans the whole capture.
TEST_F(SeekE2E, EmptyWindowLineCountsWhatWasRead) {
    const std::vector<std::string> args = {"--from", "1700000100"};
    const outcome through = replay(file(false) + ".gz", args, 0);
    EXPECT_EQ(through.status, 1);
    EXPECT_NE(through.err.find(": none of its 60000 frames lies in the window "
                               "2023-11-14T22:15:00Z to (end); the capture spans "
                               "2023-11-14T22:13:20Z to 2023-11-14T22:14:19.995Z"),
              std::string::npos)
        << through.err;
    const outcome seeking = replay(file(false), args, 0);
    EXPECT_EQ(seeking.status, 1);
    const std::string before = file(false) + ": none of the ";
    const std::string after =
        " on, where the seek to the window's start landed, lies in the window "
        "2023-11-14T22:15:00Z to (end); the capture spans 2023-11-14T22:13:20Z to "
        "2023-11-14T22:14:19.995Z\n";
    ASSERT_EQ(seeking.err.rfind(before, 0), 0u) << seeking.err;
    const size_t end = seeking.err.find(after);
    ASSERT_NE(end, std::string::npos) << seeking.err;
    // "N frames read from byte B": fewer than the file's records, from inside the file.
    const std::string middle = seeking.err.substr(before.size(), end - before.size());
    const size_t frames = std::stoul(middle);
    const size_t byte = std::stoul(middle.substr(middle.find("read from byte ") + 15));
    EXPECT_LT(frames, static_cast<size_t>(RECORDS) / 2) << middle;
    EXPECT_GT(byte, read_all(file(false)).size() / 2) << middle;
}

// A window given in absolute time needs no first message: the frames ahead of it are not
// read to find one, so what the filter would have rejected there is neither read nor
// counted as skipped.
TEST_F(SeekE2E, AbsoluteWindowReadsNothingAheadOfIt) {
    const std::string path = dir_.file("arp-then-udp.pcap");
    {
        // 100,000 ARP frames 1 ms apart, then ten datagrams.
        capture_writer w(path);
        const frame_t arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06};
        for (int i = 0; i < 100'000; ++i) {
            w.add_at(arp, START_NS + i * MS);
        }
        for (int i = 0; i < 10; ++i) {
            w.add_at(udp_frame("late " + std::to_string(i)), START_NS + (100'000 + i) * MS);
        }
    }
    std::vector<std::string> late;
    for (int i = 0; i < 10; ++i) {
        late.push_back("late " + std::to_string(i));
    }
    const outcome o = replay(path, {"--from", unix_seconds(START_NS + 99'990 * MS)}, 10);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.datagrams, late);
    udp_peer receiver;
    const run_result r =
        run_binary({"--filetype", "1", "--filter", "arp or udp", "--protocol", "udp", "--filepath",
                    path, "--exit-when-done", "1", "--port", std::to_string(receiver.port()),
                    "--from", unix_seconds(START_NS + 99'990 * MS)},
                   60s);
    EXPECT_EQ(r.status.code, 0) << r.err;
    const std::map<std::string, std::string> summary = summary_of(r.err);
    EXPECT_EQ(summary.count("messages") == 1 ? summary.at("messages") : "", "10") << r.err;
    // The ten ARP frames of the window's first 10 ms, not the 100,000 ahead of it.
    EXPECT_EQ(summary.count("skipped") == 1 ? summary.at("skipped") : "", "10") << r.err;
}

}  // namespace
}  // namespace kor::test

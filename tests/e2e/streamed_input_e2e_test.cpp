// Inputs as users keep them, on the real binary: compressed captures and plain files (told by
// their first bytes), directories that mix them with uncompressed files, standard input and
// named pipes, and a damaged compressed stream. What arrives is byte for byte what the same
// input replays uncompressed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/capture_writer.h"
#include "support/compressed_data.h"
#include "support/loopback_peer.h"
#include "support/pcapng_writer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;
using details::compression;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const compression FORMATS[] = {compression::gzip, compression::zstd, compression::xz,
                               compression::lz4};

class StreamedInputE2E : public sender_test {
protected:
    using outcome = udp_outcome;

    outcome replay(std::vector<std::string> args, size_t expect,
                   const std::string& stdin_path = "") {
        return replay_over_udp(std::move(args), expect, stdin_path);
    }
};

// Every format, for a capture and for a plain file, from a file and from a directory that
// mixes it with an uncompressed file, preloaded or not: the same datagrams as uncompressed.
TEST_F(StreamedInputE2E, CompressedInputReplaysAsTheUncompressedOne) {
    std::vector<frame_t> frames;
    std::vector<std::string> payloads;
    for (int i = 0; i < 50; ++i) {
        payloads.push_back(
            pattern_payload(static_cast<size_t>(60 + i * 7), static_cast<uint8_t>(i)));
        frames.push_back(udp_frame(payloads.back()));
    }
    write_capture(dir_.file("feed.pcap"), frames);
    const std::string capture = read_all(dir_.file("feed.pcap"));
    const std::string plain = pattern_payload(30000, 9);
    std::vector<std::string> chunks;
    for (size_t at = 0; at < plain.size(); at += 10240) {
        chunks.push_back(plain.substr(at, 10240));
    }
    write_capture(dir_.file("other.pcap"), {udp_frame("uncompressed one")});
    for (const compression format : FORMATS) {
        const std::string name(details::compression_name(format));
        for (const bool preload : {false, true}) {
            SCOPED_TRACE(name + (preload ? " preloaded" : " from disk"));
            const std::string p = preload ? "1" : "0";
            write_file(dir_.file("feed.pcap." + name), compress(format, capture));
            outcome o = replay({"--filetype", "1", "--filter", "udp", "--filepath",
                                dir_.file("feed.pcap." + name), "--preload", p},
                               payloads.size());
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.datagrams, payloads);

            // "a" sorts before "b": the compressed capture, then the plain one.
            const std::string dir = dir_.file("mixed_" + name + p);
            std::filesystem::create_directory(dir);
            write_file(dir + "/a", compress(format, capture));
            std::filesystem::copy_file(dir_.file("other.pcap"), dir + "/b");
            o = replay({"--filetype", "1", "--filter", "udp", "--filepath", dir, "--preload", p},
                       payloads.size() + 1);
            EXPECT_EQ(o.status, 0) << o.err;
            std::vector<std::string> expected = payloads;
            expected.push_back("uncompressed one");
            EXPECT_EQ(o.datagrams, expected);

            write_file(dir_.file("plain." + name), compress(format, plain));
            o = replay({"--filepath", dir_.file("plain." + name), "--preload", p}, chunks.size());
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.datagrams, chunks);
        }
    }
}

// Standard input and a named pipe feed a replay as a file would; a second pass needs the
// input kept in memory.
TEST_F(StreamedInputE2E, StandardInputAndNamedPipes) {
    std::vector<frame_t> frames;
    std::vector<std::string> payloads;
    for (int i = 0; i < 20; ++i) {
        payloads.push_back("message " + std::to_string(i));
        frames.push_back(udp_frame(payloads.back()));
    }
    write_capture(dir_.file("feed.pcap"), frames);
    write_file(dir_.file("feed.pcap.zst"),
               compress(compression::zstd, read_all(dir_.file("feed.pcap"))));
    for (const char* input : {"feed.pcap", "feed.pcap.zst"}) {
        SCOPED_TRACE(input);
        outcome o = replay({"--filetype", "1", "--filter", "udp", "--filepath", "-"},
                           payloads.size(), dir_.file(input));
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.datagrams, payloads);
    }
    // Two passes of standard input, preloaded.
    outcome o = replay({"--filetype", "1", "--filter", "udp", "--filepath", "-", "--loopback", "2",
                        "--preload", "1"},
                       2 * payloads.size(), dir_.file("feed.pcap.zst"));
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string> twice = payloads;
    twice.insert(twice.end(), payloads.begin(), payloads.end());
    EXPECT_EQ(o.datagrams, twice);
    // ... and refused without the preload.
    const run_result refused =
        run_binary({"--filetype", "1", "--filter", "udp", "--filepath", "-", "--loopback", "2"});
    EXPECT_EQ(refused.status.code, 2);
    EXPECT_NE(refused.err.find("refused: --loopback other than 1 with --filepath -, which can "
                               "be read only once, needs --preload 1"),
              std::string::npos)
        << refused.err;
    // A window in seconds into the input needs its first message before the window applies:
    // a parameter error before anything is read, naming the option and the input, and no
    // refusal for an absolute window.
    struct window_case {
        std::vector<std::string> args;
        std::string refusal;  // empty: the run goes
    };
    const window_case windows[] = {
        {{"--from", "0.1"},
         "refused: --from 0.1 in seconds into the input needs an input that can be read twice, "
         "not --filepath -; give it as Unix seconds or ISO 8601"},
        {{"--from", "1700000000", "--to", "2.5"},
         "refused: --to 2.5 in seconds into the input needs an input that can be read twice, "
         "not --filepath -; give it as Unix seconds or ISO 8601"},
        {{"--from", "1700000000"}, ""},
    };
    for (const window_case& w : windows) {
        SCOPED_TRACE(testing::PrintToString(w.args));
        std::vector<std::string> args = {"--filetype", "1", "--filter", "udp", "--filepath", "-"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        const outcome r = replay(args, 0, dir_.file("feed.pcap"));
        if (w.refusal.empty()) {
            EXPECT_NE(r.status, 2) << r.err;
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, w.refusal + "\n");
        }
    }

    // A named pipe, written by another program as a capture is being taken (a pcap writer
    // that flushes record by record, as tcpdump -U -w - does).
    const std::string fifo = dir_.file("live");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        const std::string bytes = read_all(dir_.file("feed.pcap"));
        for (size_t at = 0; at < bytes.size(); at += 37) {
            out.write(bytes.data() + at,
                      static_cast<std::streamsize>(std::min<size_t>(37, bytes.size() - at)));
            out.flush();
        }
    });
    o = replay({"--filetype", "1", "--filter", "udp", "--filepath", fifo}, payloads.size());
    writer.join();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.datagrams, payloads);
}

// A capture written live to a named pipe, record by record with a pause after each (tcpdump
// -U -w - on a quiet feed), plain or compressed member by member: each record's datagram goes
// out before the next record is written. The reader's layers asked for whole blocks (256 KiB)
// and waited for them, so a live feed went out only when the pipe closed.
TEST_F(StreamedInputE2E, ALiveCaptureGoesOutAsItIsWritten) {
    std::signal(SIGPIPE, SIG_IGN);  // a sender that died shows as a failed write
    std::vector<std::string> payloads;
    std::vector<frame_t> frames;
    for (int i = 0; i < 4; ++i) {
        payloads.push_back("live message " + std::to_string(i));
        frames.push_back(udp_frame(payloads.back()));
    }
    // The file's pieces as a writer flushes them: its header, then one record each.
    write_capture(dir_.file("live.pcap"), frames);
    const std::string pcap = read_all(dir_.file("live.pcap"));
    std::vector<std::string> pcap_pieces = {pcap.substr(0, 24)};
    for (size_t i = 0, at = 24; i < frames.size(); at += 16 + frames[i].size(), ++i) {
        pcap_pieces.push_back(pcap.substr(at, 16 + frames[i].size()));
    }
    pcapng_writer ng;
    ng.section().interface(1);
    std::vector<size_t> cuts = {ng.size()};
    for (size_t i = 0; i < frames.size(); ++i) {
        ng.enhanced(0, 1'700'000'000'000'000 + i, frames[i]);
        cuts.push_back(ng.size());
    }
    const std::string ng_bytes(ng.bytes().begin(), ng.bytes().end());
    std::vector<std::string> ng_pieces;
    for (size_t i = 0, at = 0; i < cuts.size(); at = cuts[i], ++i) {
        ng_pieces.push_back(ng_bytes.substr(at, cuts[i] - at));
    }
    const auto members = [](compression format, std::vector<std::string> pieces) {
        for (std::string& piece : pieces) {
            piece = compress(format, piece);
        }
        return pieces;
    };
    const struct {
        const char* name;
        std::vector<std::string> pieces;
    } cases[] = {
        {"pcap", pcap_pieces},
        {"pcapng", ng_pieces},
        {"pcap, gzip", members(compression::gzip, pcap_pieces)},
        {"pcapng, zstd", members(compression::zstd, ng_pieces)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fifo = dir_.file("live_" + std::to_string(&c - cases));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        process_runner sender;
        sender.start({"--filetype", "1", "--filter", "udp", "--filepath", fifo, "--protocol", "udp",
                      "--port", std::to_string(receiver.port()), "--exit-when-done", "1"});
        int fd = -1;
        // Without a reader yet, opening for writing without blocking fails with ENXIO.
        ASSERT_TRUE(wait_until([&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0 || errno != ENXIO;
        }));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);  // blocking writes from here on
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const std::string& piece = c.pieces[i];
            ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            if (i > 0) {
                // This record's datagram, while the pipe stays open with nothing more in it.
                EXPECT_TRUE(receiver.wait_for_count(i, std::chrono::seconds(5)))
                    << "record " << i << " not sent while the writer waits\n"
                    << sender.stderr_text();
            }
        }
        ::close(fd);
        const auto status = sender.wait_exit(std::chrono::seconds(10));
        ASSERT_TRUE(status) << "still running after the writer closed the pipe";
        EXPECT_EQ(status->code, 0) << sender.stderr_text();
        EXPECT_TRUE(receiver.wait_for_count(payloads.size()));
        EXPECT_EQ(receiver.datagrams(), payloads);
    }
}

// A compressed capture cut before its file header could be decoded, from a file and from
// standard input: the line names the decompressor's reason, not the "Input/output error" its
// failed read left with libpcap, and the run that could replay nothing ends with status 1.
TEST_F(StreamedInputE2E, CompressedCaptureCutInsideItsHeaderSaysWhy) {
    write_capture(dir_.file("feed.pcap"), {udp_frame("never sent")});
    const std::string capture = read_all(dir_.file("feed.pcap"));
    for (const compression format : FORMATS) {
        const std::string name(details::compression_name(format));
        const std::string path = dir_.file("cut.pcap." + name);
        write_file(path, compress(format, capture).substr(0, 12));
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(name + (piped ? " on standard input" : " from a file"));
            const outcome o =
                replay({"--filetype", "1", "--filter", "udp", "--filepath", piped ? "-" : path}, 0,
                       piped ? path : "");
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_TRUE(o.datagrams.empty());
            const std::string line =
                "Open pcap file failed! Error message: the " + name + " stream ends ";
            EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
            EXPECT_NE(o.err.find(" (" + std::string(piped ? "-" : path) + ")\n"), std::string::npos)
                << o.err;
            EXPECT_EQ(o.err.find("Input/output error"), std::string::npos) << o.err;
        }
    }
}

// A compressed capture damaged in the middle, or cut short: what precedes the damage is sent,
// the line names the file, the record and the reason, and the run ends with status 1. A byte
// flipped inside deflate data may decode to wrong bytes before gzip's checksum can tell, so
// the reader may be the first to see it; a cut stream is the decompressor's to name.
TEST_F(StreamedInputE2E, DamagedCompressedStreamIsDamagedInput) {
    std::vector<frame_t> frames;
    for (int i = 0; i < 2000; ++i) {
        frames.push_back(udp_frame(pattern_payload(200, static_cast<uint8_t>(i))));
    }
    write_capture(dir_.file("feed.pcap"), frames);
    const std::string gz = compress(compression::gzip, read_all(dir_.file("feed.pcap")));
    std::string flipped = gz;
    flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x55);
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;  // a word the line must hold; empty for any
    } cases[] = {
        {"flipped", flipped, ""},
        {"cut", gz.substr(0, gz.size() / 2), "gzip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(std::string(c.name) + ".pcap.gz");
        write_file(path, c.bytes);
        const outcome o = replay({"--filetype", "1", "--filter", "udp", "--filepath", path}, 1);
        EXPECT_EQ(o.status, 1);
        EXPECT_GT(o.datagrams.size(), 0u);
        EXPECT_LT(o.datagrams.size(), frames.size());
        const std::vector<std::string> lines = lines_of(without_summary(o.err));
        ASSERT_EQ(lines.size(), 1u) << o.err;
        EXPECT_EQ(lines[0].rfind(path + ": cannot read record ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("; the rest of the file is skipped"), std::string::npos)
            << lines[0];
        EXPECT_EQ(summary_of(o.err)["damaged_inputs"], "1");
    }
}

// A stop while a pipe's writer is slow, wherever the bytes read so far end: inside the file
// header, inside a record or a block, or at the end of a compressed member whose record is
// cut. The stop ends the read; what was there is no damaged input: no line names the file,
// nothing is counted as damaged and the status is 0. It said the capture could not be opened,
// or named a record cut short and ended with status 1.
TEST_F(StreamedInputE2E, AStopWhileAPipeWaitsIsNoDamage) {
    std::signal(SIGPIPE, SIG_IGN);  // a sender that ended shows as a failed write
    const std::vector<frame_t> frames = {udp_frame("first record"), udp_frame("second record")};
    write_capture(dir_.file("feed.pcap"), frames);
    const std::string pcap = read_all(dir_.file("feed.pcap"));
    const size_t first_record_end = 24 + 16 + frames[0].size();
    pcapng_writer ng;
    ng.section().interface(1);
    ng.enhanced(0, 1'700'000'000'000'000, frames[0]);
    const size_t first_block_end = ng.size();
    ng.enhanced(0, 1'700'000'000'000'001, frames[1]);
    const std::string ng_bytes(ng.bytes().begin(), ng.bytes().end());
    const struct {
        const char* name;
        std::string written;  // what the writer gives before it waits
        size_t sent;          // the datagrams it holds whole
    } cases[] = {
        {"pcap, inside the file header", pcap.substr(0, 10), 0},
        {"pcap, inside a record", pcap.substr(0, first_record_end + 20), 1},
        {"pcapng, inside a block", ng_bytes.substr(0, first_block_end + 20), 1},
        {"pcap, gzip member ending inside a record",
         compress(compression::gzip, pcap.substr(0, first_record_end + 20)), 1},
    };
    for (const auto& c : cases) {
        for (const bool preload : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (preload ? ", preloaded" : ""));
            const std::string fifo =
                dir_.file("slow_" + std::to_string(&c - cases) + (preload ? "_p" : ""));
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            udp_peer receiver;
            ASSERT_TRUE(receiver.ok());
            process_runner sender;
            sender.start({"--filetype", "1", "--filter", "udp", "--filepath", fifo, "--protocol",
                          "udp", "--port", std::to_string(receiver.port()), "--exit-when-done", "1",
                          "--preload", preload ? "1" : "0"});
            int fd = -1;
            ASSERT_TRUE(wait_until([&] {
                fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0 || errno != ENXIO;
            }));
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, c.written.data(), c.written.size()),
                      static_cast<ssize_t>(c.written.size()));
            // The sender has taken every byte and waits for more.
            EXPECT_TRUE(wait_until([&] {
                int queued = -1;
                return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
            }));
            if (!preload) {
                EXPECT_TRUE(receiver.wait_for_count(c.sent)) << sender.stderr_text();
            }
            sender.send_signal(SIGTERM);
            const auto status = sender.wait_exit(std::chrono::seconds(10));
            ::close(fd);
            ASSERT_TRUE(status) << "still running after SIGTERM";
            EXPECT_EQ(status->code, 0) << sender.stderr_text();
            const std::string err = sender.stderr_text();
            EXPECT_EQ(without_summary(err), "") << err;
            EXPECT_EQ(summary_of(err).count("damaged_inputs"), 0u) << err;
        }
    }
}

// A listing stopped before the end of its input says that its counts are of the part read:
// they passed for the whole capture's (SIGINT on a big file printed "messages=679882" for
// 2,000,000). A listing read to its end says nothing of the kind.
TEST_F(StreamedInputE2E, AListingStoppedPartwaySaysSo) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<frame_t> frames = {udp_frame("one"), udp_frame("two")};
    write_capture(dir_.file("feed.pcap"), frames);
    const std::string pcap = read_all(dir_.file("feed.pcap"));
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "to the end");
        const std::string fifo = dir_.file(stopped ? "listed_stopped" : "listed_whole");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        process_runner lister;
        lister.start(
            {"--filetype", "1", "--filter", "udp", "--filepath", fifo, "--list-destinations"});
        int fd = -1;
        ASSERT_TRUE(wait_until([&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0 || errno != ENXIO;
        }));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, pcap.data(), pcap.size()), static_cast<ssize_t>(pcap.size()));
        EXPECT_TRUE(wait_until([&] {
            int queued = -1;
            return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
        }));
        // Stopped while the pipe is still open, so the stop and not the pipe's end ends it.
        if (stopped) {
            lister.send_signal(SIGINT);
        } else {
            ::close(fd);
        }
        const auto status = lister.wait_exit(std::chrono::seconds(10));
        if (stopped) {
            ::close(fd);
        }
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0) << lister.stderr_text();
        // Stopped, the counts are of what the listing had taken when the signal came, which
        // the bytes having left the pipe do not tell.
        EXPECT_NE(lister.stdout_text().find(stopped ? "total destinations="
                                                    : "total destinations=1 messages=2 bytes="),
                  std::string::npos)
            << lister.stdout_text();
        EXPECT_EQ(lister.stderr_text(),
                  stopped ? "stopped: the listing counts the input read up to the stop, not all "
                            "of it\n"
                          : "")
            << lister.stderr_text();
    }
}

}  // namespace
}  // namespace kor::test

// The message sources over real files, pass by pass: damage met between and during passes,
// the line that says why a capture gave nothing, a plain input that is a capture, and plain
// files handed out as references to their bytes.
#include "source/capture_source.h"
#include "source/chunk_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stats/run_counters.h"
#include "support/capture_writer.h"
#include "support/compressed_data.h"
#include "support/pcapng_writer.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"

namespace kor::test {
namespace {

// What one pass emitted, and what it wrote on standard error.
struct pass_outcome {
    std::vector<std::string> messages;
    std::string err;
    pass_result result;
};

// A message's bytes, read from its file when it refers to one.
std::string contents(const dataBuffer& msg) {
    if (msg.file == nullptr) {
        return {msg.buf, msg.length};
    }
    std::string bytes(msg.length, '\0');
    const ssize_t n =
        pread(msg.file->fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(msg.file_offset));
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

pass_outcome run_one_pass(message_source& source, const emit_fn& also = {}) {
    pass_outcome o;
    // Standard output takes the capture reader's description lines.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.result = source.run_pass([&](data_t msg) {
        o.messages.push_back(contents(*msg));
        return also ? also(std::move(msg)) : true;
    });
    o.err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return o;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MessageSource : public ::testing::Test {
protected:
    // prepare() with its standard output and error swallowed (the description lines).
    void prepare(message_source& source) {
        source.attach_counters(counters_);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        source.prepare();
        testing::internal::GetCapturedStdout();
        prepare_err_ = testing::internal::GetCapturedStderr();
    }

    temp_dir dir_;
    run_counters counters_;
    std::string prepare_err_;
};

// A capture cut between two passes: the pass that meets the cut names it and counts it; the
// next pass over the file made whole again is clean. The damage is said once per pass.
TEST_F(MessageSource, CaptureCutBetweenPassesIsReportedInThatPass) {
    const std::string path = dir_.file("feed.pcap");
    write_capture(path, {udp_frame("one"), udp_frame("two"), udp_frame("three")});
    const std::string whole = read_all(path);
    capture_source source(stdio_diagnostics(), {path}, "udp", {});
    prepare(source);

    const pass_outcome first = run_one_pass(source);
    EXPECT_EQ(first.messages, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(first.err, "");

    write_file(path, whole.substr(0, whole.size() - 2));
    for (int pass = 2; pass <= 3; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const pass_outcome cut = run_one_pass(source);
        EXPECT_EQ(cut.messages, (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(cut.err, path +
                               ": cannot read record 3: truncated dump file; tried to read 47 "
                               "captured bytes, only got 45; the rest of the file is skipped\n");
        EXPECT_EQ(cut.result.files_replayed, 1u);
    }
    EXPECT_EQ(counters_.damaged_inputs.get(), 2u);

    write_file(path, whole);
    EXPECT_EQ(run_one_pass(source).err, "");
    EXPECT_EQ(counters_.damaged_inputs.get(), 2u);
}

// A plain file cut while a pass reads it: the chunks read before are sent, the rest of the
// file is gone, and the line says where the file ended against the size it had.
TEST_F(MessageSource, PlainFileThatShrinksDuringAPassIsReported) {
    const std::string path = dir_.file("data");
    write_file(path, std::string(5000, 'x'));
    chunk_source source(stdio_diagnostics(), {path}, 1000, false);
    prepare(source);
    const pass_outcome o = run_one_pass(source, [&](data_t) {
        // After the first chunk: the file now ends at 2500 bytes.
        EXPECT_EQ(truncate(path.c_str(), 2500), 0);
        return true;
    });
    EXPECT_EQ(o.messages.size(), 3u);
    EXPECT_EQ(o.messages.back(), std::string(500, 'x'));
    EXPECT_EQ(o.err, path +
                         ": cannot read at byte 2500: the file ends there, but held 5000 bytes "
                         "when it was opened (it shrank while it was read); the rest of the "
                         "file is skipped\n");
    EXPECT_EQ(counters_.damaged_inputs.get(), 1u);
}

// A capture cut at a record's end while a pass reads it, pcap or pcapng: libpcap and the
// pcapng reader see a clean end there, so only the size the file had tells that the rest is
// gone. The records before the cut are sent; the line names the record, where the file now
// ends and the size it had, and counts the file as damaged. The capture was said to have
// ended well before, losing the rest without a word.
TEST_F(MessageSource, CaptureThatShrinksAtARecordEndDuringAPassIsReported) {
    constexpr size_t RECORDS = 2000;
    constexpr size_t KEPT = 1000;
    std::vector<frame_t> frames;
    for (size_t i = 0; i < RECORDS; ++i) {
        frames.push_back(udp_frame(pattern_payload(200, static_cast<uint8_t>(i))));
    }
    // The byte offsets at which each format's records end, from the first one's end on.
    const std::string pcap_path = dir_.file("feed.pcap");
    write_capture(pcap_path, frames);
    std::vector<size_t> pcap_ends;
    for (size_t i = 0, at = 24; i < RECORDS; ++i) {
        at += 16 + frames[i].size();
        pcap_ends.push_back(at);
    }
    const std::string ng_path = dir_.file("feed.pcapng");
    pcapng_writer ng;
    ng.section().interface(1);
    std::vector<size_t> ng_ends;
    for (size_t i = 0; i < RECORDS; ++i) {
        ng.enhanced(0, 1'700'000'000'000'000 + i, frames[i]);
        ng_ends.push_back(ng.size());
    }
    ng.write(ng_path);
    const struct {
        const std::string& path;
        const std::vector<size_t>& ends;
    } cases[] = {{pcap_path, pcap_ends}, {ng_path, ng_ends}};
    uint64_t damaged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t size = c.ends.back();
        ASSERT_EQ(std::filesystem::file_size(c.path), size);
        capture_source source(stdio_diagnostics(), {c.path}, "udp", {});
        prepare(source);
        bool cut = false;
        const pass_outcome o = run_one_pass(source, [&](data_t) {
            // After the first message: the file now ends with record KEPT.
            if (!cut) {
                cut = true;
                EXPECT_EQ(truncate(c.path.c_str(), static_cast<off_t>(c.ends[KEPT - 1])), 0);
            }
            return true;
        });
        EXPECT_EQ(o.messages.size(), KEPT);
        EXPECT_EQ(o.err, c.path + ": cannot read record " + std::to_string(KEPT + 1) +
                             ": the file ends at byte " + std::to_string(c.ends[KEPT - 1]) +
                             ", but held " + std::to_string(size) +
                             " bytes when it was opened (it shrank while it was read); the rest "
                             "of the file is skipped\n");
        EXPECT_EQ(counters_.damaged_inputs.get(), ++damaged);

        // The file as it is now, read again: whole, so clean.
        const pass_outcome again = run_one_pass(source);
        EXPECT_EQ(again.messages.size(), KEPT);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(counters_.damaged_inputs.get(), damaged);
    }
}

// A capture that gives no message says why in one line, with what helps: how many frames it
// read, the capture's time span in a form --from takes, and a hint at the likely mistake.
TEST_F(MessageSource, EmptyCaptureSaysWhy) {
    layered_options vlan;
    vlan.vlan_tpids = {0x8100};
    const std::string tagged = dir_.file("vlan.pcap");
    write_capture(tagged, {layered_frame("a", vlan), layered_frame("b", vlan)});
    const std::string tcp = dir_.file("tcp.pcap");
    write_capture(tcp, {tcp_frame("c")});
    const std::string empty = dir_.file("empty.pcap");
    write_capture(empty, {});
    const std::string acks = dir_.file("acks.pcap");
    write_capture(acks, {tcp_frame("", {.tcp_flags = 0x10})});
    // write_capture stamps records 1 ms apart from 1700000000 s on: 2023-11-14T22:13:20Z.
    const std::string span = "the capture spans 2023-11-14T22:13:20Z to 2023-11-14T22:13:20.001Z";
    struct Case {
        std::string name;
        std::string path;
        std::string filter;
        capture_window window;
        std::string line;  // after "<path>: "
    };
    capture_window late;
    late.from = time_text{true, 1800000000LL * 1000000000};
    const std::vector<Case> cases = {
        {"vlan",
         tagged,
         "udp",
         {},
         "no frame of its 2 frames passed the filter \"udp\"; frames carry VLAN tags, which the "
         "filter does not look behind: try \"vlan and udp\"; " +
             span},
        {"other transport",
         tcp,
         "udp",
         {},
         "no frame of its 1 frame passed the filter \"udp\"; frames carry the other transport "
         "(the filter's word \"tcp\" or \"udp\" chooses which payload is taken); the capture "
         "spans 2023-11-14T22:13:20Z to 2023-11-14T22:13:20Z"},
        {"window", tagged, "vlan and udp", late,
         "none of its 2 frames lies in the window 2027-01-15T08:00:00Z to (end); " + span},
        {"no frame", empty, "udp", {}, "the capture holds no frame"},
        {"no payload",
         acks,
         "tcp",
         {},
         "1 frame of its 1 frame passed the filter \"tcp\", none with a payload to send (the "
         "summary counts what was skipped)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_options options;
        options.window = c.window;
        capture_source source(stdio_diagnostics(), {c.path}, c.filter, options);
        prepare(source);
        const pass_outcome first = run_one_pass(source);
        EXPECT_TRUE(first.messages.empty());
        EXPECT_EQ(first.err, c.path + ": " + c.line + "\n");
        // Said once: a later pass of the same file would say the same.
        EXPECT_EQ(run_one_pass(source).err, "");
    }
}

// A plain input that begins like a capture file is sent as it is, with a warning that names
// the file and the option that replays its packets.
TEST_F(MessageSource, PlainInputThatIsACaptureIsWarnedAbout) {
    const std::string capture = dir_.file("feed.pcap");
    write_capture(capture, {udp_frame("x")});
    const std::string plain = dir_.file("plain");
    write_file(plain, "plain bytes");
    chunk_source source(stdio_diagnostics(), {capture, plain}, 10240, false);
    prepare(source);
    EXPECT_EQ(prepare_err_, capture +
                                " begins like a capture file; it is sent as plain bytes "
                                "(--filetype 1 replays its packets)\n");
    const pass_outcome o = run_one_pass(source);
    ASSERT_EQ(o.messages.size(), 2u);
    EXPECT_EQ(o.messages[0], read_all(capture));
}

// Where the engine can take them, regular files kept as plain bytes go as references cut
// exactly as a read cuts them (whole chunks, a short one at the end, the flags of the first);
// a preload, a compressed file and a pipe still hand out bytes. Either way the bytes are the
// file's, and the pass's progress counts them alike.
TEST_F(MessageSource, PlainFilesGoAsReferencesWhereTheEngineTakesThem) {
    const std::string content = pattern_payload(25000);
    write_file(dir_.file("plain"), content);
    write_file(dir_.file("plain.gz"), compress(details::compression::gzip, content));
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool allow;
        bool preload;
        bool references;
    };
    for (const Case& c : {Case{"plain", true, false, true}, Case{"plain", false, false, false},
                          Case{"plain", true, true, false}, Case{"plain.gz", true, false, false},
                          Case{"fifo", true, false, false}}) {
        SCOPED_TRACE(std::string(c.name) + (c.allow ? " allowed" : "") +
                     (c.preload ? " preloaded" : ""));
        const std::string path = dir_.file(c.name);
        std::thread writer;
        if (std::string(c.name) == "fifo") {
            writer = std::thread([&] { write_file(path, content); });
        }
        chunk_source source(stdio_diagnostics(), {path}, 4096, c.preload);
        if (c.allow) {
            source.allow_file_messages();
        }
        source.attach_counters(counters_);
        source.prepare();
        std::vector<data_t> owned;
        const pass_outcome o = run_one_pass(source, [&](data_t msg) {
            owned.push_back(std::move(msg));
            return true;
        });
        if (writer.joinable()) {
            writer.join();
        }
        std::string all;
        for (size_t i = 0; i < owned.size(); ++i) {
            const dataBuffer& m = *owned[i];
            EXPECT_EQ(m.file != nullptr, c.references) << "message " << i;
            EXPECT_EQ(m.flags, i == 0 ? MSG_FILE_START | MSG_PASS_START : 0u) << "message " << i;
            EXPECT_EQ(m.length, i + 1 < owned.size() ? 4096u : content.size() % 4096)
                << "message " << i;
            if (c.references) {
                EXPECT_EQ(m.file_offset, i * 4096) << "message " << i;
            }
            all += o.messages[i];
        }
        EXPECT_TRUE(all == content) << all.size() << " bytes";
        EXPECT_EQ(o.err, "");
        // The input's position counts the file's own bytes: compressed ones for plain.gz.
        EXPECT_EQ(counters_.pass_bytes_done.get(), std::string(c.name) == "plain.gz"
                                                       ? std::filesystem::file_size(path)
                                                       : content.size());
        counters_.pass_bytes_done.set(0);
    }
}

// The window's start, which the capture-time schedule counts from: a --from in seconds into
// the input is resolved against the input's first message, an absolute one is itself.
TEST_F(MessageSource, WindowStartIsResolvedAgainstTheFirstMessage) {
    const std::string path = dir_.file("feed.pcap");
    // Stamped 1 ms apart from 1700000000 s on.
    write_capture(path, {udp_frame("one"), udp_frame("two"), udp_frame("three")});
    const int64_t first = 1700000000LL * 1000000000;
    const struct {
        const char* name;
        std::optional<time_text> from;
        std::optional<int64_t> start;
    } cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"relative", time_text{false, 1500000}, first + 1500000},
        {"absolute", time_text{true, first + 7}, first + 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_options options;
        options.window.from = c.from;
        capture_source source(stdio_diagnostics(), {path}, "udp", options);
        prepare(source);
        EXPECT_EQ(source.window_start_ns(), c.start);
    }
}

}  // namespace
}  // namespace kor::test

// How long the binary takes from its start to its first datagram with --from 10, 50 and 90 %
// into a big capture: seeking (the uncompressed capture by name) against reading through (the
// same bytes on standard input, which cannot seek), with the capture in the page cache (warm)
// and dropped from it (cold: posix_fadvise DONTNEED on the file alone, so other work on the
// machine keeps its cache). The capture, market-data-like UDP datagrams of 60 to 1,400 bytes
// 100 µs apart (some 7 MB of capture a second), is generated in a temporary directory and
// removed at the end; with less free disk than it needs plus 4 GiB, a smaller one is made and
// the line says so.
//   seek_timing [--gigabytes=10] [--rounds=5] [--dir=/tmp]
// Prints one row per case: the median and the range of the rounds (read-through cold runs
// once per point: each reads gigabytes from disk).
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fd.h"
#include "bench/support/child_process.h"
#include "bench/support/loopback.h"
#include "bench/support/scratch_files.h"
#include "bench/support/spread.h"
#include "support/capture_writer.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int64_t START_NS = int64_t{1'700'000'000} * 1'000'000'000;
constexpr int64_t STEP_NS = 100'000;

struct capture_file {
    std::string path;
    uint64_t bytes = 0;
    int64_t last_ns = 0;
};

// Records until `bytes` are written; returns what was written.
capture_file write_capture(const std::string& path, uint64_t bytes) {
    capture_file c{path, 0, START_NS};
    // A few hundred distinct frames, cycled: generating is then bound by the disk.
    std::vector<kor::test::frame_t> frames;
    for (size_t i = 0; i < 397; ++i) {
        frames.push_back(kor::test::udp_frame(
            kor::test::pattern_payload(60 + (i * 7919) % 1341, static_cast<uint8_t>(i))));
    }
    kor::test::capture_writer w(path);
    uint64_t written = 24;
    for (uint64_t i = 0; written < bytes; ++i) {
        const kor::test::frame_t& f = frames[i % frames.size()];
        c.last_ns = START_NS + static_cast<int64_t>(i) * STEP_NS;
        w.add_at(f, c.last_ns);
        written += 16 + f.size();
    }
    w.close();
    c.bytes = written;
    return c;
}

// Seconds from the start of the binary to the first datagram it sends, with --from `from_ns`;
// the capture comes by name or (`through`) on standard input. The process is then ended by
// its pid.
double time_to_first(const char* binary, const std::string& capture, int64_t from_ns,
                     bool through) {
    const kor::unique_fd sock = kor::bench::udp_socket(kor::bench::loopback_of(false, 0));
    const std::string from = std::to_string(from_ns / 1'000'000'000) + "." +
                             std::to_string(1'000'000'000 + from_ns % 1'000'000'000).substr(1);
    const std::vector<std::string> args = {
        "--filetype", "1",          "--filter",
        "udp",        "--filepath", through ? "-" : capture,
        "--protocol", "udp",        "--ip",
        "127.0.0.1",  "--port",     std::to_string(kor::bench::local_port(sock.get())),
        "--from",     from};
    const auto started = clock_type::now();
    kor::bench::child_process sender(binary, args, {.in_path = through ? capture : std::string()});
    double seconds = -1;
    pollfd pfd{sock.get(), POLLIN, 0};
    // Reading a cold capture through takes tens of seconds.
    while (clock_type::now() - started < std::chrono::minutes(5)) {
        if (::poll(&pfd, 1, 100) > 0) {
            seconds = std::chrono::duration<double>(clock_type::now() - started).count();
            break;
        }
        if (sender.try_reap()) {
            break;
        }
    }
    sender.kill_and_reap();
    if (seconds < 0) {
        throw std::runtime_error("no datagram from " + std::string(binary));
    }
    return seconds;
}

std::string shown(double seconds) {
    char text[64];
    if (seconds < 1) {
        std::snprintf(text, sizeof(text), "%.1f ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof(text), "%.2f s", seconds);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    kor::bench::capture_tool_options options{.gigabytes = 10, .rounds = 5};
    for (int i = 1; i < argc; ++i) {
        if (!options.take(argv[i])) {
            std::fprintf(stderr, "usage: seek_timing [--gigabytes=10] [--rounds=5] [--dir=D]\n");
            return 2;
        }
    }
    const double gigabytes = options.gigabytes;
    const int rounds = options.rounds;
    const char* binary = REPLAY_SENDER_BINARY;
    int status = 0;
    try {
        const kor::bench::scratch_dir scratch(options.dir, "seek_timing");
        const std::string& work = scratch.path();
        const std::string path = work + "/big.pcap";
        const uint64_t free_bytes = kor::bench::free_bytes(work);
        const uint64_t reserve = uint64_t{4} << 30;
        auto want = static_cast<uint64_t>(gigabytes * 1e9);
        if (free_bytes < want + reserve) {
            const uint64_t smaller = free_bytes > 2 * reserve ? free_bytes - 2 * reserve : 0;
            std::printf("seek_timing: %.1f GB free on %s, too little for %.1f GB: %.1f GB\n",
                        static_cast<double>(free_bytes) / 1e9, work.c_str(), gigabytes,
                        static_cast<double>(smaller) / 1e9);
            want = smaller;
        }
        if (want < (uint64_t{1} << 30)) {
            throw std::runtime_error("not even 1 GB of disk to spare");
        }
        const auto generating = clock_type::now();
        const capture_file c = write_capture(path, want);
        std::printf("seek_timing: %.2f GB capture of %.0f s written in %.0f s\n",
                    static_cast<double>(c.bytes) / 1e9,
                    static_cast<double>(c.last_ns - START_NS) / 1e9,
                    std::chrono::duration<double>(clock_type::now() - generating).count());
        std::printf("| --from | seek warm | read-through warm | seek cold | read-through cold |\n");
        std::printf("|---|---|---|---|---|\n");
        for (const int pct : {10, 50, 90}) {
            const int64_t from = START_NS + (c.last_ns - START_NS) / 100 * pct;
            std::vector<double> seek_warm, through_warm, seek_cold, through_cold;
            kor::bench::warm_up(path);
            for (int r = 0; r < rounds; ++r) {
                seek_warm.push_back(time_to_first(binary, path, from, false));
            }
            for (int r = 0; r < std::min(rounds, 3); ++r) {
                through_warm.push_back(time_to_first(binary, path, from, true));
            }
            for (int r = 0; r < rounds; ++r) {
                kor::bench::drop_from_cache(path);
                seek_cold.push_back(time_to_first(binary, path, from, false));
            }
            kor::bench::drop_from_cache(path);
            through_cold.push_back(time_to_first(binary, path, from, true));
            const auto cell = [](const std::vector<double>& v) {
                const kor::bench::spread f = kor::bench::spread_of(v);
                return v.size() == 1
                           ? shown(f.median)
                           : shown(f.median) + " (" + shown(f.low) + " .. " + shown(f.high) + ")";
            };
            std::printf("| %d %% | %s | %s | %s | %s |\n", pct, cell(seek_warm).c_str(),
                        cell(through_warm).c_str(), cell(seek_cold).c_str(),
                        cell(through_cold).c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "seek_timing: %s\n", e.what());
        status = 1;
    }
    return status;
}

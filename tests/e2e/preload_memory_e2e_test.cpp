// What a preloaded plain input costs the real binary: its resident memory once the preload is
// done, against the same run on a file of one chunk. The TCP sender listens only after the
// preload, and no client connects, so nothing is sent and nothing else grows meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/capture_writer.h"
#include "support/replay_fixture.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t MIB = 1ULL << 20;
constexpr uint64_t SETTLED = 64ULL << 10;

// A kB figure ("VmRSS:    1234 kB") of /proc/<pid>/status, in bytes; 0 when missing.
uint64_t status_bytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) {
            return std::stoull(line.substr(field.size() + 1)) * 1024U;
        }
    }
    return 0;
}

// Whether the process has a socket listening on 127.0.0.1:port (its /proc/<pid>/net/tcp).
bool listening(pid_t pid, uint16_t port) {
    char local[32];
    snprintf(local, sizeof(local), "0100007F:%04X", port);
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string address;
        std::string remote;
        std::string state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") {
            return true;
        }
    }
    return false;
}

// `size` bytes that are not all alike, written a mebibyte at a time.
void write_big_file(const std::string& path, uint64_t size) {
    std::string block = pattern_payload(MIB);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint64_t done = 0; done < size; done += MIB) {
        block[0] = static_cast<char>(done / MIB);
        out.write(block.data(), static_cast<std::streamsize>(std::min(MIB, size - done)));
    }
    ASSERT_TRUE(out.flush()) << "cannot write " << path;
}

struct memory {
    uint64_t rss = 0;
    uint64_t hwm = 0;
};

class PreloadMemoryE2E : public sender_test {
protected:
    // Runs the sender with --preload 1 on `path`, reads its memory once it listens (the
    // preload is then complete) and has stopped growing, and stops it.
    memory preloaded(const std::string& path) {
        port_ = free_port();
        start({"--filepath", path, "--preload", "1"});
        memory m;
        const pid_t pid = sender_.pid();
        EXPECT_TRUE(wait_until([&] { return listening(pid, port_); }, 60s))
            << "not listening on " << port_ << "; " << sender_.stderr_text();
        // Settled: three readings a tenth of a second apart within 64 KiB of each other.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        uint64_t last = status_bytes(pid, "VmRSS");
        int steady = 0;
        while (steady < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            const uint64_t now = status_bytes(pid, "VmRSS");
            steady = now + SETTLED >= last && now <= last + SETTLED ? steady + 1 : 0;
            last = now;
        }
        EXPECT_EQ(steady, 3) << "VmRSS still moving at " << last;
        m.rss = status_bytes(pid, "VmRSS");
        m.hwm = status_bytes(pid, "VmHWM");
        stop_with(SIGINT);
        return m;
    }
};

TEST_F(PreloadMemoryE2E, PreloadedPlainInputCostsItsOwnSize) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer's shadow memory grows with every byte the sender touches.
    GTEST_SKIP() << "resident memory is not the sender's own under the thread sanitizer";
#endif
    constexpr uint64_t SIZE = 256 * MIB;
    write_file(dir_.file("small"), pattern_payload(10240));
    write_big_file(dir_.file("big"), SIZE);
    // A directory is one region per file.
    std::filesystem::create_directory(dir_.file("parts"));
    write_big_file(dir_.file("parts/a"), SIZE / 2);
    std::filesystem::create_hard_link(dir_.file("parts/a"), dir_.file("parts/b"));
    if (HasFatalFailure()) {
        return;
    }

    const memory base = preloaded(dir_.file("small"));
    ASSERT_GT(base.rss, 0U);
    for (const char* input : {"big", "parts"}) {
        SCOPED_TRACE(input);
        const memory m = preloaded(dir_.file(input));
        const double growth = static_cast<double>(m.rss) - static_cast<double>(base.rss);
        const double peak = static_cast<double>(m.hwm) - static_cast<double>(base.hwm);
        const auto size = static_cast<double>(SIZE);
        EXPECT_LE(growth, 1.05 * size)
            << "VmRSS " << m.rss / MIB << " MiB, base " << base.rss / MIB << " MiB";
        // Held in full: a smaller growth would mean the memory was read too early.
        EXPECT_GE(growth, 0.95 * size) << "VmRSS " << m.rss / MIB << " MiB";
        // Nor was it held twice on the way, which a large input could not afford.
        EXPECT_LE(peak, 1.05 * size)
            << "VmHWM " << m.hwm / MIB << " MiB, base " << base.hwm / MIB << " MiB";
    }
}

}  // namespace
}  // namespace kor::test

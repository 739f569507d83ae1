// The stream read ahead on a thread of its own: the same bytes and the same end (damage at the
// same byte with the same reason, a stop) as the stream it reads, read by read; live bytes on
// a pipe handed on as they come; a stop and the stream's destruction end the thread's waits
// at once. gzip and xz are opened this way; the reader-thread stream is the reference.
#include "input/threaded_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/stop_token.h"
#include "input/decompressing_stream.h"
#include "input/fd_stream.h"
#include "input/input_stream.h"
#include "support/compressed_data.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using kor::details::byte_stream;
using kor::details::compression;
using kor::details::compression_name;
using kor::details::decoder_thread;
using kor::details::decodes_on_own_thread;
using kor::details::fd_ownership;
using kor::details::fd_stream;
using kor::details::open_input_stream;
using kor::details::threaded_stream;
using kor::test::capture_like_bytes;
using kor::test::compress;
using std::chrono::steady_clock;

constexpr size_t RING = threaded_stream::BLOCKS * threaded_stream::BLOCK;

// The threads of this process named as the decoder's thread is.
int decoder_threads() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "decompress") {
            ++count;
        }
    }
    closedir(tasks);
    return count;
}

// Whether a thread named as the decoder's is asleep (in a wait, not decoding).
bool decoder_thread_sleeps() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool sleeps = false;
    while (const dirent* task = readdir(tasks)) {
        const std::string at = std::string("/proc/self/task/") + task->d_name;
        std::string name;
        std::string stat;
        if (task->d_name[0] != '.' && std::getline(std::ifstream(at + "/comm"), name) &&
            name == "decompress" && std::getline(std::ifstream(at + "/stat"), stat)) {
            // The state follows the name in parentheses: "TID (NAME) S ...".
            const size_t close = stat.rfind(')');
            sleeps = sleeps || (close != std::string::npos && stat.substr(close + 2, 1) == "S");
        }
    }
    closedir(tasks);
    return sleeps;
}

// A pipe whose writing end the test holds: it writes what it likes, when it likes.
class test_pipe {
public:
    test_pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        read_fd_ = fds[0];
        write_fd_ = fds[1];
    }
    ~test_pipe() { close_writer(); }
    test_pipe(const test_pipe&) = delete;
    test_pipe& operator=(const test_pipe&) = delete;

    // The reading end; whoever takes it closes it.
    int read_fd() const { return read_fd_; }
    // All of `bytes`, blocking while the pipe is full. False once the reader has gone.
    bool write(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(write_fd_, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            at += static_cast<size_t>(n);
        }
        return true;
    }
    void close_writer() {
        if (write_fd_ >= 0) {
            close(write_fd_);
            write_fd_ = -1;
        }
    }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// Bytes held in memory, handed out in steps of odd sizes that run across the ring's blocks
// and its end, then ended cleanly or with `reason`.
class memory_source final : public byte_stream {
public:
    explicit memory_source(std::string bytes, std::string reason = {})
        : bytes_(std::move(bytes)), reason_(std::move(reason)) {}

    uint64_t source_position() const override { return at_ * 2; }  // "compressed" 2:1

private:
    size_t read_some(char* buf, size_t n) override {
        static constexpr size_t STEPS[] = {1, 4093, 65537, 262143, 262144, 300001, 17};
        const size_t step = std::min({n, bytes_.size() - at_, STEPS[steps_++ % 7]});
        if (step == 0) {
            if (!reason_.empty()) {
                fail(reason_);
            }
            return 0;
        }
        std::memcpy(buf, bytes_.data() + at_, step);
        at_ += step;
        return step;
    }

    std::string bytes_;
    std::string reason_;
    size_t at_ = 0;
    size_t steps_ = 0;
};

// What a reading of `stream` gave: the bytes, how it ended, and the source position it showed
// after every read (which must never run ahead of the bytes handed out).
struct reading {
    std::string bytes;
    std::string damage;
    std::string reason;
    bool stopped = false;
    uint64_t source_position = 0;
};

// Reads `stream` to its end in reads of `sizes` in turn (read, or read_available where
// `available`), checking each call's contract on the way.
reading read_through(byte_stream& stream, const std::vector<size_t>& sizes, bool available,
                     const std::function<void(uint64_t position)>& each = {}) {
    reading r;
    std::vector<char> buf(*std::max_element(sizes.begin(), sizes.end()));
    for (size_t i = 0;; ++i) {
        const size_t want = sizes[i % sizes.size()];
        const size_t got =
            available ? stream.read_available(buf.data(), want) : stream.read(buf.data(), want);
        EXPECT_LE(got, want);
        r.bytes.append(buf.data(), got);
        EXPECT_EQ(stream.position(), r.bytes.size());
        if (each) {
            each(stream.source_position());
        }
        if (available ? got == 0 : got < want) {
            break;
        }
        EXPECT_FALSE(stream.ended());
    }
    EXPECT_TRUE(stream.ended());
    EXPECT_EQ(stream.read(buf.data(), 1), 0u);
    EXPECT_EQ(stream.read_available(buf.data(), 1), 0u);
    r.damage = stream.damage();
    r.reason = stream.reason();
    r.stopped = stream.stopped();
    r.source_position = stream.source_position();
    return r;
}

const std::vector<std::vector<size_t>> READ_SIZES = {{1},
                                                     {7},
                                                     {10240},
                                                     {threaded_stream::BLOCK},
                                                     {threaded_stream::BLOCK + 1},
                                                     {RING + 3},
                                                     {3 * RING},
                                                     {1, 300000, 7, 1 << 20, 4093}};

TEST(ThreadedStream, GzipAndXzAloneGoToAThreadOfTheirOwn) {
    EXPECT_TRUE(decodes_on_own_thread(compression::gzip));
    EXPECT_TRUE(decodes_on_own_thread(compression::xz));
    EXPECT_FALSE(decodes_on_own_thread(compression::zstd));
    EXPECT_FALSE(decodes_on_own_thread(compression::lz4));
    EXPECT_FALSE(decodes_on_own_thread(compression::none));
    kor::test::temp_dir dir;
    const int before = decoder_threads();
    for (const compression format : {compression::gzip, compression::xz, compression::zstd,
                                     compression::lz4, compression::none}) {
        SCOPED_TRACE(std::string(compression_name(format)));
        const std::string data = capture_like_bytes(1000, 2);
        std::ofstream(dir.file("in"), std::ios::binary)
            << (format == compression::none ? data : compress(format, data));
        for (const decoder_thread thread : {decoder_thread::where_it_pays, decoder_thread::never}) {
            auto stream = open_input_stream(dir.file("in"), nullptr, thread);
            EXPECT_EQ(stream->format(), format);
            const bool own = thread == decoder_thread::where_it_pays &&
                             (format == compression::gzip || format == compression::xz);
            EXPECT_EQ(dynamic_cast<threaded_stream*>(stream.get()) != nullptr, own);
            std::string out(2000, '\0');
            EXPECT_EQ(stream->read(out.data(), out.size()), data.size());
        }
    }
    // Each stream's thread was joined when the stream went.
    EXPECT_EQ(decoder_threads(), before);
}

TEST(ThreadedStream, HandsOutTheSameBytesForAnyReadSizes) {
    const std::string data = capture_like_bytes(3 << 20, 4);
    kor::test::temp_dir dir;
    for (const compression format : {compression::gzip, compression::xz}) {
        const std::string packed = compress(format, data);
        std::ofstream(dir.file("in"), std::ios::binary) << packed;
        for (const std::vector<size_t>& sizes : READ_SIZES) {
            for (const bool available : {false, true}) {
                SCOPED_TRACE(std::string(compression_name(format)) + " reads of " +
                             std::to_string(sizes.front()) + (available ? ", available" : ""));
                auto stream = open_input_stream(dir.file("in"));
                ASSERT_NE(dynamic_cast<threaded_stream*>(stream.get()), nullptr);
                uint64_t last = 0;
                const reading r = read_through(*stream, sizes, available, [&](uint64_t at) {
                    EXPECT_GE(at, last);  // never backwards
                    last = at;
                });
                EXPECT_EQ(r.bytes.size(), data.size());
                EXPECT_TRUE(r.bytes == data);
                EXPECT_EQ(r.damage, "");
                EXPECT_FALSE(r.stopped);
                EXPECT_EQ(r.source_position, packed.size());
            }
        }
    }
}

TEST(ThreadedStream, StepsOfAnySizeRunAcrossTheRingInOrder) {
    // 13 MiB and a bit in steps that do not divide a block: every block and the ring's end
    // are crossed in the middle of a step, many times.
    std::string data(13 * (1 << 20) + 12345, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 2654435761U) >> 13);
    }
    for (const std::vector<size_t>& sizes : READ_SIZES) {
        SCOPED_TRACE("reads of " + std::to_string(sizes.front()));
        threaded_stream stream(std::make_unique<memory_source>(data), nullptr);
        const reading r = read_through(stream, sizes, false, [&](uint64_t at) {
            // Behind the bytes handed out by less than a block, and never ahead of them.
            EXPECT_LE(at, 2 * stream.position());
            EXPECT_GT(at + 2 * threaded_stream::BLOCK, 2 * stream.position());
        });
        EXPECT_TRUE(r.bytes == data);
        EXPECT_EQ(r.damage, "");
        EXPECT_EQ(r.source_position, 2 * data.size());
    }
}

TEST(ThreadedStream, ASourceThatBreaksOffEndsAfterItsLastByteWithItsReason) {
    const std::string data = capture_like_bytes(2 << 20, 5);
    for (const std::vector<size_t>& sizes : READ_SIZES) {
        SCOPED_TRACE("reads of " + std::to_string(sizes.front()));
        threaded_stream stream(std::make_unique<memory_source>(data, "the disk went away"),
                               nullptr);
        const reading r = read_through(stream, sizes, false);
        EXPECT_TRUE(r.bytes == data);
        EXPECT_EQ(r.damage,
                  "cannot read at byte " + std::to_string(data.size()) + ": the disk went away");
        EXPECT_EQ(r.reason, "the disk went away");
        EXPECT_FALSE(r.stopped);
    }
}

TEST(ThreadedStream, DamageComesAtTheSameByteWithTheSameReasonAsOnTheReadersThread) {
    const std::string data = capture_like_bytes(3 << 20, 6);
    kor::test::temp_dir dir;
    for (const compression format : {compression::gzip, compression::xz}) {
        const std::string packed = compress(format, data);
        std::string flipped = packed;
        flipped[packed.size() / 3] = static_cast<char>(flipped[packed.size() / 3] ^ 0x21);
        const struct {
            std::string what;
            std::string bytes;
        } cases[] = {
            {"cut at a tenth", packed.substr(0, packed.size() / 10)},
            {"cut at the half", packed.substr(0, packed.size() / 2)},
            {"without its last byte", packed.substr(0, packed.size() - 1)},
            {"its header alone", packed.substr(0, 12)},
            {"a byte flipped", flipped},
            {"text after it", packed + "text after it"},
        };
        for (const auto& c : cases) {
            std::ofstream(dir.file("in"), std::ios::binary) << c.bytes;
            for (const std::vector<size_t>& sizes :
                 {std::vector<size_t>{10240}, std::vector<size_t>{1, 300000, 7, 1 << 20}}) {
                SCOPED_TRACE(std::string(compression_name(format)) + " " + c.what + ", reads of " +
                             std::to_string(sizes.front()));
                auto threaded = open_input_stream(dir.file("in"));
                auto reference = open_input_stream(dir.file("in"), nullptr, decoder_thread::never);
                ASSERT_NE(dynamic_cast<threaded_stream*>(threaded.get()), nullptr);
                const reading got = read_through(*threaded, sizes, false);
                const reading want = read_through(*reference, sizes, false);
                EXPECT_NE(want.damage, "");
                EXPECT_EQ(got.damage, want.damage);
                EXPECT_EQ(got.reason, want.reason);
                EXPECT_EQ(got.bytes.size(), want.bytes.size());
                EXPECT_TRUE(got.bytes == want.bytes);
                EXPECT_EQ(got.source_position, want.source_position);
            }
        }
    }
}

// The first bytes of a gzip member, enough to tell the format and less than its header: the
// decoder's thread then waits for more.
std::string gzip_start() { return compress(compression::gzip, "never finished").substr(0, 8); }

TEST(ThreadedStream, AStopEndsBothThreadsWaitsForAnEmptyPipeAtOnce) {
    for (const bool reader_waits : {true, false}) {
        SCOPED_TRACE(reader_waits ? "the reader waits too" : "the reader does not wait");
        test_pipe pipe;
        ASSERT_TRUE(pipe.write(gzip_start()));
        kor::stop_token stop;
        auto stream = open_input_stream(pipe.read_fd(), fd_ownership::owned, &stop);
        ASSERT_EQ(stream->format(), compression::gzip);
        ASSERT_NE(dynamic_cast<threaded_stream*>(stream.get()), nullptr);
        std::atomic<bool> returned{false};
        size_t got = 99;
        std::thread reader;
        if (reader_waits) {
            reader = std::thread([&] {
                char buf[64];
                got = stream->read(buf, sizeof(buf));
                returned.store(true);
            });
            // Waiting or about to: the stop must end the wait either way.
            EXPECT_FALSE(kor::test::wait_until([&] { return returned.load(); },
                                               std::chrono::milliseconds(50)));
        }
        const auto stopped_at = steady_clock::now();
        stop.request_stop();
        if (reader_waits) {
            reader.join();
            EXPECT_EQ(got, 0u);
        } else {
            char buf[64];
            EXPECT_EQ(stream->read(buf, sizeof(buf)), 0u);
        }
        // Well within the fd_stream's recheck of the flag: the descriptor woke it.
        EXPECT_LT(steady_clock::now() - stopped_at,
                  kor::test::scaled(std::chrono::milliseconds(kor::STOP_RECHECK_MS)));
        EXPECT_TRUE(stream->stopped());
        EXPECT_EQ(stream->damage(), "");
        // The decoder's thread had ended with the stop: going now is at once.
        const auto going = steady_clock::now();
        stream.reset();
        EXPECT_LT(steady_clock::now() - going, kor::test::scaled(std::chrono::milliseconds(200)));
    }
}

TEST(ThreadedStream, GoingWhileItsThreadWaitsEndsThatWaitAtOnce) {
    kor::test::temp_dir dir;
    const std::string big = compress(compression::gzip, capture_like_bytes(16 << 20, 7));
    std::ofstream(dir.file("big.gz"), std::ios::binary) << big;
    const int before = decoder_threads();
    const struct {
        const char* what;
        std::function<void(test_pipe&)> feed;
        bool from_file;
        size_t read_first;
    } cases[] = {
        // No stop token at all: only the stream's own cancel ends the wait on the pipe.
        {"on an empty pipe", [](test_pipe& p) { p.write(gzip_start()); }, false, 0},
        {"on a pipe, half a member read", [&](test_pipe& p) { p.write(big.substr(0, 30000)); },
         false, 1000},
        // The ring full, the reader no longer reading.
        {"for room in the ring", {}, true, 1000},
        {"decoding, nothing read", {}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_pipe pipe;
        if (c.feed) {
            c.feed(pipe);
        }
        auto stream = c.from_file ? open_input_stream(dir.file("big.gz"))
                                  : open_input_stream(pipe.read_fd(), fd_ownership::owned);
        ASSERT_NE(dynamic_cast<threaded_stream*>(stream.get()), nullptr);
        std::string buf(c.read_first, '\0');
        EXPECT_EQ(stream->read(buf.data(), buf.size()), c.read_first);
        if (c.from_file && c.read_first != 0) {
            // From a cached file the thread sleeps only once the ring is full.
            EXPECT_TRUE(kor::test::wait_until([] { return decoder_thread_sleeps(); }));
        }
        const auto going = steady_clock::now();
        stream.reset();
        EXPECT_LT(steady_clock::now() - going, kor::test::scaled(std::chrono::milliseconds(500)));
        EXPECT_EQ(decoder_threads(), before);
    }
}

TEST(ThreadedStream, ReadAvailableHandsOnEachPieceOfALivePipeAsItComes) {
    // A writer that sends a piece (its own member, as a live capture compressed record by
    // record is) only once the reader has had the one before: a reader that waited for more
    // than what is there would leave both waiting until the writer gives up.
    for (const compression format : {compression::gzip, compression::xz}) {
        SCOPED_TRACE(std::string(compression_name(format)));
        std::vector<std::string> pieces;
        for (int i = 0; i < 12; ++i) {
            pieces.push_back(capture_like_bytes(static_cast<size_t>(40 + 997 * i * i),
                                                static_cast<uint32_t>(i + 1)));
        }
        test_pipe pipe;
        std::atomic<size_t> pieces_had{0};
        std::atomic<bool> gave_up{false};
        std::thread writer([&] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            for (size_t i = 0; i < pieces.size(); ++i) {
                if (!pipe.write(compress(format, pieces[i]))) {
                    break;
                }
                if (!kor::test::wait_until([&] { return pieces_had.load() > i; })) {
                    gave_up.store(true);
                    break;
                }
            }
            pipe.close_writer();
        });
        kor::stop_token stop;
        auto stream = open_input_stream(pipe.read_fd(), fd_ownership::owned, &stop);
        ASSERT_NE(dynamic_cast<threaded_stream*>(stream.get()), nullptr);
        std::vector<char> buf(1 << 20);
        for (size_t i = 0; i < pieces.size() && !gave_up.load(); ++i) {
            std::string had;
            while (had.size() < pieces[i].size()) {
                const size_t n = stream->read_available(buf.data(), buf.size());
                if (n == 0) {
                    break;
                }
                had.append(buf.data(), n);
            }
            // Exactly the piece: nothing of the next one has been written yet.
            EXPECT_TRUE(had == pieces[i]) << "piece " << i;
            pieces_had.store(i + 1);
        }
        EXPECT_EQ(stream->read_available(buf.data(), buf.size()), 0u);
        writer.join();
        EXPECT_FALSE(gave_up.load());
        EXPECT_EQ(stream->damage(), "");
        EXPECT_FALSE(stream->stopped());
    }
}

}  // namespace

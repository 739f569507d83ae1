// The producer hand-off, the socket helpers, the pacing calculation and wait, and the send
// step with its poll-and-retry, driven through an engine whose send call is scripted.
#include "net/engine_base.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_dump.h"
#include "base/errors.h"
#include "base/run_flag.h"
#include "net/pacing.h"
#include "net/replay_stats.h"
#include "support/stdout_capture.h"
#include "support/wait.h"

namespace {

// Checks the send engine by scripting the result of its send calls, and the pacing arithmetic by
// comparing it with values worked out separately. A sending test first calls set_local_address,
// which creates the queue; send_one then queues a buffer and fires one out_event, which runs the
// engine's send step and reaches the scripted send_data. Recorded calls, the error count, captured
// stdout and the global kor::stats show what happened. These statistics, keep_running_ and
// g_debug_mode are shared across the process, so the fixture resets them before and after its
// tests. The Pacing tests call the arithmetic directly and need no engine.
__extension__ using u128 = unsigned __int128;

// Microseconds in one second, the factor between the flat microsecond counts used here and the
// split timeval and timespec fields.
constexpr uint64_t US = 1000000;

// An engine whose send call follows a script; past its end every call sends everything.
class scripted_engine : public kor::engine_base {
public:
    struct step {
        ssize_t result;  // a count (cut to the length asked), or -1 with error
        int error;
    };
    // One recorded send_data call: where in the buffer it started and how many bytes it was asked
    // to send.
    struct call {
        size_t offset;
        size_t length;
    };

    explicit scripted_engine(kor::fd_t fd) : fd_(fd) {}

    void in_event() override {}
    void out_event() override { send_step(fd_); }
    int32_t set_local_address(std::string& /*addr*/) override {
        // Until the queue is created, sendto and pull_msg_from_pipe both return -1 with EAGAIN.
        create_queue();
        return 0;
    }

    std::deque<step> script;
    std::vector<call> calls;
    // Must be set before out_event runs, because send_data subtracts it from the data pointer;
    // send_one does this.
    const char* base = nullptr;  // the buffer being sent, for the offsets
    int errors = 0;

protected:
    ssize_t send_data(const char* data, size_t length) override {
        // Recorded before the script is consulted, so refused and failed attempts show up in calls
        // too.
        calls.push_back({static_cast<size_t>(data - base), length});
        if (script.empty()) {
            return static_cast<ssize_t>(length);
        }
        const step s = script.front();
        script.pop_front();
        if (s.result < 0) {
            // The send step tells failures apart by errno: EAGAIN and EINTR lead to a retry, while
            // EPIPE and ECONNRESET end the send.
            errno = s.error;
            return -1;
        }
        // A scripted count larger than the request would claim bytes that were never offered, so
        // it is capped at length.
        return std::min(s.result, static_cast<ssize_t>(length));
    }
    const char* send_error_text() const override { return "fake error"; }
    void on_send_error() override { ++errors; }

private:
    // Used for polling only, as send_data writes nothing to it; the fixture closes it in TearDown.
    kor::fd_t fd_;
};

// Fills n bytes with a 26-letter cycle, so byte 26 is 'A' again. n is not checked against the
// buffer's capacity; the largest size used here is 10240.
kor::data_t filled(size_t n, char first = 'A') {
    kor::data_t b = kor::make_buffer();
    for (size_t i = 0; i < n; ++i) {
        b->buf[i] = static_cast<char>(first + static_cast<char>(i % 26));
    }
    b->length = n;
    return b;
}

// Splits a flat count into seconds and microseconds: 5999999 becomes 5 s and 999999 us.
timeval at_us(uint64_t us) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(us / US);
    t.tv_usec = static_cast<suseconds_t>(us % US);
    return t;
}

// Drops anything finer than a microsecond, which is why run_calc checks tv_nsec % 1000 separately.
uint64_t nap_us(const timespec& nap) {
    return static_cast<uint64_t>(nap.tv_sec) * US + static_cast<uint64_t>(nap.tv_nsec) / 1000;
}

class EngineBase : public ::testing::Test {
protected:
    void SetUp() override {
        kor::stats = kor::replay_stats{};
        kor::keep_running_ = true;
        kor::g_debug_mode = 0;
        // A real connected pair gives the retry's poll a descriptor that is writable until a test
        // fills it.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        engine_ = std::make_unique<scripted_engine>(pair_[0]);
    }
    void TearDown() override {
        // The engine goes first, so it does not outlive the descriptor it holds.
        engine_.reset();
        close(pair_[0]);
        close(pair_[1]);
        kor::stats = kor::replay_stats{};
        kor::keep_running_ = true;
        kor::g_debug_mode = 0;
    }

    // Queues b and sends it through one out_event.
    void send_one(const kor::data_t& b) {
        engine_->base = b->buf;
        // Passing b as an lvalue leaves the caller's reference in place, so the bytes and base
        // stay valid during the send.
        ASSERT_EQ(engine_->sendto(b), 0);
        engine_->out_event();
    }

    int pair_[2] = {-1, -1};
    std::unique_ptr<scripted_engine> engine_;
    // set_local_address takes a non-const reference, so it needs a named string even though the
    // scripted engine ignores it.
    std::string no_address_;
};

// Both forms of sendto have to fail without keeping a reference: after the refused move, b is
// still set and its use count is 1.
TEST_F(EngineBase, RefusesBuffersBeforeTheQueueExists) {
    kor::data_t b = filled(10);
    errno = 0;
    EXPECT_EQ(engine_->sendto(b), -1);
    EXPECT_EQ(errno, EAGAIN);
    errno = 0;
    EXPECT_EQ(engine_->sendto(std::move(b)), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_NE(b, nullptr);  // a refused move leaves the caller's pointer alone
    EXPECT_EQ(b.use_count(), 1);

    kor::data_t out;
    errno = 0;
    EXPECT_EQ(engine_->pull_msg_from_pipe(out), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(out, nullptr);
}

TEST_F(EngineBase, QueueKeepsOrderHoldsExactly1024AndNeverCopiesBytes) {
    ASSERT_EQ(engine_->set_local_address(no_address_), 0);
    std::vector<kor::data_t> sent;
    for (size_t i = 0; i < kor::engine_base::QUEUE_SIZE; ++i) {
        kor::data_t b = filled(1 + i % 100);
        // The extra reference keeps each buffer alive and its address unique, so the pointer
        // comparison below proves identity and order.
        sent.push_back(b);
        ASSERT_EQ(engine_->sendto(std::move(b)), 0) << i;
        EXPECT_EQ(b, nullptr);  // moved in
    }
    kor::data_t extra = filled(5);
    errno = 0;
    EXPECT_EQ(engine_->sendto(std::move(extra)), -1);
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra.use_count(), 1);
    // The direct push meets the same full queue as sendto and is refused as well.
    EXPECT_EQ(engine_->push_msg_to_pipe(extra), -1);

    kor::data_t out;
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(engine_->pull_msg_from_pipe(out), 0) << i;
        EXPECT_EQ(out.get(), sent[i].get());  // the same buffer, not a copy
    }
    // A failed pull must leave the output alone, so out is expected to hold the last buffer still.
    kor::data_t before = out;
    errno = 0;
    EXPECT_EQ(engine_->pull_msg_from_pipe(out), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(out, before);

    // An lvalue goes in as a second reference.
    ASSERT_EQ(engine_->sendto(extra), 0);
    // One reference belongs to the caller and one to the queue, which has room again after being
    // drained.
    EXPECT_EQ(extra.use_count(), 2);
}

// Going back to speed 0 does not restore top speed once a rate was set. Only a reset of kor::stats
// does so in these tests, which is why run_calc resets before it calls set_speed.
TEST_F(EngineBase, NonZeroSpeedTurnsPacingOnForGood) {
    engine_->set_speed(0);
    EXPECT_TRUE(kor::stats.top_speed);
    engine_->set_speed(8000000);
    EXPECT_FALSE(kor::stats.top_speed);
    engine_->set_speed(0);
    EXPECT_FALSE(kor::stats.top_speed);
}

TEST_F(EngineBase, SocketHelpers) {
    const int s = engine_->create_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(s, 0);
    // The flag is checked as clear first, so the later check shows that the helper set it;
    // FD_CLOEXEC is treated the same way.
    EXPECT_EQ(fcntl(s, F_GETFL, 0) & O_NONBLOCK, 0);
    EXPECT_EQ(engine_->unblock_socket(s), 0);
    EXPECT_NE(fcntl(s, F_GETFL, 0) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    engine_->make_socket_noninheritable(s);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(engine_->set_reuse_address(s, true), 0);
    int flag = 0;
    socklen_t len = sizeof(flag);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &flag, &len), 0);
    EXPECT_EQ(flag, 1);
    close(s);

    errno = 0;
    EXPECT_EQ(engine_->create_socket(-1, SOCK_STREAM, 0), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(engine_->unblock_socket(-1), -1);
}

TEST_F(EngineBase, NonInheritableOnABadDescriptorIsFatal) {
    // The threadsafe style runs the test binary afresh for the child instead of continuing from a
    // bare fork, which matters in a program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(engine_->make_socket_noninheritable(-1),
                 "^Assertion failed: rc != -1 \\(.*engine_base\\.cpp:[0-9]+\\)");
}

// One pacing calculation from a known state; the state is fresh for every case.
struct calc_case {
    const char* name;
    uint64_t speed;
    bool first_time;
    uint64_t bytes_sent;
    uint64_t len;
    // Time at which the paced run began, in microseconds; sent_us minus this is the time already
    // used up.
    uint64_t start_us;
    uint64_t sent_us;  // stats.end_time
    // Allowance in bytes held before the call. A non-zero value shows whether the calculation
    // keeps it or overwrites it.
    uint64_t skip_before;
    // A leftover nap that the calculation has to replace, even when the answer is no wait.
    uint64_t nap_before_us;
    uint64_t expect_nap_us;
    uint64_t expect_skip;
};

void run_calc(kor::engine_base& engine, const calc_case& c) {
    SCOPED_TRACE(c.name);
    kor::stats = kor::replay_stats{};
    // Must follow the reset, which would otherwise wipe the rate; the fields set below then
    // override the rest of the state.
    engine.set_speed(c.speed);
    kor::stats.first_time = c.first_time;
    kor::stats.bytes_sent = c.bytes_sent;
    // Zero stands for no paced send yet and becomes an all-zero timeval.
    kor::stats.end_time = c.sent_us == 0 ? timeval{} : at_us(c.sent_us);
    kor::stats.skip_length = c.skip_before;
    kor::stats.nap.tv_sec = static_cast<time_t>(c.nap_before_us / US);
    kor::stats.nap.tv_nsec = static_cast<long>(c.nap_before_us % US * 1000);
    engine.calc_sleep_time(c.len, &kor::stats.end_time, c.start_us);
    EXPECT_EQ(nap_us(kor::stats.nap), c.expect_nap_us);
    EXPECT_EQ(kor::stats.nap.tv_nsec % 1000, 0);
    // A timespec needs tv_nsec below one second, so longer naps must carry into tv_sec: 81920000
    // us is 81 s and 920000000 ns.
    EXPECT_LT(kor::stats.nap.tv_nsec, 1000000000);
    EXPECT_EQ(kor::stats.skip_length, c.expect_skip);
    EXPECT_FALSE(kor::stats.first_time);
}

// The nap is the time due for all bytes including this message, less the time spent. With 1000 +
// 1000 bytes at 1 Mbit/s, 16000 bits are due after 16000 us; 1000 us already spent leaves 15000.
// At 48000 us the run is 32000 us behind, which is worth 32000 bits, or a skip allowance of 4000
// bytes.
TEST_F(EngineBase, CalcSleepTimeFollowsThePacingRules) {
    const uint64_t start = 1000 * US;
    // The formulas at the precision switch, in plain 64-bit arithmetic (none overflows).
    const uint64_t below_bits = ((uint64_t{1} << 41) - 1) * 8;  // 2^44 - 8: microseconds
    // Times 1000000 this is about 1.76 x 10^19, still under 2^64, so the expected values can be
    // computed without wrapping.
    const uint64_t at_bits = uint64_t{1} << 44;                 // above 2^44 - 1
    const uint64_t us_below = below_bits * 1000000 / 500001;
    // Dividing before the last multiplication rounds down to whole milliseconds, here 228 us less
    // than the microsecond formula gives.
    const uint64_t ms_at = at_bits * 1000 / 500001 * 1000;
    ASSERT_NE(ms_at, at_bits * 1000000 / 500001);  // the two formulas differ here
    ASSERT_NE(us_below, below_bits * 1000 / 500001 * 1000);

    // The last three cases fix both edges of the switch: it needs at least 2^44 bits and a speed
    // strictly above 500000. At exactly 500000 the result is 35184372088832 us, whose final 832 us
    // the millisecond formula would lose.
    const calc_case cases[] = {
        {"the first paced message never waits", 1000000, true, 0, 1000, start, 0, 0, 0, 0, 0},
        {"no paced send yet: no wait", 1000000, false, 0, 1000, start, 0, 0, 5 * US, 0, 0},
        {"16,000 us for 2000 bytes at 1 Mbit/s", 1000000, false, 1000, 1000, start, start, 0, 0,
         16000, 0},
        {"time already spent is taken off", 1000000, false, 1000, 1000, start, start + 1000, 0, 0,
         15000, 0},
        {"a nap of more than a second", 1000, false, 0, 10240, start, start, 0, 0, 81920000, 0},
        {"on schedule changes nothing", 1000000, false, 1000, 1000, start, start + 16000, 7, 3 * US,
         0, 7},
        {"behind schedule gives a skip allowance", 1000000, false, 1000, 1000, start, start + 48000,
         0, 0, 0, 4000},
        {"just below 2^44 bits: microseconds", 500001, false, (uint64_t{1} << 41) - 1 - 1000, 1000,
         start, start, 0, 0, us_below, 0},
        {"2^44 bits above 500,000 bit/s: milliseconds", 500001, false, (uint64_t{1} << 41) - 1000,
         1000, start, start, 0, 0, ms_at, 0},
        {"exactly 500,000 bit/s stays in microseconds", 500000, false, (uint64_t{1} << 41) - 1000,
         1000, start, start, 0, 0, at_bits * 1000000 / 500000, 0},
    };
    for (const auto& c : cases) {
        run_calc(*engine_, c);
    }
}

// With no speed set the calculation has to throw before it touches the state, so first_time is
// still true afterwards.
TEST_F(EngineBase, CalcSleepTimeNeedsARate) {
    kor::stats.first_time = true;
    try {
        engine_->calc_sleep_time(100, &kor::stats.end_time, 0);
        FAIL() << "no exception";
    } catch (const kor::details::kor_ex& e) {
        EXPECT_STREQ(e.what(), "speed is zero.");
    }
    EXPECT_TRUE(kor::stats.first_time);
}

TEST(Pacing, DueTimeIsExactPastThe64BitWrap) {
    // bits x 1000 just below 2^64: the 64-bit formula holds and must be matched.
    const uint64_t below_bytes = 2305843009213693;  // bits = 18,446,744,073,709,544
    const uint64_t below_bits = below_bytes * 8;
    // Guards the chosen constant: the limit is 18446744073709551 bits, only 7 above below_bits, so
    // one more byte crosses it.
    ASSERT_LT(below_bits, std::numeric_limits<uint64_t>::max() / 1000);
    EXPECT_EQ(kor::details::due_time_us(below_bytes, 1000000000),
              below_bits * 1000 / 1000000000 * 1000);
    // One byte more and the 64-bit product wraps; the result goes on from where it was.
    const uint64_t above_bits = (below_bytes + 1) * 8;
    ASSERT_GT(above_bits, std::numeric_limits<uint64_t>::max() / 1000);
    const uint64_t above = kor::details::due_time_us(below_bytes + 1, 1000000000);
    EXPECT_EQ(above, static_cast<uint64_t>(u128{above_bits} * 1000 / 1000000000 * 1000));
    // Both sides are 18446744073000 us, since 8 more bits do not reach the next millisecond. A
    // wrapped product would leave 384 and give a due time of 0.
    EXPECT_GE(above, kor::details::due_time_us(below_bytes, 1000000000));
    // 2^61 bits at 2^20 bit/s: 2^41 seconds, to the microsecond.
    EXPECT_EQ(kor::details::due_time_us(uint64_t{1} << 58, uint64_t{1} << 20),
              (uint64_t{1} << 41) * 1000000);
    // The microsecond formula at 500,000 bit/s wraps above 2^64 / 10^6 bits in 64 bits.
    EXPECT_EQ(kor::details::due_time_us(uint64_t{1} << 42, 500000), uint64_t{1} << 46);
    // Beyond all reason it saturates instead of wrapping.
    EXPECT_EQ(kor::details::due_time_us(std::numeric_limits<uint64_t>::max(), 1),
              std::numeric_limits<uint64_t>::max());
}

// The allowance is microseconds x bit/s / 8000000, that is 8 bits per byte times 10^6 microseconds
// per second. The product is what outgrows 64 bits, and a quotient too large for the result is
// held at the maximum.
TEST(Pacing, ArrearsAreExactPastThe64BitWrap) {
    const uint64_t bps = 10000000000;   // 10 Gbit/s
    const uint64_t below = 1844674407;  // x bps just below 2^64
    ASSERT_LT(u128{below} * bps, u128{std::numeric_limits<uint64_t>::max()});
    EXPECT_EQ(kor::details::arrears_bytes(below, bps), below * bps / 8000000);
    const uint64_t above = below + 1;
    ASSERT_GT(u128{above} * bps, u128{std::numeric_limits<uint64_t>::max()});
    // 1844674408 x 10^10 / 8000000, written as a literal because the same expression in 64 bits
    // would wrap.
    EXPECT_EQ(kor::details::arrears_bytes(above, bps), uint64_t{2305843010000});
    EXPECT_EQ(kor::details::arrears_bytes(std::numeric_limits<uint64_t>::max(),
                                          std::numeric_limits<uint64_t>::max()),
              std::numeric_limits<uint64_t>::max());
}

// Whole seconds are split off and the rest is multiplied by 1000: 1234567 us is 1 s and 234567 us,
// or 234567000 ns. The largest input shows that the split itself does not overflow.
TEST(Pacing, NapSplitsIntoSecondsAndNanoseconds) {
    const timespec a = kor::details::us_to_nap(1234567);
    EXPECT_EQ(a.tv_sec, 1);
    EXPECT_EQ(a.tv_nsec, 234567000);
    const timespec b = kor::details::us_to_nap(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(b.tv_sec, 18446744073709);
    EXPECT_EQ(b.tv_nsec, 551615000);
}

TEST_F(EngineBase, CalcSleepTimeSurvivesLongRunsAndLongStalls) {
    const uint64_t start = 1000 * US;
    // In the first case no time has passed, so the nap is the entire due time of 2^41 seconds. In
    // the second, 1250 bytes are due after 1 us, and the + 1 cancels that, leaving exactly
    // 2000000000 us of arrears, or 2.5 x 10^12 bytes.
    const calc_case cases[] = {
        // 2^58 bytes (~288 PB) at 2^20 bit/s: bits x 1000 has long passed 2^64.
        {"after 2^61 bits", uint64_t{1} << 20, false, (uint64_t{1} << 58) - 100, 100, start, start,
         0, 0, (uint64_t{1} << 41) * 1000000, 0},
        // 2,000 s behind at 10 Gbit/s: the allowance product is 2 x 10^19.
        {"a long stall at 10 Gbit/s", 10000000000, false, 0, 1250, start, start + 2000000000 + 1, 0,
         0, 0, 2500000000000},
    };
    for (const auto& c : cases) {
        run_calc(*engine_, c);
    }
}

TEST_F(EngineBase, PacingWaitSpinsUntilDueAndAdvancesNow) {
    timespec zero{};
    timeval now{};
    gettimeofday(&now, nullptr);
    const timeval before = now;
    // A zero nap succeeds without reading the clock into now, so the two timevals must stay equal.
    EXPECT_TRUE(engine_->tcpr_sleep(&zero, &now));
    EXPECT_TRUE(now.tv_sec == before.tv_sec && now.tv_usec == before.tv_usec);

    timespec nap{0, 3000000};  // 3 ms
    EXPECT_TRUE(engine_->tcpr_sleep(&nap, &now));
    // Measured from the values tcpr_sleep wrote back, so this checks both that the wait was long
    // enough and that now moved on.
    const uint64_t waited =
        static_cast<uint64_t>(now.tv_sec) * US + static_cast<uint64_t>(now.tv_usec) -
        (static_cast<uint64_t>(before.tv_sec) * US + static_cast<uint64_t>(before.tv_usec));
    EXPECT_GE(waited, 3000U);

    // Due in the past: one reading and done.
    now = at_us(5 * US + 999999);
    // 5.999999 s plus 0.999999 s is 6.999998 s, a sum that has to carry from microseconds into
    // seconds.
    timespec past{0, 999999000};
    EXPECT_TRUE(engine_->tcpr_sleep(&past, &now));
    // now must hold the clock reading rather than the due time, whose tv_sec would be just 6.
    EXPECT_GT(now.tv_sec, 6);
}

TEST_F(EngineBase, PacingWaitEndsWhenTheRunIsStopped) {
    timespec hour{3600, 0};
    timeval now{};
    gettimeofday(&now, nullptr);
    // With the flag already down, the hour-long wait has to return false at once.
    kor::keep_running_ = false;
    EXPECT_FALSE(engine_->tcpr_sleep(&hour, &now));

    kor::keep_running_ = true;
    // The wait counts from now, so it is read again before the second attempt.
    gettimeofday(&now, nullptr);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the spin begin
        kor::keep_running_ = false;
    });
    EXPECT_FALSE(engine_->tcpr_sleep(&hour, &now));
    // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
    // terminates the program.
    stopper.join();
}

// out_event has to cope both with no queue at all and with an empty one, and must not reach
// send_data in either state.
TEST_F(EngineBase, EmptyQueueSendsNothing) {
    engine_->out_event();  // no queue yet
    ASSERT_EQ(engine_->set_local_address(no_address_), 0);
    engine_->out_event();
    EXPECT_TRUE(engine_->calls.empty());
}

TEST_F(EngineBase, WholeSendIsDumpedAfterwardsInDebugMode) {
    ASSERT_EQ(engine_->set_local_address(no_address_), 0);
    kor::g_debug_mode = 1;
    kor::test::stdout_capture out;
    send_one(filled(9));
    const std::string text = out.stop();
    ASSERT_EQ(engine_->calls.size(), 1U);
    EXPECT_EQ(engine_->calls[0].length, 9U);
    // The dump prints eight bytes per row in hex, so 'A' to 'H' fill the first row and the ninth
    // byte, 49, stands alone.
    EXPECT_NE(text.find("data length: 9\n41 42 43 44 45 46 47 48 \n49 \n"
                        "=============================\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Warning"), std::string::npos);
    // Pacing was off: the pacing state did not move.
    EXPECT_EQ(kor::stats.bytes_sent, 0U);
    EXPECT_TRUE(kor::stats.first_time);
}

TEST_F(EngineBase, PacedSendsRecordStartEndAndBytes) {
    ASSERT_EQ(engine_->set_local_address(no_address_), 0);
    // At this rate the due time of 1500 bytes rounds down to 0 us, so pacing is on but adds no
    // real wait.
    engine_->set_speed(std::numeric_limits<uint64_t>::max() / 8);  // never waits long
    send_one(filled(1000));
    EXPECT_FALSE(kor::stats.first_time);
    EXPECT_NE(kor::stats.start_time.tv_sec, 0);
    EXPECT_EQ(kor::stats.bytes_sent, 1000U);
    const timeval first_end = kor::stats.end_time;
    // Only an end before the start is an error; equal times are allowed because two clock readings
    // can fall in the same microsecond.
    EXPECT_FALSE(timercmp(&first_end, &kor::stats.start_time, <));
    send_one(filled(500));
    EXPECT_EQ(kor::stats.bytes_sent, 1500U);
    EXPECT_FALSE(timercmp(&kor::stats.end_time, &first_end, <));
}

// Each retry resumes where the last count stopped: 4000 of 10240 leaves 6240 at offset 4000, and
// 3000 more leaves 3240 at 7000, which the exhausted script accepts whole. EAGAIN, EINTR and a
// count of 0 leave the offset unchanged. The warning appears once per message, the poll line once
// per retry.
TEST_F(EngineBase, ShortAndRefusedSendsAreRetriedWithTheirWarnings) {
    ASSERT_EQ(engine_->set_local_address(no_address_), 0);
    const struct {
        const char* name;
        std::vector<scripted_engine::step> script;
        std::vector<scripted_engine::call> calls;
        const char* lines;
    } cases[] = {
        {"a partial send and two partial retries",
         {{4000, 0}, {3000, 0}},
         {{0, 10240}, {4000, 6240}, {7000, 3240}},
         "Warning: unable to send all data, already send len: 4000\n"
         "Using poll wait to send 6240 bytes.\n"
         "Using poll wait to send 3240 bytes.\n"},
        {"EAGAIN at once, then EAGAIN and EINTR in the retry",
         {{-1, EAGAIN}, {-1, EAGAIN}, {-1, EINTR}},
         {{0, 10240}, {0, 10240}, {0, 10240}, {0, 10240}},
         "Warning: unable to send all data, already send len: 0\n"
         "Using poll wait to send 10240 bytes.\n"
         "Using poll wait to send 10240 bytes.\n"
         "Using poll wait to send 10240 bytes.\n"},
        {"a count of 0",
         {{0, 0}},
         {{0, 10240}, {0, 10240}},
         "Warning: unable to send all data, already send len: 0\n"
         "Using poll wait to send 10240 bytes.\n"},
    };
    kor::g_debug_mode = 1;
    uint64_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_->script.assign(c.script.begin(), c.script.end());
        // The engine is shared by all cases, so calls from the previous one would upset the count.
        engine_->calls.clear();
        std::string text;
        {
            kor::test::stdout_capture out;
            send_one(filled(10240));
            text = out.stop();
        }
        ASSERT_EQ(engine_->calls.size(), c.calls.size());
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(engine_->calls[i].offset, c.calls[i].offset) << i;
            EXPECT_EQ(engine_->calls[i].length, c.calls[i].length) << i;
        }
        // The warning lines first, then the dump of the whole buffer.
        EXPECT_EQ(text.rfind(c.lines, 0), 0U) << text;
        // The dump gives the full 10240 bytes, not just the part sent by the last retry.
        EXPECT_NE(text.find("data length: 10240\n"), std::string::npos);
        EXPECT_EQ(engine_->errors, 0);
        ++seen;
    }
    EXPECT_EQ(seen, 3U);
}

// A message that fails part way is not counted either: in the second case 100 bytes were accepted,
// yet bytes_sent and end_time stay at zero. The exact text comparison also shows that the error
// line ends the output.
TEST_F(EngineBase, FailedSendReportsTheEngineErrorAndCountsNothing) {
    ASSERT_EQ(engine_->set_local_address(no_address_), 0);
    engine_->set_speed(std::numeric_limits<uint64_t>::max() / 8);
    kor::g_debug_mode = 1;
    const struct {
        const char* name;
        std::vector<scripted_engine::step> script;
        const char* lines;
    } cases[] = {
        {"at once", {{-1, EPIPE}}, "fake error\n"},
        {"in the retry",
         {{100, 0}, {-1, ECONNRESET}},
         "Warning: unable to send all data, already send len: 100\n"
         "Using poll wait to send 10140 bytes.\n"
         "fake error\n"},
    };
    int expected_errors = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_->script.assign(c.script.begin(), c.script.end());
        std::string text;
        {
            kor::test::stdout_capture out;
            send_one(filled(10240));
            text = out.stop();
        }
        EXPECT_EQ(text, c.lines);  // nothing dumped
        // Requires exactly one error report per failed message, whether it failed at once or in
        // the retry.
        EXPECT_EQ(engine_->errors, ++expected_errors);
        EXPECT_EQ(kor::stats.bytes_sent, 0U);
        EXPECT_EQ(kor::stats.end_time.tv_sec, 0);
    }
}

TEST_F(EngineBase, RetryGivesUpQuietlyWhenTheRunIsStopped) {
    ASSERT_EQ(engine_->set_local_address(no_address_), 0);
    // Fill the socket so it never becomes writable.
    ASSERT_EQ(engine_->unblock_socket(pair_[0]), 0);
    // pair_[0] was made non-blocking first because nothing reads pair_[1]; a blocking write would
    // hang once the buffer is full. The loop ends when write returns -1, with 10000 rounds as an
    // upper bound.
    const std::string junk(65536, 'x');
    for (int i = 0; i < 10000 && write(pair_[0], junk.data(), junk.size()) > 0; ++i) {
    }
    // One refusal is enough to send the engine into its poll on the full socket.
    engine_->script.push_back({-1, EAGAIN});
    kor::g_debug_mode = 1;
    kor::test::stdout_capture out;
    std::thread stopper([&] {
        // Waiting for the poll line means the flag drops only after the first send has been
        // refused and the retry has begun.
        if (out.wait_for("Using poll wait to send 10240 bytes.")) {
            kor::keep_running_ = false;
        }
    });
    const auto began = std::chrono::steady_clock::now();
    send_one(filled(10240));
    const auto took = std::chrono::steady_clock::now() - began;
    stopper.join();
    const std::string text = out.stop();
    EXPECT_LT(took, kor::test::scaled(std::chrono::seconds(5)));
    // Only the first attempt is recorded: after the stop there is no further send, no error report
    // and no dump.
    EXPECT_EQ(engine_->calls.size(), 1U);
    EXPECT_EQ(engine_->errors, 0);
    EXPECT_EQ(text,
              "Warning: unable to send all data, already send len: 0\n"
              "Using poll wait to send 10240 bytes.\n");
}

// The due time covers both messages: 20480 bytes are 163840 bits, or 163.84 s at 1000 bit/s. The
// second message is therefore still waiting when the flag drops.
TEST_F(EngineBase, PacedMessageIsNotSentWhenTheRunStopsDuringItsWait) {
    ASSERT_EQ(engine_->set_local_address(no_address_), 0);
    engine_->set_speed(1000);  // 10240 bytes take over 80 s
    send_one(filled(10240));   // the first paced message goes at once
    ASSERT_EQ(engine_->calls.size(), 1U);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the wait begin
        kor::keep_running_ = false;
    });
    send_one(filled(10240));
    stopper.join();
    EXPECT_EQ(engine_->calls.size(), 1U);
    // The abandoned message adds nothing, so the total is still that of the first one.
    EXPECT_EQ(kor::stats.bytes_sent, 10240U);
}

}  // namespace

// Every pacing option with every pacing, from the command line to the pacer the run is built
// with: each combination the parser accepts changes the schedule (or acts on the messages
// the source reads), and the parser refuses every other one. The pacers run on the driver's
// simulated clock, so the schedules are exact on any machine.
#include "cli/run_setup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "replay/counted_schedule_events.h"
#include "stats/run_counters.h"
#include "support/pace_driver.h"

namespace kor {
namespace {

using test::pace_driver;
using test::pace_step;

constexpr int64_t US = 1000;
constexpr int64_t MS = 1000000;
constexpr int64_t S = 1000000000;
// The script's capture starts at 2026-03-02T09:30:00Z.
constexpr int64_t BASE_NS = 1772443800 * S;

parse_result parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv = {"replay_sender"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// One message every 100 ms of capture, 1250 bytes each (100 ms at --mbps 0.1, as at --pps 10
// and --speed 1); the third is asked for 300 ms late, and the fifth starts a second pass.
std::vector<pace_step> script() {
    std::vector<pace_step> steps;
    for (int64_t k = 0; k < 7; ++k) {
        const int64_t in_pass = k < 4 ? k : k - 4;
        steps.push_back({BASE_NS + in_pass * 100 * MS, k == 4 ? MSG_PASS_START : 0U,
                         k == 2 ? 300 * MS : 0, 0, 1250});
    }
    return steps;
}

// The due times of the script under the pacer the settings of `args` make, given the window's
// start as a capture source resolves it for an input whose first message is the script's.
std::vector<int64_t> schedule_of(const settings& s) {
    run_counters counters;
    counted_schedule_events events(counters);
    const std::optional<int64_t> window_start =
        s.from ? std::optional<int64_t>(s.from->resolve(BASE_NS)) : std::nullopt;
    const pacer_ptr p = make_run_pacer(s)(events, window_start);
    return pace_driver{}.run(*p, script(), true);
}

// A --start-at that lies ahead of the driver's clock and of the real one.
std::string start_at_text() { return std::to_string(std::time(nullptr) + 2000); }

enum class acts {
    on_schedule,  // the pacer's due times change
    on_messages,  // the source or the replay selects the messages; the schedule is the same
    refused,
};

struct expected {
    acts where;
    const char* refusal = "";
};

const expected SCHEDULE{acts::on_schedule};
const expected MESSAGES{acts::on_messages};
const expected NO_PASSES{acts::refused,
                         "refused: --loop-delay needs --loopback 0 or more than 1 pass"};
const expected NOT_LATE{acts::refused, "refused: --max-lateness needs --mbps, --pps or --speed"};
const expected NO_CAPTURE{acts::refused,
                          "refused: --speed, --from and --to need capture files (--filetype 1)"};

TEST(MakeRunPacer, EveryPacingOptionChangesWhatIsSentOrIsRefused) {
    const std::vector<std::string> pacings[] = {
        {}, {"--mbps", "0.1"}, {"--pps", "10"}, {"--speed", "1"}};
    const char* pacing_names[] = {"top speed", "--mbps", "--pps", "--speed"};
    const std::vector<std::string> capture = {"--filetype", "1", "--filter", "udp"};
    const std::vector<std::string> plain = {"--filetype", "0"};
    const std::vector<std::string> two_passes = {"--loopback", "2"};
    struct option_case {
        const char* name;
        std::vector<std::string> input;    // given with the baseline too
        std::vector<std::string> context;  // given with the baseline too
        std::vector<std::string> option;
        expected by_pacing[4];  // top speed, --mbps, --pps, --speed
    };
    const std::vector<option_case> cases = {
        {"--loop-delay",
         capture,
         two_passes,
         {"--loop-delay", "50"},
         {SCHEDULE, SCHEDULE, SCHEDULE, SCHEDULE}},
        {"--loop-delay, plain files",
         plain,
         two_passes,
         {"--loop-delay", "50"},
         {SCHEDULE, SCHEDULE, SCHEDULE, NO_CAPTURE}},
        {"--loop-delay with one pass",
         capture,
         {"--loopback", "1"},
         {"--loop-delay", "50"},
         {NO_PASSES, NO_PASSES, NO_PASSES, NO_PASSES}},
        {"--max-lateness",
         capture,
         two_passes,
         {"--max-lateness", "10"},
         {NOT_LATE, SCHEDULE, SCHEDULE, SCHEDULE}},
        {"--max-lateness, plain files",
         plain,
         two_passes,
         {"--max-lateness", "10"},
         {NOT_LATE, SCHEDULE, SCHEDULE, NO_CAPTURE}},
        {"--duration",
         capture,
         two_passes,
         {"--duration", "0.25"},
         {SCHEDULE, SCHEDULE, SCHEDULE, SCHEDULE}},
        {"--duration, plain files",
         plain,
         two_passes,
         {"--duration", "0.25"},
         {SCHEDULE, SCHEDULE, SCHEDULE, NO_CAPTURE}},
        {"--start-at",
         capture,
         two_passes,
         {"--start-at", start_at_text()},
         {SCHEDULE, SCHEDULE, SCHEDULE, SCHEDULE}},
        {"--start-at, plain files",
         plain,
         two_passes,
         {"--start-at", start_at_text()},
         {SCHEDULE, SCHEDULE, SCHEDULE, NO_CAPTURE}},
        // 50 ms before the script's first message: with --speed the lull is kept.
        {"--from, absolute",
         capture,
         two_passes,
         {"--from", "1772443799.95"},
         {MESSAGES, MESSAGES, MESSAGES, SCHEDULE}},
        {"--from, relative",
         capture,
         two_passes,
         {"--from", "0.05"},
         {MESSAGES, MESSAGES, MESSAGES, MESSAGES}},
        {"--from, plain files",
         plain,
         two_passes,
         {"--from", "0.05"},
         {NO_CAPTURE, NO_CAPTURE, NO_CAPTURE, NO_CAPTURE}},
        {"--to", capture, two_passes, {"--to", "0.5"}, {MESSAGES, MESSAGES, MESSAGES, MESSAGES}},
        {"--to, plain files",
         plain,
         two_passes,
         {"--to", "0.5"},
         {NO_CAPTURE, NO_CAPTURE, NO_CAPTURE, NO_CAPTURE}},
        {"--limit",
         capture,
         two_passes,
         {"--limit", "3"},
         {MESSAGES, MESSAGES, MESSAGES, MESSAGES}},
        {"--limit, plain files",
         plain,
         two_passes,
         {"--limit", "3"},
         {MESSAGES, MESSAGES, MESSAGES, NO_CAPTURE}},
    };
    for (const option_case& c : cases) {
        for (size_t p = 0; p < 4; ++p) {
            SCOPED_TRACE(std::string(c.name) + " with " + pacing_names[p]);
            std::vector<std::string> base = {"--filepath", "f"};
            base.insert(base.end(), c.input.begin(), c.input.end());
            base.insert(base.end(), c.context.begin(), c.context.end());
            base.insert(base.end(), pacings[p].begin(), pacings[p].end());
            std::vector<std::string> with = base;
            with.insert(with.end(), c.option.begin(), c.option.end());
            const parse_result r = parse(with);
            const expected& e = c.by_pacing[p];
            if (e.where == acts::refused) {
                EXPECT_EQ(r.outcome, parse_outcome::refused);
                EXPECT_EQ(r.message, e.refusal);
                continue;
            }
            ASSERT_EQ(r.outcome, parse_outcome::run) << r.message;
            const parse_result without = parse(base);
            ASSERT_EQ(without.outcome, parse_outcome::run) << without.message;
            const std::vector<int64_t> baseline = schedule_of(without.values);
            if (e.where == acts::on_schedule) {
                EXPECT_NE(schedule_of(r.values), baseline);
            } else {
                EXPECT_EQ(schedule_of(r.values), baseline);
            }
        }
    }
}

// The benchmarks' floor of the spin margin comes from the environment as whole microseconds;
// anything else is refused rather than read as something the benchmark did not ask for.
TEST(SpinMarginFloor, WholeMicrosecondsFrom0To250) {
    const struct {
        const char* text;
        std::optional<int64_t> ns;
    } cases[] = {
        {"50", 50 * US},        {"0", 0},
        {"250", 250 * US},      {"020", 20 * US},
        {"251", std::nullopt},  {"99999999999999999999", std::nullopt},
        {"", std::nullopt},     {"-1", std::nullopt},
        {"+20", std::nullopt},  {" 20", std::nullopt},
        {"20us", std::nullopt}, {"2.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_spin_margin_floor(c.text), c.ns);
    }
}

}  // namespace
}  // namespace kor

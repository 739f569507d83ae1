// The fault stage on its own: what each destination would receive, message by message, for
// rules of chance over 100,000 messages (within binomial bounds), bursts, numbered drops,
// duplicates and reordering (exact), two lines whose faults are independent, and runs that
// repeat exactly by their seed. Messages untouched by any rule pass as they are.
#include "fault/fault_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "route/channel_table.h"
#include "stats/run_counters.h"

namespace kor {
namespace {

const endpoint FIXED = details::v4_endpoint(0x7f000001U, 9000);  // 127.0.0.1:9000

std::vector<fault_rule> parse_all(const std::vector<std::string>& texts) {
    std::vector<fault_rule> rules;
    for (const std::string& t : texts) {
        rules.push_back(parse_fault_rule(t));
    }
    return rules;
}

// A message whose 8 bytes are its number.
data_t numbered(uint64_t n) {
    char bytes[8];
    memcpy(bytes, &n, 8);
    return make_compact_buffer(bytes, 8);
}

uint64_t number_of(const dataBuffer& b) {
    uint64_t n = 0;
    memcpy(&n, b.buf, 8);
    return n;
}

// What each output receives, in order, as the engine would send it (delays aside).
using received = std::map<uint32_t, std::vector<uint64_t>>;

class FaultStageTest : public ::testing::Test {
protected:
    // A stage over the one fixed target, or over an A and a B line when `lines` (the one
    // captured destination 10.0.0.2:5000 mapped to 239.1.1.1:5000 and 239.1.1.2:5000).
    void make(const std::vector<std::string>& rules, uint64_t seed, bool lines = false,
              const char* map_text = "10.0.0.2:5000=239.1.1.1:5000,239.1.1.2:5000") {
        if (lines) {
            std::vector<map_rule> map = {parse_map_rule(map_text)};
            table_ = std::make_unique<channel_table>(destination_map(std::move(map)));
            channel_ = table_->channel_for(details::v4_endpoint(0x0a000002U, 5000));
        }
        stage_.reset();
        counters_ = std::make_unique<run_counters>();
        stage_ = std::make_unique<fault_stage>(parse_all(rules), seed, table_.get(), FIXED,
                                               *counters_, false);
    }

    // Passes messages 1..n through the stage (a pass each `passes` times) and returns what
    // each output receives.
    received run(uint64_t n, int passes = 1) {
        received out;
        const fault_stage::next_fn next = [&](data_t msg) {
            if ((msg->flags & MSG_PLANNED) != 0) {
                ++planned_;
                for (const planned_copy& c : static_cast<const planned_message&>(*msg).copies) {
                    out[c.output].push_back(number_of(*c.msg));
                }
                return true;
            }
            if (table_) {
                const channel_set::channel& c = table_->get(msg->channel);
                for (uint32_t i = 0; i < c.count; ++i) {
                    out[c.outputs[i]].push_back(number_of(*msg));
                }
            } else {
                out[PLANNED_FIXED_OUTPUT].push_back(number_of(*msg));
            }
            return true;
        };
        for (int p = 0; p < passes; ++p) {
            for (uint64_t i = 1; i <= n; ++i) {
                data_t msg = numbered(i);
                msg->channel = channel_;
                EXPECT_TRUE(stage_->pass(std::move(msg), next));
            }
            EXPECT_TRUE(stage_->end_pass(next));
        }
        return out;
    }

    std::unique_ptr<channel_table> table_;
    uint32_t channel_ = 0;
    std::unique_ptr<run_counters> counters_;
    std::unique_ptr<fault_stage> stage_;
    uint64_t planned_ = 0;
};

// The numbers of 1..n missing from `got` (which holds each number at most once).
std::vector<uint64_t> missing(const std::vector<uint64_t>& got, uint64_t n) {
    std::vector<bool> seen(n + 1);
    for (const uint64_t g : got) {
        seen[g] = true;
    }
    std::vector<uint64_t> out;
    for (uint64_t i = 1; i <= n; ++i) {
        if (!seen[i]) {
            out.push_back(i);
        }
    }
    return out;
}

TEST_F(FaultStageTest, NoRuleOnADestinationPassesEveryMessageAsItIs) {
    make({"10.9.9.9:1/drop=1"}, 1);
    const received got = run(1000);
    EXPECT_EQ(planned_, 0U);
    ASSERT_EQ(got.at(PLANNED_FIXED_OUTPUT).size(), 1000U);
    EXPECT_EQ(got.at(PLANNED_FIXED_OUTPUT).back(), 1000U);
    EXPECT_EQ(stage_->unused_rules(), std::vector<std::string>{"10.9.9.9:1/drop=1"});
}

// Over 100,000 messages the drops are within 5 standard deviations of the binomial mean,
// for every chance and seed.
TEST_F(FaultStageTest, DropRateIsWithinBinomialBounds) {
    constexpr uint64_t N = 100000;
    for (const auto& [rule, p] : std::vector<std::pair<std::string, double>>{
             {"drop=0.001", 0.001}, {"drop=0.1%", 0.001}, {"drop=0.05", 0.05}, {"drop=0.5", 0.5}}) {
        for (const uint64_t seed : {1ULL, 42ULL, 0xDEADBEEFULL}) {
            SCOPED_TRACE(rule + " seed " + std::to_string(seed));
            make({rule}, seed);
            const received got = run(N);
            const double dropped = static_cast<double>(N - got.at(PLANNED_FIXED_OUTPUT).size());
            const double mean = static_cast<double>(N) * p;
            const double sd = std::sqrt(static_cast<double>(N) * p * (1 - p));
            EXPECT_NEAR(dropped, mean, 5 * sd);
            EXPECT_EQ(counters_->fault_dropped.get(), static_cast<uint64_t>(dropped));
        }
    }
}

// Every gap a burst rule leaves is exactly N long, and the bursts start as often as chance
// says, counting only the messages a burst may start at.
TEST_F(FaultStageTest, BurstsAreExactlyTheirLength) {
    constexpr uint64_t N = 100000;
    for (const uint32_t burst : {1U, 5U, 20U}) {
        SCOPED_TRACE(burst);
        make({"drop-burst=" + std::to_string(burst) + "@0.002"}, 7);
        const std::vector<uint64_t> gone = missing(run(N).at(PLANNED_FIXED_OUTPUT), N);
        ASSERT_FALSE(gone.empty());
        std::vector<uint64_t> lengths;
        for (size_t i = 0; i < gone.size();) {
            size_t j = i + 1;
            while (j < gone.size() && gone[j] == gone[j - 1] + 1) {
                ++j;
            }
            // The last burst may be cut by the end of the pass.
            if (gone[j - 1] != N) {
                lengths.push_back(j - i);
            }
            i = j;
        }
        for (const uint64_t l : lengths) {
            ASSERT_EQ(l, burst);
        }
        const double starts_possible = static_cast<double>(N) / (1 + 0.002 * (burst + 1));
        const double sd = std::sqrt(starts_possible * 0.002);
        EXPECT_NEAR(static_cast<double>(lengths.size()), starts_possible * 0.002, 5 * sd);
        EXPECT_EQ(counters_->fault_dropped.get(), gone.size());
    }
}

TEST_F(FaultStageTest, DropAtDropsExactlyTheNumbersOfEachPass) {
    make({"drop-at=1,5,10-12", "drop-at=20"}, 3);
    const received got = run(20, 2);
    std::vector<uint64_t> expected;
    for (int pass = 0; pass < 2; ++pass) {
        for (uint64_t i = 1; i <= 20; ++i) {
            if (i != 1 && i != 5 && (i < 10 || i > 12) && i != 20) {
                expected.push_back(i);
            }
        }
    }
    EXPECT_EQ(got.at(PLANNED_FIXED_OUTPUT), expected);
    EXPECT_EQ(counters_->fault_dropped.get(), 12U);
    EXPECT_EQ(stage_->summary_lines(),
              "summary-fault: rule=drop-at=1,5,10-12 dropped=10\n"
              "summary-fault: rule=drop-at=20 dropped=2\n");
    EXPECT_EQ(stage_->json(),
              "{\"drop-at=1,5,10-12\":{\"dropped\":10},\"drop-at=20\":{\"dropped\":2}}");
}

// A duplicate follows its original at once; the count of extra copies is the counter's.
TEST_F(FaultStageTest, DuplicatesFollowTheirOriginal) {
    constexpr uint64_t N = 20000;
    make({"dup=0.03"}, 11);
    const received all = run(N);
    const std::vector<uint64_t>& got = all.at(PLANNED_FIXED_OUTPUT);
    uint64_t repeats = 0;
    uint64_t expect_next = 1;
    for (size_t i = 0; i < got.size(); ++i) {
        if (i > 0 && got[i] == got[i - 1]) {
            ++repeats;
            continue;
        }
        ASSERT_EQ(got[i], expect_next) << "at " << i;
        ++expect_next;
    }
    EXPECT_EQ(expect_next, N + 1);
    EXPECT_EQ(repeats, counters_->fault_duplicated.get());
    EXPECT_EQ(got.size(), N + repeats);
    EXPECT_NEAR(static_cast<double>(repeats), N * 0.03, 5 * std::sqrt(N * 0.03 * 0.97));
}

// A held-back message arrives exactly DEPTH messages late: after the DEPTH messages that
// followed it, none of which was held itself.
TEST_F(FaultStageTest, ReorderedMessagesArriveExactlyTheirDepthLate) {
    constexpr uint64_t N = 20000;
    for (const uint32_t depth : {1U, 3U}) {
        SCOPED_TRACE(depth);
        make({"reorder=0.02:" + std::to_string(depth)}, 5);
        const received all = run(N);
        const std::vector<uint64_t>& got = all.at(PLANNED_FIXED_OUTPUT);
        ASSERT_EQ(got.size(), N);
        // Where each message arrived.
        std::vector<size_t> at(N + 1);
        for (size_t i = 0; i < got.size(); ++i) {
            at[got[i]] = i;
        }
        uint64_t late = 0;
        std::vector<uint64_t> in_order;  // the messages not held, in arrival order
        uint64_t highest = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const uint64_t m = got[i];
            // Held back: a later message came first.
            const bool held = highest > m;
            highest = std::max(highest, m);
            if (held) {
                ++late;
                // The messages after it that arrived before it: the DEPTH that overtook it.
                size_t overtaken = 0;
                for (size_t k = at[m] - std::min<size_t>(at[m], 8 * depth + 16); k < at[m]; ++k) {
                    overtaken += got[k] > m ? 1 : 0;
                }
                // Those still held at the end of the pass go after its last message.
                if (at[m] < at[N]) {
                    EXPECT_EQ(overtaken, depth) << "message " << m;
                }
            } else {
                in_order.push_back(m);
            }
        }
        EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
        EXPECT_EQ(late, counters_->fault_reordered.get());
        EXPECT_NEAR(static_cast<double>(late), N * 0.02, 5 * std::sqrt(N * 0.02));
    }
}

// A rule on line A changes nothing on line B, and the two lines' losses are independent:
// they share about P^2 of the messages, not P.
TEST_F(FaultStageTest, TwoLinesFaultIndependently) {
    constexpr uint64_t N = 100000;
    make({"drop=0.05"}, 99, true);
    const received both = run(N);
    const std::vector<uint64_t> a = missing(both.at(0), N);
    const std::vector<uint64_t> b = missing(both.at(1), N);
    std::vector<uint64_t> shared;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
    const double pp = 0.05 * 0.05;
    EXPECT_NEAR(static_cast<double>(shared.size()), N * pp, 5 * std::sqrt(N * pp));
    EXPECT_EQ(table_->out(0).fault_dropped.get(), a.size());
    EXPECT_EQ(table_->out(1).fault_dropped.get(), b.size());

    // The same losses on A whether B has rules of its own or none.
    make({"239.1.1.1:5000/drop=0.05"}, 99, true);
    const received a_only = run(N);
    EXPECT_EQ(missing(a_only.at(0), N), a);
    EXPECT_EQ(a_only.at(1).size(), N);
    make({"239.1.1.1:5000/drop=0.05", "239.1.1.2:5000/drop-burst=20@0.001",
          "239.1.1.2:5000/delay=2"},
         99, true);
    const received with_b = run(N);
    EXPECT_EQ(missing(with_b.at(0), N), a);
    EXPECT_EQ(table_->out(1).delay_ns, 2000000);
    EXPECT_EQ(table_->out(0).delay_ns, 0);
}

// Lines of either family are named as --map writes them; each gets its own draws.
TEST_F(FaultStageTest, RulesNameIpv6Destinations) {
    make({"[ff05::1]:5000/drop-at=2,4", "[ff05::2]/dup=1"}, 1, true,
         "10.0.0.2:5000=[ff05::1]:5000,[ff05::2]:5000,239.1.1.1:5000");
    const received got = run(5);
    EXPECT_EQ(got.at(0), (std::vector<uint64_t>{1, 3, 5}));
    EXPECT_EQ(got.at(1), (std::vector<uint64_t>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
    EXPECT_EQ(got.at(2), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(stage_->unused_rules().empty());
    EXPECT_EQ(table_->out(0).fault_dropped.get(), 2U);
    EXPECT_EQ(table_->out(1).fault_duplicated.get(), 5U);
}

TEST_F(FaultStageTest, TheSameSeedGivesTheSameFaults) {
    const std::vector<std::string> rules = {"drop=0.01", "dup=0.01", "reorder=0.01:2",
                                            "drop-burst=5@0.001"};
    make(rules, 12345);
    const received first = run(30000, 2);
    make(rules, 12345);
    EXPECT_EQ(run(30000, 2), first);
    make(rules, 12346);
    EXPECT_NE(run(30000, 2), first);
}

// The passes differ from each other (the pass is part of the draw), yet each pass numbers
// its messages from 1 again.
TEST_F(FaultStageTest, EachPassDrawsAfresh) {
    make({"drop=0.1"}, 8);
    const received all = run(1000, 2);
    const std::vector<uint64_t>& got = all.at(PLANNED_FIXED_OUTPUT);
    const auto second_start =
        std::adjacent_find(got.begin(), got.end(), [](uint64_t x, uint64_t y) { return y < x; });
    ASSERT_NE(second_start, got.end());
    const std::vector<uint64_t> one(got.begin(), second_start + 1);
    const std::vector<uint64_t> two(second_start + 1, got.end());
    EXPECT_NE(missing(one, 1000), missing(two, 1000));
}

}  // namespace
}  // namespace kor

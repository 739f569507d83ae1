// scripts/plot-stats over records written by the reporter's own formatter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "stats/report_format.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const std::string plot_script =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts" / "plot-stats")
        .string();

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// `count` records a second apart, the last one final, as the reporter writes them.
std::string records(int count, bool paced) {
    kor::report_context context;
    context.paced = paced;
    kor::counters_snapshot earlier;
    kor::latency_histogram late;
    std::string out;
    for (int i = 1; i <= count; ++i) {
        kor::counters_snapshot now = earlier;
        now.mono_ns = i * kor::NS_PER_S;
        const uint64_t sent = 25000 + static_cast<uint64_t>(i % 4) * 1000;
        now.messages += sent;
        now.bytes += sent * 200;
        if (paced) {
            for (int k = 0; k < 100; ++k) {
                late.record(1000 + i * 50 + k * 10);
            }
            now.lateness = kor::read_counts(late);
        }
        out += kor::format_json_record(now, kor::figures_between(earlier, now, context), context,
                                       i == count) +
               "\n";
        earlier = now;
    }
    return out;
}

struct plot_run {
    kor::test::exit_status status;
    std::string err;
};

plot_run plot(const std::vector<std::string>& args) {
    kor::test::process_runner runner;
    runner.start(args, plot_script);
    const auto status = runner.wait_exit(60s);
    EXPECT_TRUE(status) << "plot-stats still running";
    return {status.value_or(kor::test::exit_status{}), runner.stderr_text()};
}

bool is_png(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    return in && head == "\x89PNG\r\n\x1a\n" && std::filesystem::file_size(path) > 1000;
}

class PlotStats : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("gnuplot") || !on_path("python3")) {
            GTEST_SKIP() << "gnuplot or python3 missing (scripts/setup installs them)";
        }
    }
    void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    kor::test::temp_dir dir_;
};

TEST_F(PlotStats, DrawsAPng) {
    struct plot_case {
        std::string name;
        std::string text;
        bool name_output;
    };
    const plot_case cases[] = {
        {"paced: rate and lateness", records(30, true), true},
        {"top speed: rate alone", records(30, false), true},
        {"a run stopped at once: the final record alone", records(1, true), true},
        {"output named after the input", records(5, true), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir_.file("run" + std::to_string(++n) + ".jsonl");
        write(input, c.text);
        const std::string output = c.name_output ? dir_.file("out" + std::to_string(n) + ".png")
                                                 : dir_.file("run" + std::to_string(n) + ".png");
        std::vector<std::string> args{input};
        if (c.name_output) {
            args.push_back(output);
        }
        const plot_run run = plot(args);
        EXPECT_TRUE(run.status.exited && run.status.code == 0) << run.err;
        EXPECT_TRUE(is_png(output)) << run.err;
    }
}

TEST_F(PlotStats, NamesALineThatIsNotARecord) {
    const std::string input = dir_.file("bad.jsonl");
    write(input, records(2, true) + "summary: passes=1\n");
    const plot_run run = plot({input, dir_.file("bad.png")});
    EXPECT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.code, 1);
    EXPECT_NE(run.err.find("plot-stats: " + input + ":3: not a JSON record"), std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("bad.png")));
}

}  // namespace

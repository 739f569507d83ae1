// scripts/plot-stats over records written by the reporter's own formatter, from the source
// tree and as cmake --install puts it beside the binary (replay_sender-plot).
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

// Taken from this source file's own path, two levels up, so the tests find the script whatever
// directory they run in, as long as the compiler was given an absolute path.
const std::string plot_script =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts" / "plot-stats")
        .string();

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry is skipped, though a shell would read it as the current directory.
        // Only a program this process may execute counts as found.
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// `count` records a second apart, the last one final, as the reporter writes them; with
// `destinations` > 0 a multi-channel run's, destination i taking i+1 shares of the bytes.
std::string records(int count, bool paced, int destinations = 0) {
    kor::report_context context;
    context.paced = paced;
    uint64_t bytes_so_far = 0;
    if (destinations > 0) {
        // Captures the running total by reference, so the loop below has to store the new total
        // before it formats a record.
        context.destinations = [&bytes_so_far, destinations] {
            std::vector<kor::destination_figures> each;
            // Three destinations make 6 shares, taken as 1, 2 and 3. The first record's 5,200,000
            // bytes give 866,666 a share, so 866,666, 1,733,332 and 2,599,998. Dividing first
            // leaves the sum up to shares - 1 bytes short of the total, here 4. The last
            // destination is always the busiest.
            const uint64_t shares = static_cast<uint64_t>(destinations * (destinations + 1) / 2);
            for (int d = 0; d < destinations; ++d) {
                const uint64_t bytes = bytes_so_far / shares * static_cast<uint64_t>(d + 1);
                each.push_back(
                    {"239.1.1." + std::to_string(d + 1) + ":30001", bytes / 200, bytes, 0});
            }
            return each;
        };
    }
    kor::counters_snapshot earlier;
    kor::latency_histogram late;
    std::string out;
    for (int i = 1; i <= count; ++i) {
        // The counters are running totals: each snapshot starts from the one before and adds a
        // second's traffic.
        kor::counters_snapshot now = earlier;
        now.mono_ns = i * kor::NS_PER_S;
        // Cycles through 26000, 27000, 28000 and 25000 messages, so the rate varies from second to
        // second. At 200 bytes each, the first second adds 5,200,000 bytes.
        const uint64_t sent = 25000 + static_cast<uint64_t>(i % 4) * 1000;
        now.messages += sent;
        now.bytes += sent * 200;
        bytes_so_far = now.bytes;
        if (paced) {
            // The histogram is never reset, so lateness accumulates like the counters. Second 1
            // adds values from 1050 to 2040, and each later second's are 50 higher.
            for (int k = 0; k < 100; ++k) {
                late.record(1000 + i * 50 + k * 10);
            }
            now.lateness = kor::read_counts(late);
        }
        out += kor::format_json_record(now, kor::figures_between(earlier, now, context), context,
                                       i == count) +
               "\n";
        // Moved on only after formatting, which needs both ends of the interval.
        earlier = now;
    }
    return out;
}

struct plot_run {
    kor::test::exit_status status;
    std::string out;
    std::string err;
};

plot_run plot(const std::vector<std::string>& args, const std::string& program = plot_script) {
    kor::test::process_runner runner;
    runner.start(args, program);
    const auto status = runner.wait_exit(60s);
    // A timeout fails the test without stopping it; the caller then gets a default exit status and
    // whatever output was collected.
    EXPECT_TRUE(status) << "plot-stats still running";
    return {status.value_or(kor::test::exit_status{}), runner.stdout_text(), runner.stderr_text()};
}

bool is_png(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    // A missing or short file leaves the stream failed, so the size, which would throw for a
    // missing file, is not asked for. The size limit turns down a file with little more than the
    // signature.
    return in && head == "\x89PNG\r\n\x1a\n" && std::filesystem::file_size(path) > 1000;
}

class PlotStats : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("gnuplot") || !on_path("python3")) {
            // A skip in SetUp keeps the test body from running at all.
            GTEST_SKIP() << "gnuplot or python3 missing (scripts/setup installs them)";
        }
    }
    void write(const std::string& path, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // the script is started.
        std::ofstream(path, std::ios::binary) << text;
    }
    // Each test gets a fresh fixture and so its own directory.
    kor::test::temp_dir dir_;
};

// Each panel is drawn when the records hold its figures, and the last line names them.
TEST_F(PlotStats, DrawsAPng) {
    struct plot_case {
        std::string name;
        std::string text;
        // When false, the script is given only the input, and the picture is expected beside it:
        // run4.jsonl becomes run4.png.
        bool name_output;
        std::string panels;
    };
    const plot_case cases[] = {
        {"paced: rate and lateness", records(30, true), true, "rate, lateness"},
        {"top speed: rate alone", records(30, false), true, "rate"},
        {"a run stopped at once: the final record alone", records(1, true), true, "rate, lateness"},
        {"output named after the input", records(5, true), false, "rate, lateness"},
        {"two destinations: each drawn", records(10, true, 2), true,
         "rate, lateness, destinations (2)"},
        {"twelve destinations: the five busiest", records(10, false, 12), true,
         "rate, destinations (5 busiest of 12)"},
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
        // Compared whole, so anything else printed to stdout fails too.
        EXPECT_EQ(run.out, "plot-stats: wrote " + output + ": " + c.panels + "\n");
    }
}

// cmake --install puts the plot beside the binary as replay_sender-plot, with its manual
// page, and the installed command draws from a statistics file on its own (no source tree,
// no scripts/setup beside it).
TEST_F(PlotStats, InstalledCommandDrawsAPng) {
    const std::string prefix = dir_.file("prefix");
    kor::test::process_runner install;
    // The prefix sends the install into the temporary directory, not the configured place.
    install.start({"--install", REPLAY_BINARY_DIR, "--prefix", prefix}, REPLAY_CMAKE_COMMAND);
    const auto installed = install.wait_exit(120s);
    // Fatal, since everything below needs the installed files.
    ASSERT_TRUE(installed && installed->exited && installed->code == 0)
        << install.stdout_text() << install.stderr_text();
    const std::string command = prefix + "/bin/replay_sender-plot";
    ASSERT_EQ(::access(command.c_str(), X_OK), 0) << command;
    EXPECT_TRUE(std::filesystem::exists(prefix + "/bin/replay_sender"));
    EXPECT_TRUE(std::filesystem::exists(prefix + "/share/man/man1/replay_sender-plot.1.gz"));

    const std::string input = dir_.file("installed.jsonl");
    write(input, records(20, true, 3));
    const std::string output = dir_.file("installed.png");
    const plot_run run = plot({input, output}, command);
    EXPECT_TRUE(run.status.exited && run.status.code == 0) << run.err;
    EXPECT_TRUE(is_png(output)) << run.err;
    // The installed command still reports as plot-stats here; only its usage text carries the
    // installed name.
    EXPECT_EQ(run.out, "plot-stats: wrote " + output + ": rate, lateness, destinations (3)\n");

    const plot_run usage = plot({}, command);
    EXPECT_TRUE(usage.status.exited);
    EXPECT_EQ(usage.status.code, 2);
    EXPECT_EQ(usage.err, "usage: replay_sender-plot FILE.jsonl [OUT.png]\n");
}

TEST_F(PlotStats, NamesALineThatIsNotARecord) {
    const std::string input = dir_.file("bad.jsonl");
    // Two good records come first, so the bad line is number 3 in the message.
    write(input, records(2, true) + "summary: passes=1\n");
    const plot_run run = plot({input, dir_.file("bad.png")});
    EXPECT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.code, 1);
    EXPECT_NE(run.err.find("plot-stats: " + input + ":3: not a JSON record"), std::string::npos)
        << run.err;
    // A failed run must leave no picture behind, not even one of the two good records.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("bad.png")));
}

}  // namespace

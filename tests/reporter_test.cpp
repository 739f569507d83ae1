#include "stats/reporter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/json_line.h"
#include "support/temp_dir.h"
#include "support/thrown_text.h"
#include "support/wait.h"

namespace {

using kor::NS_PER_MS;
using kor::NS_PER_S;
using kor::reporter;
using kor::reporter_options;
using kor::test::json_object;
using kor::test::wait_until;
using namespace std::chrono_literals;

// Streams to the end instead of asking for a size, which suits /proc files that report size 0. A
// file that cannot be opened gives an empty string, so pollers may call this before the file
// exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A closing newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none. An unfinished last line therefore counts while a writer is still busy.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The id of this process's thread named `name`, if one runs.
std::optional<pid_t> thread_named(const std::string& name) {
    // This directory holds one entry per live thread, named by its thread id.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::optional<pid_t> found;
    while (const dirent* e = readdir(dir)) {
        // ".." has to go: its path would lead to /proc/self/comm, the main thread's name, and on a
        // match std::stoi would throw on the dots.
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        // The kernel ends comm with a newline, which would defeat the exact comparison. The text
        // is empty if the thread ended after readdir listed it, and back() must not be called
        // then.
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (comm == name) {
            found = static_cast<pid_t>(std::stoi(e->d_name));
        }
    }
    closedir(dir);
    return found;
}

// One line of /proc/self/task/<tid>/status ("SigBlk:", "State:"), without its label.
std::string task_status(pid_t tid, const std::string& label) {
    for (const auto& line :
         lines_of(read_file("/proc/self/task/" + std::to_string(tid) + "/status"))) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // "State:\tS (sleeping)" with label "State:" yields "S (sleeping)".
        if (line.rfind(label, 0) == 0) {
            const size_t at = line.find_first_not_of(" \t", label.size());
            return at == std::string::npos ? "" : line.substr(at);
        }
    }
    return "";
}

// Fixture with a private directory, an output file and fresh counters for each test. Members are
// destroyed in reverse order, so out_ is closed before dir_ goes.
class Reporter : public ::testing::Test {
protected:
    void SetUp() override {
        out_path_ = dir_.file("stderr");
        out_.reset(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an invalid
        // descriptor.
        ASSERT_TRUE(out_.valid());
    }

    // A stand-in for the poller thread: one more message with its lateness.
    void send_one(uint64_t bytes, int64_t late_ns) {
        counters_.messages.add();
        counters_.bytes.add(bytes);
        counters_.lateness.record(late_ns);
        const auto now = static_cast<uint64_t>(kor::mono_ns());
        // Zero means nothing was sent yet, so only the first call sets the start time. Reading and
        // then setting is enough because only the test's own thread calls this.
        if (counters_.first_send_ns.get() == 0) {
            counters_.first_send_ns.set(now);
        }
        counters_.last_send_ns.set(now);
    }

    std::vector<json_object> records() const {
        std::vector<json_object> out;
        // A line that does not parse fails the test but is left out of the result, so the other
        // records are still checked.
        for (const auto& line : lines_of(read_file(stats_path()))) {
            auto obj = kor::test::parse_json_object(line);
            EXPECT_TRUE(obj) << line;
            if (obj) {
                out.push_back(*obj);
            }
        }
        return out;
    }

    std::string stats_path() const { return dir_.file("stats.jsonl"); }
    std::string out_text() const { return read_file(out_path_); }

    kor::test::temp_dir dir_;
    std::string out_path_;
    kor::unique_fd out_;
    kor::run_counters counters_;
};

double number(const json_object& obj, const std::string& key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->second.kind != kor::test::json_value::NUMBER) {
        // ASSERT macros need a function returning void, so this records the failure and returns
        // -1, letting the caller's remaining checks run.
        ADD_FAILURE() << "no number " << key;
        return -1;
    }
    return it->second.number;
}

TEST_F(Reporter, RecordsEveryIntervalAndAFinalOneWithTheTotals) {
    reporter_options options;
    options.stats_interval_ns = 50 * NS_PER_MS;
    options.stats_file = stats_path();
    options.paced = true;
    options.out_fd = out_.get();  // a regular file: not a terminal, found out by isatty
    reporter r(counters_, options);
    r.start();
    // Sends go on while the records come; every send is 2 us late.
    ASSERT_TRUE(wait_until([&] {
        // Each poll sends once more, so traffic is spread over the intervals while the records
        // pile up.
        send_one(100, 2000);
        return lines_of(read_file(stats_path())).size() >= 4;
    }));
    // This send comes after the awaited records, and the final totals must include it.
    send_one(100, 2000);
    r.stop_and_report_final();

    const auto recs = records();
    // Four awaited lines plus the final one; further periodic records may have come before the
    // stop.
    ASSERT_GE(recs.size(), 5U);
    double last_t = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const json_object& rec = recs[i];
        const bool last = i + 1 == recs.size();
        // Checked fatally first, because at() would throw on a missing key.
        ASSERT_EQ(rec.count("final"), 1U);
        EXPECT_EQ(rec.at("final").boolean, last);
        // The final record may follow the last periodic one within the same millisecond.
        if (last) {
            EXPECT_GE(number(rec, "t"), last_t);
        } else {
            EXPECT_GT(number(rec, "t"), last_t);
        }
        last_t = number(rec, "t");
        if (!last) {
            // Deadlines lie on a grid and are never early: record i comes no sooner than
            // i + 1 intervals after the start (t has three decimals). Two records may stand
            // closer than an interval when the one before was late.
            EXPECT_GE(number(rec, "t"), 0.050 * static_cast<double>(i + 1) - 0.0005);
        }
        // Percentiles mean something only if the interval had messages. Each lateness recorded is
        // 2000 ns, so both percentiles must be exactly 2 us.
        if (number(rec, "msgs_per_s") > 0) {
            EXPECT_DOUBLE_EQ(number(rec, "late_p50_us"), 2.0);
            EXPECT_DOUBLE_EQ(number(rec, "late_p99_us"), 2.0);
        }
    }
    const json_object& final_rec = recs.back();
    EXPECT_EQ(number(final_rec, "messages"), static_cast<double>(counters_.messages.get()));
    EXPECT_EQ(number(final_rec, "bytes"), static_cast<double>(counters_.bytes.get()));
    EXPECT_EQ(number(final_rec, "send_errors"), 0);

    // One plain status line per periodic record, then the summary with the same totals.
    const std::string out = out_text();
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    const auto lines = lines_of(out);
    // Each periodic record pairs with one status line and the final record with the summary: five
    // records mean four status lines and one summary.
    ASSERT_EQ(lines.size(), recs.size());
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("stats: ", 0), 0U) << lines[i];
    }
    // The space that ends the prefix keeps a longer number from passing: "bytes=100 " does not
    // match "bytes=1000 ".
    EXPECT_EQ(lines.back().rfind(
                  "summary: passes=0 messages=" + std::to_string(counters_.messages.get()) +
                      " bytes=" + std::to_string(counters_.bytes.get()) + " ",
                  0),
              0U)
        << lines.back();
    EXPECT_NE(lines.back().find(" late_p99_us=2.000 "), std::string::npos) << lines.back();
    EXPECT_EQ(out.back(), '\n');
}

// The thread waits blocked with its signals masked, so a stop signal reaches a thread that
// acts on it; a stop ends the wait at once however long the interval.
TEST_F(Reporter, StopsAtOnceFromItsBlockedWait) {
    reporter_options options;
    // An hour is far longer than the test, so no periodic record can come and exactly one record
    // is expected below.
    options.stats_interval_ns = 3600 * NS_PER_S;
    options.stats_file = stats_path();
    options.out_fd = out_.get();
    reporter r(counters_, options);
    r.start();

    std::optional<pid_t> tid;
    ASSERT_TRUE(wait_until([&] {
        tid = thread_named("stats");
        // State S is an interruptible sleep. The check on tid comes first, since the thread may
        // not be found on early polls.
        return tid && task_status(*tid, "State:").rfind("S", 0) == 0;
    })) << "the reporter thread never sleeps";
    // SigBlk is a hexadecimal mask with signal n at bit n - 1: SIGHUP (1) is 0x1, SIGINT (2) is
    // 0x2 and SIGTERM (15) is 0x4000.
    const unsigned long long blocked = std::stoull(task_status(*tid, "SigBlk:"), nullptr, 16);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_NE(blocked & (1ULL << (sig - 1)), 0U) << "signal " << sig;
    }

    // Added while the thread sleeps, so the final record can show 3 only if the counters are read
    // at the stop.
    counters_.messages.add(3);
    const auto before = std::chrono::steady_clock::now();
    r.stop_and_report_final();
    EXPECT_LT(std::chrono::steady_clock::now() - before, kor::test::scaled(5s));
    EXPECT_FALSE(thread_named("stats")) << "joined";

    const auto recs = records();
    ASSERT_EQ(recs.size(), 1U);
    EXPECT_TRUE(recs[0].at("final").boolean);
    EXPECT_EQ(number(recs[0], "messages"), 3);
    EXPECT_EQ(lines_of(out_text()).size(), 1U) << out_text();

    r.stop_and_report_final();  // a second call writes nothing more
    EXPECT_EQ(lines_of(out_text()).size(), 1U);
}

TEST_F(Reporter, IntervalAndThreadFollowTheOptions) {
    struct interval_case {
        std::string name;
        int64_t stats_ns;
        bool file;
        int64_t expected_ns;
    };
    // Columns are the name, the interval asked for (0 when none is), whether a stats file is set,
    // and the interval expected. An expected 0 also means that start() creates no thread.
    const interval_case cases[] = {
        {"neither: summary only", 0, false, 0},
        {"a file alone: every second", 0, true, NS_PER_S},
        {"--stats decides for both", 2 * NS_PER_S, true, 2 * NS_PER_S},
        {"too short is raised", 1, false, reporter::MIN_INTERVAL_NS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reporter_options options;
        options.stats_interval_ns = c.stats_ns;
        options.stats_file = c.file ? stats_path() : "";
        options.out_fd = out_.get();
        // No stop is called here, so each started reporter is destroyed with its thread still to
        // be ended.
        reporter r(counters_, options);
        EXPECT_EQ(r.interval_ns(), c.expected_ns);
        r.start();
        // Asked without polling, so the thread must already bear its name when start() returns.
        EXPECT_EQ(thread_named("stats").has_value(), c.expected_ns != 0);
    }
}

TEST_F(Reporter, StatsFileThatCannotBeOpenedIsNamed) {
    reporter_options options;
    options.stats_file = dir_.file("no/such/dir/stats.jsonl");
    options.out_fd = out_.get();
    // The constructor itself throws; start() is never reached.
    EXPECT_EQ(kor::test::thrown_text([&] { reporter r(counters_, options); }),
              "Cannot open stats file " + options.stats_file + ": No such file or directory");
}

// A full disk costs the records, not the run: one line says so, the status lines and the
// summary go on.
TEST_F(Reporter, WriteFailureIsReportedOnce) {
    reporter_options options;
    options.stats_interval_ns = 20 * NS_PER_MS;
    // /dev/full opens normally and fails each write with ENOSPC, so the error shows up at the
    // first record and not in the constructor.
    options.stats_file = "/dev/full";
    options.out_fd = out_.get();
    reporter r(counters_, options);
    r.start();
    const std::string failed =
        "Cannot write stats file /dev/full: No space left on device; no more records go to it\n";
    ASSERT_TRUE(wait_until([&] {
        const std::string out = out_text();
        const size_t at = out.find(failed);
        // Only status lines after the failure message count. Two of them show that the thread
        // outlived the failed write.
        return at != std::string::npos && count_of(out.substr(at), "stats: ") >= 2;
    })) << out_text();
    r.stop_and_report_final();
    const std::string out = out_text();
    EXPECT_EQ(count_of(out, "Cannot write stats file"), 1U) << out;
    EXPECT_EQ(lines_of(out).back().rfind("summary: ", 0), 0U) << out;
}

// On a terminal the status line is rewritten in place, cut to the terminal's width, and the
// summary takes its place at the stop.
TEST(ReporterOnTerminal, RewritesOneLineInPlace) {
    for (const unsigned short columns : {uint16_t{200}, uint16_t{40}}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        int master_fd = -1;
        int slave_fd = -1;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ASSERT_EQ(openpty(&master_fd, &slave_fd, nullptr, nullptr, &size), 0);
        const kor::unique_fd master(master_fd);
        const kor::unique_fd slave(slave_fd);
        ASSERT_EQ(fcntl(master.get(), F_SETFL, O_NONBLOCK), 0);

        kor::run_counters counters;
        counters.sent_pass.set(1);
        counters.pass.set(2);  // the reader ahead, which the line does not show
        counters.pass_bytes_total.set(1000);
        reporter_options options;
        options.stats_interval_ns = 20 * NS_PER_MS;
        options.out_fd = slave.get();
        options.paced = true;
        options.passes_planned = 2;
        reporter r(counters, options);
        r.start();

        // Read the terminal while the lines come, so its buffer never fills.
        std::string seen;
        auto drain = [&] {
            char buf[4096];
            for (ssize_t n; (n = ::read(master.get(), buf, sizeof buf)) > 0;) {
                seen.append(buf, static_cast<size_t>(n));
            }
        };
        ASSERT_TRUE(wait_until([&] {
            counters.sent_pass_bytes.set(
                counters.sent_pass_bytes.get() < 1000 ? counters.sent_pass_bytes.get() + 10 : 1000);
            drain();
            return count_of(seen, "\x1b[K") >= 3;
        })) << seen;
        r.stop_and_report_final();
        ASSERT_TRUE(wait_until([&] {
            drain();
            return seen.find("summary: ") != std::string::npos && seen.back() == '\n';
        })) << seen;

        // "\r<line>\x1b[K" again and again, no line end until the summary.
        const size_t summary_at = seen.rfind("\r\x1b[Ksummary: ");
        ASSERT_NE(summary_at, std::string::npos) << seen;
        const std::string live = seen.substr(0, summary_at);
        EXPECT_EQ(live.find('\n'), std::string::npos) << live;
        size_t lines = 0;
        for (size_t at = live.find('\r'); at != std::string::npos; at = live.find('\r', at + 1)) {
            const size_t end = live.find("\x1b[K", at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = live.substr(at + 1, end - at - 1);
            EXPECT_EQ(line.rfind("stats: ", 0), 0U) << line;
            EXPECT_LT(line.size(), columns) << line;
            if (columns == 200) {
                EXPECT_NE(line.find(" pass 1/2 "), std::string::npos) << line;
                EXPECT_NE(line.find("% "), std::string::npos) << "progress: " << line;
                EXPECT_NE(line.find("/1.0 kB"), std::string::npos) << "position: " << line;
            }
            ++lines;
        }
        EXPECT_GE(lines, 3U);
        // The terminal turns the line end into "\r\n"; nothing follows the summary.
        EXPECT_EQ(seen.find('\n'), seen.size() - 1);
    }
}

// A line written through the run's lines while the status line stands on a terminal: the
// status line is cleared first and drawn again below it, never written into.
TEST(ReporterOnTerminal, ALineOfTheRunClearsTheStatusLineAndItIsDrawnAgain) {
    int master_fd = -1;
    int slave_fd = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 200;
    ASSERT_EQ(openpty(&master_fd, &slave_fd, nullptr, nullptr, &size), 0);
    const kor::unique_fd master(master_fd);
    const kor::unique_fd slave(slave_fd);
    ASSERT_EQ(fcntl(master.get(), F_SETFL, O_NONBLOCK), 0);

    kor::terminal_lines lines(slave.get());
    ASSERT_TRUE(lines.is_tty());
    kor::run_counters counters;
    reporter_options options;
    options.stats_interval_ns = 20 * NS_PER_MS;
    options.lines = &lines;
    reporter r(counters, options);
    r.start();
    std::string seen;
    auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master.get(), buf, sizeof buf)) > 0;) {
            seen.append(buf, static_cast<size_t>(n));
        }
    };
    ASSERT_TRUE(wait_until([&] {
        drain();
        return seen.find("\rstats: ") != std::string::npos;
    })) << seen;
    const std::string event = "client 127.0.0.1:40000 connected";
    lines.write(event + "\n");
    ASSERT_TRUE(wait_until([&] {
        drain();
        const size_t at = seen.find(event);
        return at != std::string::npos && seen.find("\x1b[K", at) != std::string::npos;
    })) << seen;
    r.stop_and_report_final();
    const size_t at = seen.find(event);
    // The terminal turns the line end into "\r\n".
    ASSERT_GE(at, 4U);
    EXPECT_EQ(seen.substr(at - 4, 4), "\r\x1b[K") << seen;
    const std::string redrawn = "\r\n\rstats: ";
    EXPECT_EQ(seen.compare(at + event.size(), redrawn.size(), redrawn), 0) << seen;
    EXPECT_EQ(seen.find('\n'), seen.find("\r\n") + 1) << "one line end only: " << seen;
}

}  // namespace

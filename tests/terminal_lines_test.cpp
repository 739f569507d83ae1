// The one writer of a run's lines: on a terminal a line written while the status line stands
// clears it first and draws it again below; elsewhere lines and status lines are plain
// lines. Over a file with the terminal flag given, so the bytes are exactly what was
// written; and from many threads at once.
#include "base/terminal_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "cli/terminal_diagnostics.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace kor {
namespace {

class TerminalLines : public ::testing::Test {
protected:
    void SetUp() override {
        out_.reset(::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(out_.valid());
    }
    std::string path() const { return dir_.file("out"); }
    std::string written() const {
        std::ifstream in(path(), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    test::temp_dir dir_;
    unique_fd out_;
};

// One step and the bytes it adds.
struct step {
    enum { write, status, clear } what;
    std::string text;
    std::string bytes;
};

void play(terminal_lines& lines, const std::vector<step>& steps,
          const std::function<std::string()>& written) {
    std::string expected;
    for (const step& s : steps) {
        SCOPED_TRACE(testing::PrintToString(s.text));
        if (s.what == step::write) {
            lines.write(s.text);
        } else if (s.what == step::status) {
            lines.show_status(s.text);
        } else {
            lines.clear_status();
        }
        expected += s.bytes;
        ASSERT_EQ(written(), expected);
    }
}

TEST_F(TerminalLines, OnATerminalALineClearsTheStatusLineWhichIsDrawnAgainBelowIt) {
    terminal_lines lines(out_.get(), true);
    EXPECT_TRUE(lines.is_tty());
    const std::string client = "client 127.0.0.1:40000 connected\n";
    play(lines,
         {
             {step::write, "before any status\n", "before any status\n"},
             {step::status, "stats: 1", "\rstats: 1\x1b[K"},
             {step::status, "stats: 2", "\rstats: 2\x1b[K"},
             // Cleared, the line, and the status line drawn again, as one write.
             {step::write, client, "\r\x1b[K" + client + "\rstats: 2\x1b[K"},
             {step::write, "a\nb\n", "\r\x1b[Ka\nb\n\rstats: 2\x1b[K"},
             {step::status, "stats: 3", "\rstats: 3\x1b[K"},
             {step::clear, "", "\r\x1b[K"},
             {step::clear, "", ""},
             // Once cleared, nothing follows a line.
             {step::write, "summary: x\n", "summary: x\n"},
         },
         [this] { return written(); });
}

TEST_F(TerminalLines, ElsewhereEveryStatusIsALineOfItsOwnWithoutTerminalCodes) {
    terminal_lines lines(out_.get());  // a regular file: isatty says no
    EXPECT_FALSE(lines.is_tty());
    play(lines,
         {
             {step::status, "stats: 1", "stats: 1\n"},
             {step::write, "client 127.0.0.1:40000 connected\n",
              "client 127.0.0.1:40000 connected\n"},
             {step::status, "stats: 2", "stats: 2\n"},
             {step::clear, "", ""},
             {step::write, "summary: x\n", "summary: x\n"},
         },
         [this] { return written(); });
}

// Lines from four threads while a fifth redraws the status line: every line arrives whole,
// between a clear and a redraw of the status line that stood when it was written.
TEST_F(TerminalLines, LinesFromManyThreadsNeverSplitTheStatusLine) {
    terminal_lines lines(out_.get(), true);
    lines.show_status("stats: 0");
    constexpr int writers = 4;
    constexpr int per_writer = 500;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&lines, w] {
            for (int i = 0; i < per_writer; ++i) {
                lines.write("client " + std::to_string(w) + " event " + std::to_string(i) + "\n");
            }
        });
    }
    threads.emplace_back([&lines] {
        for (int i = 1; i <= per_writer; ++i) {
            lines.show_status("stats: " + std::to_string(i));
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    const std::string out = written();
    // Tokens: "\r<status>\x1b[K" (drawn) or "\r\x1b[K<line>\n\r<status>\x1b[K" (a line).
    std::string status;
    std::vector<int> next(writers, 0);
    size_t at = 0;
    int lines_seen = 0;
    while (at < out.size()) {
        ASSERT_EQ(out[at], '\r') << at;
        if (out.compare(at, 4, "\r\x1b[K") == 0) {
            const size_t end = out.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = out.substr(at + 4, end - at - 4);
            int w = -1;
            int i = -1;
            ASSERT_EQ(sscanf(line.c_str(), "client %d event %d", &w, &i), 2) << line;
            ASSERT_TRUE(w >= 0 && w < writers) << line;
            EXPECT_EQ(i, next[static_cast<size_t>(w)]++) << line;  // each writer's in order
            ++lines_seen;
            at = end + 1;
            const std::string redraw = "\r" + status + "\x1b[K";
            ASSERT_EQ(out.compare(at, redraw.size(), redraw), 0) << "after " << line;
            at += redraw.size();
        } else {
            const size_t end = out.find("\x1b[K", at);
            ASSERT_NE(end, std::string::npos);
            status = out.substr(at + 1, end - at - 1);
            ASSERT_EQ(status.rfind("stats: ", 0), 0U) << status;
            at = end + 3;
        }
    }
    EXPECT_EQ(lines_seen, writers * per_writer);
    EXPECT_EQ(status, "stats: " + std::to_string(per_writer));
}

// The product's warnings: one line through the run's writer, after what standard output
// held, and on a terminal below the status line standing there, which is drawn again.
TEST_F(TerminalLines, AWarningFollowsStandardOutputAndKeepsTheStatusLine) {
    test::stdout_capture out(STDOUT_FILENO);
    terminal_lines lines(out_.get(), true);
    terminal_diagnostics terminal(lines);
    lines.show_status("stats: 1");
    std::cout << "pending on standard output";
    terminal.warn("skipped a file");
    EXPECT_TRUE(out.wait_for("pending on standard output")) << "standard output not flushed";
    EXPECT_EQ(written(), "\rstats: 1\x1b[K\r\x1b[Kskipped a file\n\rstats: 1\x1b[K");
}

}  // namespace
}  // namespace kor

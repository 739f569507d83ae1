// Where a stage's lines for the user go: what the run is doing (standard output in the
// product) and what went wrong or deserves a warning (standard error). The run passes one in;
// only the command line decides that it is the terminal, and tests read it from a buffer.
// Used from the thread that runs the stage.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kor {

class diagnostics {
public:
    virtual ~diagnostics() = default;
    // A line of what the run is doing, without its line end.
    virtual void info(std::string_view line) = 0;
    // A line about something that went wrong or was passed over, without its line end.
    virtual void warn(std::string_view line) = 0;
};

// Lines to two streams, each flushed: the information stream first, so that the order of the
// two stays the order the lines were written in where both reach one terminal.
class stream_diagnostics final : public diagnostics {
public:
    stream_diagnostics(std::ostream& info, std::ostream& warn) : info_(info), warn_(warn) {}

    void info(std::string_view line) override { info_ << line << std::endl; }
    void warn(std::string_view line) override {
        info_.flush();
        warn_ << line << std::endl;
    }

private:
    std::ostream& info_;
    std::ostream& warn_;
};

// Another stage's lines, each warning said once: a source meets a damaged or unreadable file
// again in every pass, and a run looping over a small one would say the same line thousands
// of times a second. What such a file costs is still counted each time; only the words are
// not repeated. Information passes through.
class distinct_warnings final : public diagnostics {
public:
    // Lines kept to tell repeats by: past them every warning is said again, so that a run
    // whose warnings all differ (a file that keeps changing) costs no memory without end.
    static constexpr size_t MAX_KEPT = 10000;

    explicit distinct_warnings(diagnostics& inner) : inner_(inner) {}

    void info(std::string_view line) override { inner_.info(line); }
    void warn(std::string_view line) override {
        if (said_.size() < MAX_KEPT) {
            if (!said_.emplace(line).second) {
                return;
            }
        } else if (said_.count(std::string(line)) != 0) {
            return;
        }
        inner_.warn(line);
    }

private:
    diagnostics& inner_;
    std::unordered_set<std::string> said_;
};

}  // namespace kor

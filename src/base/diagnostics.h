// Where a stage's lines for the user go: what the run is doing (standard output in the
// product) and what went wrong or deserves a warning (standard error). The run passes one in;
// only the command line decides that it is the terminal, and tests read it from a buffer.
// Used from the thread that runs the stage.
#pragma once

#include <ostream>
#include <string_view>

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

}  // namespace kor

// The product's diagnostics: what the run does on standard output, what goes wrong on
// standard error through the run's writer of its lines, so that a warning never lands in
// the middle of the status line. Any thread.
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "base/terminal_lines.h"

namespace kor {

class terminal_diagnostics final : public diagnostics {
public:
    // `lines` is the run's standard error; the caller keeps it for as long as this.
    explicit terminal_diagnostics(terminal_lines& lines) : lines_(lines) {}

    void info(std::string_view line) override { std::cout << line << std::endl; }
    // After whatever standard output holds (flushed first), so that a file taking both keeps
    // their order.
    void warn(std::string_view line) override {
        std::cout.flush();
        std::string text(line);
        text += '\n';
        lines_.write(text);
    }

private:
    terminal_lines& lines_;
};

}  // namespace kor

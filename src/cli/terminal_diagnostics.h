// The product's diagnostics: what the run does on standard output, what goes wrong on
// standard error through its one writer, so that a warning never lands in the middle of the
// status line. Any thread.
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "base/terminal_lines.h"

namespace kor {

class terminal_diagnostics final : public diagnostics {
public:
    void info(std::string_view line) override { std::cout << line << std::endl; }
    void warn(std::string_view line) override { report_line(line); }
};

}  // namespace kor

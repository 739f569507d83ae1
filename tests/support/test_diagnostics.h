// Diagnostics for tests: the process's standard streams (where gtest's output capture
// finds them), or a buffer of their own.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

#include "base/diagnostics.h"

namespace kor::test {

// Lines to std::cout and std::cerr, as the product writes them.
inline diagnostics& stdio_diagnostics() {
    static stream_diagnostics out(std::cout, std::cerr);
    return out;
}

// Lines kept in two buffers.
class buffered_diagnostics final : public diagnostics {
public:
    void info(std::string_view line) override { info_ << line << '\n'; }
    void warn(std::string_view line) override { warn_ << line << '\n'; }
    std::string info_text() const { return info_.str(); }
    std::string warn_text() const { return warn_.str(); }

private:
    std::ostringstream info_;
    std::ostringstream warn_;
};

}  // namespace kor::test

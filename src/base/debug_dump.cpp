/*
 * Prints messages as hex to standard output and checks the stream after each one. The first
 * failure sets a flag that silences later dumps and marks, so the warning is given at most once.
 */
#include "base/debug_dump.h"

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/errors.h"

namespace kor {

void debug_dump::binary_output(const char* buffer, size_t length) {
    if (failed_) {
        // The number still advances, so it counts skipped messages too.
        ++seq_;
        return;
    }
    std::cout << "seq: " << seq_ << std::endl;
    std::cout << "data length: " << length << std::endl;
    for (size_t i = 0; i < length; ++i) {
        printf("%02x ", static_cast<unsigned char>(buffer[i]));
        if ((i + 1) % 8 == 0) {
            std::cout << std::endl;
        }
    }
    std::cout << std::endl;
    std::cout << "=============================" << std::endl;
    ++seq_;
    check_written();
}

void debug_dump::fault_mark(const std::string& what) {
    if (failed_) {
        return;
    }
    std::cout << "fault: " << what << std::endl;
    check_written();
}

void debug_dump::check_written() {
    // std::cout and printf record errors separately, so a failed hex byte may show only in ferror.
    if (!std::cout.fail() && std::ferror(stdout) == 0) {
        return;
    }
    failed_ = true;
    // The write that failed may lie long back (the settings block): the dump's own bytes,
    // still buffered, tell why.
    std::clearerr(stdout);
    // errno counts only if the flush fails; 0 leaves the reason out of the warning.
    errno = 0;
    const int error_number = std::fflush(stdout) != 0 ? errno : 0;
    if (out_ != nullptr) {
        out_->warn("Cannot write the --debug dump to standard output" +
                   (error_number != 0 ? ": " + error_text(error_number) : std::string()) +
                   "; no more of it is written");
    }
}

}  // namespace kor

// A move-only owner of one descriptor. Not thread-safe; one owner at a time.
#pragma once

#include <unistd.h>

#include <utility>

#include "base/types.h"

namespace kor {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(fd_t fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    fd_t get() const { return fd_; }
    bool valid() const { return fd_ != retired_fd; }
    explicit operator bool() const { return valid(); }

    // Gives up ownership without closing.
    fd_t release() { return std::exchange(fd_, retired_fd); }
    // Closes what is held and takes fd.
    void reset(fd_t fd = retired_fd) {
        if (fd_ != retired_fd) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    fd_t fd_ = retired_fd;
};

}  // namespace kor

#include "bench/support/scratch_files.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "bench/support/loopback.h"
#include "support/capture_writer.h"

namespace kor::bench {

bool capture_tool_options::take(const std::string& arg) {
    if (arg.rfind("--gigabytes=", 0) == 0) {
        gigabytes = std::stod(arg.substr(12));
    } else if (arg.rfind("--rounds=", 0) == 0) {
        rounds = std::max(1, std::stoi(arg.substr(9)));
    } else if (arg.rfind("--dir=", 0) == 0) {
        dir = arg.substr(6);
    } else {
        return false;
    }
    return true;
}

scratch_dir::scratch_dir(const std::string& parent, const std::string& stem)
    : path_(parent + "/" + stem + ".XXXXXX") {
    if (mkdtemp(path_.data()) == nullptr) {
        throw std::runtime_error(system_error("mkdtemp " + path_));
    }
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

uint64_t free_bytes(const std::string& path) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) {
        throw std::runtime_error("statvfs " + path);
    }
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void drop_from_cache(const std::string& path) {
    const kor::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || fdatasync(fd.get()) != 0 ||
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
        throw std::runtime_error(system_error("cannot drop " + path + " from the page cache"));
    }
}

void warm_up(const std::string& path) {
    const kor::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buffer(size_t{8} << 20);
    while (fd && read(fd.get(), buffer.data(), buffer.size()) > 0) {
    }
}

void write_pattern_capture(const std::string& path, size_t messages, size_t size) {
    kor::test::capture_writer writer(path);
    for (size_t m = 0; m < messages; ++m) {
        writer.add(kor::test::udp_frame(kor::test::pattern_payload(size, static_cast<uint8_t>(m))));
    }
    writer.close();
}

}  // namespace kor::bench

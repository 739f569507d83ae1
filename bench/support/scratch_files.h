// Files the benchmarks make and replay: their directories, the disk space they may take,
// their place in the page cache, and generated captures. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kor::bench {

// The options of the tools that write a big capture of their own (seek_timing, capture_input):
// --gigabytes=G, its size; --rounds=N, how often each case runs (at least once); --dir=D, the
// directory their scratch directory goes in.
struct capture_tool_options {
    double gigabytes = 0;
    int rounds = 1;
    std::string dir = std::filesystem::temp_directory_path().string();

    // Takes `arg` when it is one of these options; false for any other.
    bool take(const std::string& arg);
};

// A fresh directory `<parent>/<stem>.XXXXXX`, removed with everything in it when the owner
// goes; throws when it cannot be made.
class scratch_dir {
public:
    scratch_dir(const std::string& parent, const std::string& stem);
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    // Without a trailing "/".
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Bytes free to this user on the file system of `path`; throws when it cannot be asked.
uint64_t free_bytes(const std::string& path);

// Drops a file's pages from the page cache (it is written out first, so they are clean), so
// the next read comes from the disk; throws when it cannot.
void drop_from_cache(const std::string& path);
// Reads a file through once, so that it is in the page cache.
void warm_up(const std::string& path);

// A capture of `messages` UDP frames whose payloads are pattern_payload(size, m) for message m
// (tests/support/capture_writer.h).
void write_pattern_capture(const std::string& path, size_t messages, size_t size);

}  // namespace kor::bench

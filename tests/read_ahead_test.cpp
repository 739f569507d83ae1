// The page cache advice for files read from start to end: what the reader (or every sender of
// a file's references) has passed leaves the page cache when the file is too big to stay
// there, and stays cached otherwise. Checked on real files with mincore.
#include "input/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "queue/data_buffer.h"
#include "support/capture_writer.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"

namespace kor {
namespace {

constexpr uint64_t MIB = 1ULL << 20;

// A file of `size` bytes, written to the disk (clean pages can be dropped) and read once, so
// that all of it is cached.
class cached_file {
public:
    cached_file(const std::string& path, uint64_t size) {
        test::write_file(path, test::pattern_payload(size, 7));
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        fdatasync(fd_.get());
        std::vector<char> sink(MIB);
        while (::read(fd_.get(), sink.data(), sink.size()) > 0) {
        }
        size_ = size;
    }
    fd_t fd() const { return fd_.get(); }
    unique_fd take() { return std::move(fd_); }

    // The cached share of [from, to) of the file at `fd`, 0 to 1.
    static double cached(fd_t fd, uint64_t from, uint64_t to) {
        const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, to - from, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
        if (map == MAP_FAILED) {
            ADD_FAILURE() << "mmap";
            return -1;
        }
        std::vector<unsigned char> in((to - from + page - 1) / page);
        const int rc = mincore(map, to - from, in.data());
        munmap(map, to - from);
        EXPECT_EQ(rc, 0);
        size_t n = 0;
        for (const unsigned char c : in) {
            n += c & 1U;
        }
        return static_cast<double>(n) / static_cast<double>(in.size());
    }

private:
    unique_fd fd_;
    uint64_t size_ = 0;
};

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override {
        struct statfs fs {};
        // tmpfs keeps its files in the page cache: there is nothing to drop.
        if (statfs(dir_.path().c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
            GTEST_SKIP() << "the temporary directory is on tmpfs";
        }
    }
    test::temp_dir dir_;
};

// A reader that drops behind itself leaves the file uncached up to where it stands, and
// what is ahead of it cached; one that does not leaves all of it cached.
TEST_F(ReadAhead, WhatTheReaderPassedIsDroppedOnlyWhenAsked) {
    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "drop behind" : "keep");
        cached_file file(dir_.file(drop ? "dropped" : "kept"), 24 * MIB);
        ASSERT_GT(cached_file::cached(file.fd(), 0, 24 * MIB), 0.99);
        details::read_ahead ahead(file.fd(), 0, drop);
        for (uint64_t at = 0; at <= 16 * MIB; at += MIB) {
            ahead.advance(at);
        }
        EXPECT_EQ(cached_file::cached(file.fd(), 0, 12 * MIB) < 0.01, drop);
        EXPECT_GT(cached_file::cached(file.fd(), 17 * MIB, 24 * MIB), 0.99);
    }
}

// References to a file too big to stay cached drop the pages behind them as they go, a step
// at a time; a file that may stay cached keeps them.
TEST_F(ReadAhead, ReleasedReferencesDropTheirPagesInSteps) {
    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "too big to cache" : "may stay cached");
        cached_file written(dir_.file(drop ? "big" : "small"), 24 * MIB);
        auto file = std::make_shared<input_file>();
        file->fd = written.take();
        file->drop_behind = drop;
        const fd_t fd = file->fd.get();
        std::vector<data_t> refs;
        for (uint64_t at = 0; at < 24 * MIB; at += MIB) {
            refs.push_back(make_file_buffer(file, at, MIB));
        }
        // Less than a step released: nothing is dropped yet.
        for (size_t i = 0; i < 4; ++i) {
            refs[i].reset();
        }
        EXPECT_GT(cached_file::cached(fd, 0, 4 * MIB), 0.99);
        // The rest of the first two steps.
        for (size_t i = 4; i < 16; ++i) {
            refs[i].reset();
        }
        EXPECT_EQ(cached_file::cached(fd, 0, 16 * MIB) < 0.01, drop);
        EXPECT_GT(cached_file::cached(fd, 16 * MIB, 24 * MIB), 0.99);
    }
}

}  // namespace
}  // namespace kor

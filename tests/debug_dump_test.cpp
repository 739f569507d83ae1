#include "base/debug_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/diagnostics.h"

namespace {

const std::string SEPARATOR = "=============================\n";

// Runs one dump with standard output captured at the descriptor, so the bytes written with
// printf and the lines written with std::cout come back interleaved as they really were.
std::string dump(kor::debug_dump& d, std::vector<char> bytes) {
    ::testing::internal::CaptureStdout();
    d.binary_output(bytes.data(), bytes.size());
    return ::testing::internal::GetCapturedStdout();
}

std::vector<char> bytes_from(int first, int count) {
    std::vector<char> bytes;
    bytes.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        bytes.push_back(static_cast<char>(first + i));
    }
    return bytes;
}

// The number on the first line, "seq: N".
uint64_t seq_of(const std::string& out) {
    EXPECT_EQ(out.rfind("seq: ", 0), 0U) << out;
    return std::strtoull(out.c_str() + 5, nullptr, 10);
}

TEST(DebugDump, LayoutOfEveryLength) {
    struct dump_case {
        const char* what;
        std::vector<char> bytes;
        std::string body;  // everything after the seq line
    };
    const dump_case cases[] = {
        {"empty", {}, "data length: 0\n\n" + SEPARATOR},
        {"one", {'\x00'}, "data length: 1\n00 \n" + SEPARATOR},
        {"eight", bytes_from(0x41, 8), "data length: 8\n41 42 43 44 45 46 47 48 \n\n" + SEPARATOR},
        {"nine", bytes_from(0x41, 9),
         "data length: 9\n41 42 43 44 45 46 47 48 \n49 \n" + SEPARATOR},
        {"eleven", bytes_from(0x41, 11),
         "data length: 11\n41 42 43 44 45 46 47 48 \n49 4a 4b \n" + SEPARATOR},
        {"sixteen", bytes_from(0, 16),
         "data length: 16\n00 01 02 03 04 05 06 07 \n08 09 0a 0b 0c 0d 0e 0f \n\n" + SEPARATOR},
        {"high bytes",
         {'\x7f', '\x80', '\xab', '\xff'},
         "data length: 4\n7f 80 ab ff \n" + SEPARATOR},
    };
    kor::debug_dump d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dump(d, c.bytes);
        const uint64_t seq = seq_of(out);
        EXPECT_EQ(out, "seq: " + std::to_string(seq) + "\n" + c.body);
    }
}

TEST(DebugDump, SeqGrowsByOnePerDump) {
    kor::debug_dump d;
    const uint64_t first = seq_of(dump(d, {}));
    for (uint64_t i = 1; i <= 5; ++i) {
        const std::string out = dump(d, bytes_from(0x61, static_cast<int>(i)));
        EXPECT_EQ(seq_of(out), first + i) << out;
    }
}

TEST(DebugDump, SeqStartsAtOne) {
    kor::debug_dump d;
    EXPECT_THAT(dump(d, {'\x01'}), ::testing::StartsWith("seq: 1\ndata length: 1\n"));
}

// Each run numbers its own dumps: a second run in the process starts at 1 again, and the
// first one's count goes on where it was.
TEST(DebugDump, EachDumpCountsOnItsOwn) {
    kor::debug_dump first;
    dump(first, {'\x01'});
    dump(first, {'\x02'});
    kor::debug_dump second;
    EXPECT_EQ(seq_of(dump(second, {'\x03'})), 1U);
    EXPECT_EQ(seq_of(dump(first, {'\x04'})), 3U);
    EXPECT_EQ(seq_of(dump(second, {'\x05'})), 2U);
}

TEST(DebugDump, WritesOnlyTheGivenLength) {
    kor::debug_dump d;
    std::vector<char> bytes = bytes_from(0x30, 12);
    ::testing::internal::CaptureStdout();
    d.binary_output(bytes.data(), 3);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::EndsWith("data length: 3\n30 31 32 \n" + SEPARATOR));
}

// A standard output that cannot be written (a full disk) ends the dump with one warning
// naming why, instead of every later dump failing without a word; the numbering goes on.
TEST(DebugDump, AStandardOutputThatFailsIsSaidOnceAndTheDumpStops) {
    struct recorded final : kor::diagnostics {
        std::vector<std::string> warnings;
        void info(std::string_view) override {}
        void warn(std::string_view line) override { warnings.emplace_back(line); }
    } out;
    kor::debug_dump d(&out);
    std::cout.flush();
    const int saved = ::dup(STDOUT_FILENO);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(full, 0);
    ::dup2(full, STDOUT_FILENO);
    const std::vector<char> bytes = bytes_from(0x41, 20);
    d.binary_output(bytes.data(), bytes.size());
    d.binary_output(bytes.data(), bytes.size());
    d.fault_mark("dropped (drop=1)");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(full);
    std::clearerr(stdout);
    std::cout.clear();
    EXPECT_EQ(out.warnings,
              std::vector<std::string>{"Cannot write the --debug dump to standard output: No "
                                       "space left on device; no more of it is written"});
    EXPECT_EQ(dump(d, {'\x01'}), "") << "nothing more is dumped";
}

}  // namespace

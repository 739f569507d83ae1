// The capture reader on damaged captures: cut at every seventh byte, and with random bytes in
// the file header and the record headers. It must never crash, hang or touch a byte it was
// not given: it hands out the payloads that stand before the damage, or reports an error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "decode/pcap_reader.h"
#include "queue/data_buffer.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"

namespace {

using kor::MAX_BUFFER_SIZE;
using kor::details::kor_ex;
using kor::details::open_result;
using kor::details::pcap_helper;
using kor::details::read_end;
using kor::test::frame_t;
using kor::test::pattern_payload;
using kor::test::udp_frame;

constexpr size_t FILE_HEADER = 24;
constexpr size_t RECORD_HEADER = 16;
// More reads than any of these captures can give; reaching it means the reader looped.
constexpr int READ_LIMIT = 10000;

struct outcome {
    std::vector<std::string> pieces;
    std::string error;  // a thrown message; the reader throws none for damage
    open_result opened = open_result::opened;
    read_end end = read_end::none;
    std::string damage;  // the reader's text when it met damage
    std::string stderr_text;
};

class PcapHelperDamage : public ::testing::Test {
protected:
    void SetUp() override {
        // A payload longer than one buffer comes out whole.
        payloads_ = {"first", pattern_payload(300, 1), "",
                     pattern_payload(MAX_BUFFER_SIZE + 500, 2), "last"};
        size_t at = FILE_HEADER;
        for (const std::string& p : payloads_) {
            const frame_t f = udp_frame(p);
            record_at_.push_back(at);
            at += RECORD_HEADER + f.size();
            frames_.push_back(f);
            pieces_.push_back({p});
        }
        record_at_.push_back(at);
        const std::string path = dir_.file("whole.pcap");
        kor::test::write_capture(path, frames_);
        std::ifstream in(path, std::ios::binary);
        whole_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_EQ(whole_.size(), at);
    }

    // Writes `bytes` as a capture, opens it with "udp" and reads until the end or an error;
    // every byte handed out is copied into an exact-size heap block, so that a message
    // reaching past libpcap's packet data is an ASan report.
    // With `stream`, the capture is read through it instead (the caller's FILE*); with
    // `start`, the reading starts at that byte (start_at).
    outcome read_capture(const std::string& bytes, FILE* stream = nullptr, size_t start = 0) {
        const std::string path = dir_.file("damaged.pcap");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        outcome o;
        pcap_helper reader(kor::test::stdio_diagnostics());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            o.opened = stream != nullptr ? reader.open(stream,
                                                       std::string_view(bytes).substr(
                                                           0, kor::details::CAPTURE_MAGIC_BYTES),
                                                       path, "udp")
                                         : reader.open(path, "udp");
            if (o.opened == open_result::opened && start != 0) {
                EXPECT_TRUE(reader.start_at(start));
            }
            if (o.opened == open_result::opened) {
                int reads = 0;
                for (; reads < READ_LIMIT; ++reads) {
                    size_t length = 0;
                    const char* data = nullptr;
                    if (!reader.read_view(data, length)) {
                        break;
                    }
                    EXPECT_LE(length, bytes.size());
                    const std::unique_ptr<char[]> copy(new char[length + 1]);
                    std::copy_n(data, length, copy.get());
                    o.pieces.emplace_back(copy.get(), length);
                }
                EXPECT_LT(reads, READ_LIMIT) << "the reader never reached the end";
                o.end = reader.end();
                o.damage = reader.damage();
            }
        } catch (const kor_ex& e) {
            o.error = e.what();
        }
        reader.close();
        testing::internal::GetCapturedStdout();
        o.stderr_text = testing::internal::GetCapturedStderr();
        return o;
    }

    // The pieces of the first `records` records, as an undamaged capture gives them.
    std::vector<std::string> pieces_of(size_t records) const {
        std::vector<std::string> all;
        for (size_t r = 0; r < records && r < pieces_.size(); ++r) {
            all.insert(all.end(), pieces_[r].begin(), pieces_[r].end());
        }
        return all;
    }

    kor::test::temp_dir dir_;
    std::vector<std::string> payloads_;
    std::vector<frame_t> frames_;
    std::vector<std::vector<std::string>> pieces_;
    std::vector<size_t> record_at_;  // and one past the last record
    std::string whole_;
};

TEST_F(PcapHelperDamage, CutAtEverySeventhByte) {
    ASSERT_EQ(read_capture(whole_).pieces, pieces_of(payloads_.size()));
    for (size_t cut = 0; cut < whole_.size(); cut += 7) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const outcome o = read_capture(whole_.substr(0, cut));
        if (cut < FILE_HEADER) {
            // Reported, not thrown: the replay passes over such a file.
            EXPECT_EQ(o.opened, open_result::unreadable);
            EXPECT_EQ(o.stderr_text.rfind("Open pcap file failed! Error message: ", 0), 0u)
                << o.stderr_text;
            EXPECT_EQ(o.error, "");
            EXPECT_TRUE(o.pieces.empty());
            continue;
        }
        // Every record that ends at or before the cut, and nothing of the one cut, which ends
        // the file as damaged unless the cut falls between two records.
        size_t complete = 0;
        while (complete < payloads_.size() && record_at_[complete + 1] <= cut) {
            ++complete;
        }
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.pieces, pieces_of(complete));
        if (cut == record_at_[complete]) {
            EXPECT_EQ(o.end, read_end::end_of_file);
        } else {
            EXPECT_EQ(o.end, read_end::damaged);
            EXPECT_EQ(o.damage.rfind("cannot read record " + std::to_string(complete + 1) +
                                         ": truncated dump file; tried to read ",
                                     0),
                      0u)
                << o.damage;
        }
    }
}

TEST_F(PcapHelperDamage, RandomBytesInHeaders) {
    // Fixed seed: the same damage on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (int trial = 0; trial < 400; ++trial) {
        // Header 0 is the file header, header r + 1 the header of record r.
        const size_t header = random() % (payloads_.size() + 1);
        const size_t start = header == 0 ? 0 : record_at_[header - 1];
        const size_t length = header == 0 ? FILE_HEADER : RECORD_HEADER;
        std::string damaged = whole_;
        const int bytes = 1 + static_cast<int>(random() % 4);
        for (int b = 0; b < bytes; ++b) {
            damaged[start + random() % length] = static_cast<char>(random() & 0xff);
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + ", header " + std::to_string(header));
        const outcome o = read_capture(damaged);
        EXPECT_EQ(o.error, "");
        if (o.end == read_end::damaged) {
            EXPECT_EQ(o.damage.rfind("cannot read record ", 0), 0u) << o.damage;
        }
        if (o.opened != open_result::opened) {
            // A file header too damaged to open, or naming a link type nobody decodes.
            EXPECT_EQ(header, 0u);
            EXPECT_NE(o.stderr_text, "");
            EXPECT_TRUE(o.pieces.empty());
        }
        if (header == 0) {
            continue;  // a changed byte order, snapshot length or link type changes everything
        }
        // The records before the damaged one come out untouched.
        const std::vector<std::string> before = pieces_of(header - 1);
        ASSERT_GE(o.pieces.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), o.pieces.begin()));
    }
}

// A stream that fails with EIO once `good` bytes have been read, as a failing disk does.
struct failing_stream {
    std::string bytes;
    size_t good = 0;
    size_t at = 0;
};

ssize_t failing_read(void* cookie, char* buffer, size_t size) {
    auto* s = static_cast<failing_stream*>(cookie);
    if (s->at >= s->good) {
        errno = EIO;
        return -1;
    }
    const size_t n = std::min(size, s->good - s->at);
    std::copy_n(s->bytes.data() + s->at, n, buffer);
    s->at += n;
    return static_cast<ssize_t>(n);
}

TEST_F(PcapHelperDamage, ReadErrorEndsTheFileAsDamaged) {
    // The error comes in the middle of the third record: the first two are handed out.
    failing_stream stream{whole_, record_at_[2] + 20};
    cookie_io_functions_t io{};
    io.read = failing_read;
    FILE* file = fopencookie(&stream, "r", io);
    ASSERT_NE(file, nullptr);
    const outcome o = read_capture(whole_, file);
    EXPECT_EQ(o.pieces, pieces_of(2));
    EXPECT_EQ(o.end, read_end::damaged);
    EXPECT_EQ(o.damage, "cannot read record 3: error reading dump file: Input/output error");
}

// Read from a later record on (where a seek by time lands), a record cut short is named by
// its count from there and that byte: the records ahead of it were not read.
TEST_F(PcapHelperDamage, DamageAfterAStartAtIsCountedFromThere) {
    const std::string cut = whole_.substr(0, record_at_[3] + 20);
    const outcome from_start = read_capture(cut);
    EXPECT_EQ(from_start.pieces, pieces_of(3));
    EXPECT_EQ(from_start.damage.rfind("cannot read record 4: ", 0), 0u) << from_start.damage;
    const outcome later = read_capture(cut, nullptr, record_at_[1]);
    std::vector<std::string> expected = pieces_[1];
    expected.insert(expected.end(), pieces_[2].begin(), pieces_[2].end());
    EXPECT_EQ(later.pieces, expected);
    EXPECT_EQ(later.end, read_end::damaged);
    EXPECT_EQ(
        later.damage.rfind(
            "cannot read record 3 counted from byte " + std::to_string(record_at_[1]) + ": ", 0),
        0u)
        << later.damage;
}

}  // namespace

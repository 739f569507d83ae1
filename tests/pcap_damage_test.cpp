// The capture reader on damaged captures: cut at every seventh byte, and with random bytes in
// the file header and the record headers. It must never crash, hang or touch a byte it was
// not given: it hands out the payloads that stand before the damage, or reports an error.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/errors.h"
#include "queue/data_buffer.h"
#include "replay/pcap_reader.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"

namespace {

using kor::MAX_BUFFER_SIZE;
using kor::details::kor_ex;
using kor::details::open_result;
using kor::details::pcap_helper;
using kor::test::frame_t;
using kor::test::pattern_payload;
using kor::test::udp_frame;

constexpr size_t FILE_HEADER = 24;
constexpr size_t RECORD_HEADER = 16;
// More reads than any of these captures can give; reaching it means the reader looped.
constexpr int READ_LIMIT = 10000;

struct outcome {
    std::vector<std::string> pieces;
    std::string error;  // the reader's message; empty when it reached the end
    open_result opened = open_result::opened;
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
    outcome read_capture(const std::string& bytes) {
        const std::string path = dir_.file("damaged.pcap");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        outcome o;
        pcap_helper reader;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            o.opened = reader.open(path, "udp");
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
        // Every record that ends at or before the cut, and nothing of the one cut.
        size_t complete = 0;
        while (complete < payloads_.size() && record_at_[complete + 1] <= cut) {
            ++complete;
        }
        EXPECT_EQ(o.error, "");
        EXPECT_EQ(o.pieces, pieces_of(complete));
    }
}

TEST_F(PcapHelperDamage, RandomBytesInHeaders) {
    const std::vector<std::string> errors = {"safe_pcap_next ERROR: Invalid packet length."};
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
        if (!o.error.empty()) {
            EXPECT_EQ(o.error, errors[0]);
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

}  // namespace

// The input streams: every compressed format and plain data, from a regular file and from a
// pipe that another thread writes, byte for byte; the ends of every kind (clean, damaged, cut
// short, a failing source, a stop) and the texts that say which.
#include "input/byte_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/stop_token.h"
#include "input/decompressing_stream.h"
#include "input/fd_stream.h"
#include "input/input_stream.h"
#include "support/compressed_data.h"
#include "support/temp_dir.h"
#include "support/thrown_text.h"

namespace {

using kor::details::byte_stream;
using kor::details::compression;
using kor::details::compression_name;
using kor::details::decompressing_stream;
using kor::details::detect_compression;
using kor::details::fd_ownership;
using kor::details::fd_stream;
using kor::details::open_input_stream;
using kor::test::capture_like_bytes;
using kor::test::compress;
using kor::test::compress_options;

constexpr compression FORMATS[] = {compression::gzip, compression::zstd, compression::xz,
                                   compression::lz4};
constexpr size_t CHUNK = 10240;  // what the plain-file reader reads at a time

std::string name_of(compression format) {
    const std::string_view name = compression_name(format);
    return name.empty() ? "plain" : std::string(name);
}

std::string maybe_compress(compression format, const std::string& data,
                           const compress_options& options = {}) {
    return format == compression::none ? data : compress(format, data, options);
}

// What a decompressor of `format` says about data cut inside a member or frame.
std::string cut_short_text(compression format) {
    switch (format) {
        case compression::gzip:
            return "the gzip stream ends in the middle of a member";
        case compression::xz:
            return "the xz stream ends before its footer";
        default:
            return "the " + name_of(format) + " stream ends in the middle of a frame";
    }
}

// Bytes fed into a pipe by a thread of its own in odd pieces, as zcat would. The writer stops
// when the reading end goes (EPIPE; SIGPIPE is blocked in its thread only), so a reader that
// gives up early never leaves it hanging; the destructor joins it.
class pipe_feeder {
public:
    explicit pipe_feeder(std::string data, bool close_when_done = true) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        writer_ = std::thread([this, data = std::move(data), close_when_done] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            size_t at = 0;
            while (at < data.size()) {
                const ssize_t n =
                    write(write_fd_, data.data() + at, std::min<size_t>(data.size() - at, 7919));
                if (n < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    break;
                }
                at += static_cast<size_t>(n);
            }
            if (close_when_done) {
                close(write_fd_);
                write_fd_ = -1;
            }
        });
    }
    ~pipe_feeder() {
        writer_.join();
        if (write_fd_ >= 0) {
            close(write_fd_);
        }
    }
    pipe_feeder(const pipe_feeder&) = delete;
    pipe_feeder& operator=(const pipe_feeder&) = delete;

    // The reading end; whoever takes it closes it.
    int read_fd() const { return read_fd_; }

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::thread writer_;
};

enum class source_kind { file, pipe };

std::string name_of(source_kind kind) { return kind == source_kind::file ? "file" : "pipe"; }

// A stream of `bytes` from a regular file or a pipe. The stream goes before the pipe's
// writer is joined (members are destroyed in reverse).
struct opened_input {
    std::unique_ptr<pipe_feeder> feeder;
    std::unique_ptr<byte_stream> stream;
};

opened_input open_bytes(const kor::test::temp_dir& dir, const std::string& bytes,
                        source_kind kind) {
    opened_input in;
    if (kind == source_kind::file) {
        static int serial = 0;
        const std::string path = dir.file("input" + std::to_string(++serial));
        std::ofstream(path, std::ios::binary) << bytes;
        in.stream = open_input_stream(path);
    } else {
        in.feeder = std::make_unique<pipe_feeder>(bytes);
        in.stream = open_input_stream(in.feeder->read_fd(), fd_ownership::owned);
    }
    return in;
}

// Everything the stream hands out in reads of `chunk`, checking the read contract on the way:
// only the last read is short, and every read after it gives 0. Stops, failing, past `limit`.
std::string read_all(byte_stream& stream, size_t chunk, size_t limit = size_t{1} << 30) {
    std::string out;
    std::vector<char> buf(chunk);
    const uint64_t start = stream.position();
    for (;;) {
        const size_t n = stream.read(buf.data(), chunk);
        EXPECT_LE(n, chunk);
        out.append(buf.data(), n);
        if (n < chunk) {
            break;
        }
        EXPECT_FALSE(stream.ended());
        if (out.size() > limit) {
            ADD_FAILURE() << "more than " << limit << " bytes";
            return out;
        }
    }
    EXPECT_TRUE(stream.ended());
    EXPECT_EQ(stream.read(buf.data(), chunk), 0u);
    EXPECT_EQ(stream.position() - start, out.size());
    return out;
}

// Length of the common beginning of two texts.
size_t common_prefix(const std::string& a, const std::string& b) {
    return static_cast<size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<ptrdiff_t>(std::min(a.size(), b.size())),
                      b.begin())
            .first -
        a.begin());
}

TEST(DetectCompression, TellsTheFormatByTheMagicNumberAlone) {
    const struct {
        std::string bytes;
        compression expected;
    } cases[] = {
        {std::string("\x1f\x8b\x08\x00\x00\x00", 6), compression::gzip},
        {std::string("\x1f\x8b", 2), compression::gzip},  // gzip's magic is two bytes
        {std::string("\x28\xb5\x2f\xfd\x24\x00", 6), compression::zstd},
        {std::string("\xfd\x37\x7a\x58\x5a\x00", 6), compression::xz},
        {std::string("\x04\x22\x4d\x18\x64\x40", 6), compression::lz4},
        // Magics only partly there, or wrong in one byte.
        {std::string("\x1f", 1), compression::none},
        {std::string("\x28\xb5", 2), compression::none},
        {std::string("\x28\xb5\x2f\xfe", 4), compression::none},
        {std::string("\xfd\x37\x7a\x58\x5a", 5), compression::none},
        {std::string("\xfd\x37\x7a\x58\x5a\x01", 6), compression::none},
        {std::string("\x04\x22\x4d", 3), compression::none},
        // The legacy lz4 format, bzip2 and zlib data are not taken.
        {std::string("\x02\x21\x4c\x18", 4), compression::none},
        {"BZh91AY", compression::none},
        {std::string("\x78\x9c\x01\x02", 4), compression::none},
        // A pcap file, a pcapng file, text, nothing.
        {std::string("\xd4\xc3\xb2\xa1\x02\x00", 6), compression::none},
        {std::string("\x0a\x0d\x0d\x0a", 4), compression::none},
        {"hello.gz", compression::none},
        {"", compression::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(detect_compression(c.bytes), c.expected);
    }
    EXPECT_EQ(compression_name(compression::gzip), "gzip");
    EXPECT_EQ(compression_name(compression::zstd), "zstd");
    EXPECT_EQ(compression_name(compression::xz), "xz");
    EXPECT_EQ(compression_name(compression::lz4), "lz4");
    EXPECT_EQ(compression_name(compression::none), "");
}

class EveryFormat : public ::testing::TestWithParam<std::tuple<compression, source_kind>> {
protected:
    compression format() const { return std::get<0>(GetParam()); }
    source_kind kind() const { return std::get<1>(GetParam()); }
    opened_input open(const std::string& bytes) const { return open_bytes(dir_, bytes, kind()); }

    kor::test::temp_dir dir_;
};

TEST_P(EveryFormat, HandsOutTheOriginalBytes) {
    const std::string data = capture_like_bytes(3 << 20, 7);
    const std::string packed = maybe_compress(format(), data);
    opened_input in = open(packed);
    EXPECT_EQ(in.stream->format(), format());
    const std::string out = read_all(*in.stream, CHUNK);
    ASSERT_EQ(out.size(), data.size());
    EXPECT_TRUE(out == data) << "first difference at byte " << common_prefix(out, data);
    EXPECT_EQ(in.stream->damage(), "");
    EXPECT_FALSE(in.stream->stopped());
    EXPECT_EQ(in.stream->source_position(), packed.size());
}

TEST_P(EveryFormat, ReadsOfAnySizeGiveTheSameBytes) {
    const std::string data = capture_like_bytes(200000, 3);
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4093}, size_t{1} << 20}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        opened_input in = open(maybe_compress(format(), data));
        EXPECT_TRUE(read_all(*in.stream, chunk) == data);
        EXPECT_EQ(in.stream->damage(), "");
    }
}

TEST_P(EveryFormat, EmptyDataEndsCleanly) {
    opened_input in = open(maybe_compress(format(), ""));
    EXPECT_EQ(in.stream->format(), format());
    EXPECT_EQ(read_all(*in.stream, CHUNK), "");
    EXPECT_EQ(in.stream->damage(), "");
}

const auto ALL_SOURCES = ::testing::Values(source_kind::file, source_kind::pipe);

std::string param_name(const ::testing::TestParamInfo<std::tuple<compression, source_kind>>& info) {
    return name_of(std::get<0>(info.param)) + "_" + name_of(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Streams, EveryFormat,
                         ::testing::Combine(::testing::Values(compression::none, compression::gzip,
                                                              compression::zstd, compression::xz,
                                                              compression::lz4),
                                            ALL_SOURCES),
                         param_name);

// What only the compressed formats have: members and frames, checksums, a defined end.
class EveryCompression : public EveryFormat {};

TEST_P(EveryCompression, ReadsConcatenatedMembersThroughToTheEnd) {
    // `cat a b c`: one made in many pieces (pigz, multi-frame zstd, xz -T), an empty one, and
    // one more.
    const std::string a = capture_like_bytes(1 << 20, 11);
    const std::string b = capture_like_bytes(300000, 12);
    compress_options pieces;
    pieces.piece_bytes = 131072;
    const std::string packed =
        compress(format(), a, pieces) + compress(format(), "") + compress(format(), b);
    opened_input in = open(packed);
    const std::string out = read_all(*in.stream, CHUNK);
    EXPECT_EQ(out.size(), a.size() + b.size());
    EXPECT_TRUE(out == a + b) << "first difference at byte " << common_prefix(out, a + b);
    EXPECT_EQ(in.stream->damage(), "");
    EXPECT_EQ(in.stream->source_position(), packed.size());
}

TEST_P(EveryCompression, DamageEndsTheStreamAfterTheBytesBeforeItWithTheReason) {
    // The data's checksums find a flipped byte, at the latest where its member or frame ends.
    // What was decoded before the damage is handed out: at least what lies well before it.
    const std::string data = capture_like_bytes(2 << 20, 5);
    std::string packed = compress(format(), data);
    packed[packed.size() / 2] = static_cast<char>(packed[packed.size() / 2] ^ 0x5a);
    opened_input in = open(packed);
    const std::string out = read_all(*in.stream, CHUNK);
    const std::string& damage = in.stream->damage();
    const std::string at = "cannot read at byte " + std::to_string(out.size()) + ": ";
    ASSERT_EQ(damage.substr(0, at.size()), at) << damage;
    EXPECT_EQ(in.stream->reason(), damage.substr(at.size()));
    EXPECT_TRUE(damage.find(name_of(format()) + " data is damaged: ") != std::string::npos ||
                damage.find(cut_short_text(format())) != std::string::npos)
        << damage;
    EXPECT_GE(common_prefix(out, data), data.size() / 8) << damage;
    EXPECT_LT(out.size(), data.size() + (1u << 20));
}

TEST_P(EveryCompression, DataCutShortEndsWithTheReasonAfterEveryByteBeforeTheCut) {
    const std::string data = capture_like_bytes(2 << 20, 6);
    const std::string packed = compress(format(), data);
    for (const size_t keep : {packed.size() / 2, packed.size() - 1, size_t{10}}) {
        SCOPED_TRACE("first " + std::to_string(keep) + " of " + std::to_string(packed.size()));
        opened_input in = open(packed.substr(0, keep));
        const std::string out = read_all(*in.stream, CHUNK);
        // Without its last byte a member's data may be whole, but its trailer is not.
        EXPECT_LE(out.size(), data.size());
        EXPECT_TRUE(out == data.substr(0, out.size()));
        EXPECT_EQ(in.stream->damage(), "cannot read at byte " + std::to_string(out.size()) + ": " +
                                           cut_short_text(format()));
    }
    // Half-way through, most of what came before the cut has come out.
    opened_input in = open(packed.substr(0, packed.size() / 2));
    EXPECT_GE(read_all(*in.stream, CHUNK).size(), data.size() / 4);
}

TEST_P(EveryCompression, BytesAfterTheLastMemberThatBeginNoneAreDamage) {
    const std::string data = capture_like_bytes(100000, 8);
    opened_input in = open(compress(format(), data) + "trailing text\n");
    EXPECT_TRUE(read_all(*in.stream, CHUNK) == data);
    const std::string at = "cannot read at byte " + std::to_string(data.size()) + ": ";
    EXPECT_EQ(in.stream->damage().substr(0, at.size() + name_of(format()).size()),
              at + name_of(format()))
        << in.stream->damage();
}

TEST_P(EveryCompression, AMagicNumberAloneIsDataCutShort) {
    std::string magic;
    switch (format()) {
        case compression::gzip:
            magic = std::string("\x1f\x8b", 2);
            break;
        case compression::zstd:
            magic = std::string("\x28\xb5\x2f\xfd", 4);
            break;
        case compression::xz:
            magic = std::string("\xfd\x37\x7a\x58\x5a\x00", 6);
            break;
        default:
            magic = std::string("\x04\x22\x4d\x18", 4);
            break;
    }
    opened_input in = open(magic);
    EXPECT_EQ(in.stream->format(), format());
    EXPECT_EQ(read_all(*in.stream, CHUNK), "");
    EXPECT_EQ(in.stream->damage(), "cannot read at byte 0: " + cut_short_text(format()));
}

INSTANTIATE_TEST_SUITE_P(Streams, EveryCompression,
                         ::testing::Combine(::testing::ValuesIn(FORMATS), ALL_SOURCES), param_name);

TEST(OpenInputStream, PassesPlainDataAndPartialMagicsThroughUnchanged) {
    kor::test::temp_dir dir;
    const std::string cases[] = {
        "",
        "x",
        std::string("\x1f", 1),
        std::string("\x28\xb5", 2),
        std::string("\x28\xb5\x2f", 3),
        std::string("\xfd\x37\x7a\x58\x5a", 5),
        std::string("\x04\x22\x4d", 3),
        std::string("\x28\xb5\x2f\xfe and more"),
        "plain text that is longer than any magic number\n",
    };
    for (const source_kind kind : {source_kind::file, source_kind::pipe}) {
        for (const std::string& bytes : cases) {
            SCOPED_TRACE(name_of(kind) + " " + ::testing::PrintToString(bytes));
            opened_input in = open_bytes(dir, bytes, kind);
            EXPECT_EQ(in.stream->format(), compression::none);
            EXPECT_EQ(read_all(*in.stream, CHUNK), bytes);
            EXPECT_EQ(in.stream->damage(), "");
            EXPECT_EQ(in.stream->source_position(), bytes.size());
        }
    }
}

TEST(OpenInputStream, TheNameDoesNotDecide) {
    kor::test::temp_dir dir;
    const std::string data = "not compressed at all";
    std::ofstream(dir.file("day.pcap.gz"), std::ios::binary) << data;
    std::ofstream(dir.file("day.pcap"), std::ios::binary) << compress(compression::zstd, data);
    auto plain = open_input_stream(dir.file("day.pcap.gz"));
    EXPECT_EQ(plain->format(), compression::none);
    EXPECT_EQ(read_all(*plain, CHUNK), data);
    auto packed = open_input_stream(dir.file("day.pcap"));
    EXPECT_EQ(packed->format(), compression::zstd);
    EXPECT_EQ(read_all(*packed, CHUNK), data);
}

TEST(OpenInputStream, AFileThatCannotBeOpenedThrowsNamingIt) {
    kor::test::temp_dir dir;
    EXPECT_EQ(kor::test::thrown_text([&] { open_input_stream(dir.file("missing")); }),
              "Failed opening file " + dir.file("missing") + " for reading. errno: 2");
}

TEST(OpenInputStream, AReadErrorIsTheStreamsDamage) {
    // A directory opens, and every read of it fails.
    kor::test::temp_dir dir;
    auto stream = open_input_stream(dir.path());
    EXPECT_EQ(read_all(*stream, CHUNK), "");
    EXPECT_EQ(stream->damage(), "cannot read at byte 0: " + std::string(std::strerror(EISDIR)));
}

TEST(OpenInputStream, ABorrowedDescriptorStaysOpen) {
    pipe_feeder feeder("through a borrowed descriptor");
    {
        auto stream = open_input_stream(feeder.read_fd(), fd_ownership::borrowed);
        EXPECT_EQ(read_all(*stream, CHUNK), "through a borrowed descriptor");
    }
    EXPECT_NE(fcntl(feeder.read_fd(), F_GETFD), -1);
    close(feeder.read_fd());
}

// The compressed bytes it is given, then a read error.
class failing_source final : public byte_stream {
public:
    explicit failing_source(std::string bytes) : bytes_(std::move(bytes)) {}

private:
    size_t read_some(char* buf, size_t n) override {
        const size_t step = std::min(n, bytes_.size() - at_);
        if (step == 0) {
            fail(std::strerror(EIO));
            return 0;
        }
        std::memcpy(buf, bytes_.data() + at_, step);
        at_ += step;
        return step;
    }

    std::string bytes_;
    size_t at_ = 0;
};

TEST(DecompressingStream, ASourceThatFailsIsNamedWithWhereItFailed) {
    const std::string data = capture_like_bytes(1 << 20, 9);
    for (const compression format : FORMATS) {
        SCOPED_TRACE(name_of(format));
        const std::string packed = compress(format, data);
        const size_t keep = packed.size() / 2;
        decompressing_stream stream(std::make_unique<failing_source>(packed.substr(0, keep)),
                                    format);
        const std::string out = read_all(stream, CHUNK);
        EXPECT_TRUE(out == data.substr(0, out.size()));
        EXPECT_EQ(stream.damage(), "cannot read at byte " + std::to_string(out.size()) + ": " +
                                       std::strerror(EIO) + " (at byte " + std::to_string(keep) +
                                       " of the " + name_of(format) + " data)");
    }
}

// The zstd frame "hello" with a window of 2^window_log bytes: a frame header without the
// content size, so that the window is what the decoder must allocate, and one raw block.
std::string zstd_frame_with_window(int window_log) {
    std::string frame("\x28\xb5\x2f\xfd\x00", 5);
    frame += static_cast<char>((window_log - 10) << 3);
    frame += std::string("\x29\x00\x00hello", 8);
    return frame;
}

// An xz stream of "hello" whose LZMA2 filter asks for a dictionary of the size that the
// property byte `dict_byte` gives (40: 4 GiB - 1), its header checksum made anew.
std::string xz_stream_with_dictionary(uint8_t dict_byte) {
    std::string stream = compress(compression::xz, "hello");
    // After the 12-byte stream header: the block header's size byte and flags, the sizes it
    // may hold (variable-length numbers), the filter id 0x21, the property size 1, the
    // property byte.
    const size_t block = 12;
    const size_t header_size = (static_cast<uint8_t>(stream[block]) + 1) * 4;
    const auto flags = static_cast<uint8_t>(stream[block + 1]);
    size_t at = block + 2;
    for (const uint8_t size_present : {uint8_t{0x40}, uint8_t{0x80}}) {
        if ((flags & size_present) != 0) {
            while ((static_cast<uint8_t>(stream[at++]) & 0x80) != 0) {
            }
        }
    }
    EXPECT_EQ(stream[at], 0x21);
    EXPECT_EQ(stream[at + 1], 0x01);
    stream[at + 2] = static_cast<char>(dict_byte);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(stream.data() + block),
                            static_cast<uInt>(header_size - 4));
    for (int i = 0; i < 4; ++i) {
        stream[block + header_size - 4 + static_cast<size_t>(i)] =
            static_cast<char>(crc >> (8 * i));
    }
    return stream;
}

TEST(DecompressingStream, RefusesDataThatAsksForMoreMemoryThanTheLimit) {
    kor::test::temp_dir dir;
    const struct {
        std::string bytes;
        std::string out;
        std::string damage;
    } cases[] = {
        {zstd_frame_with_window(20), "hello", ""},
        {zstd_frame_with_window(31), "",
         "cannot read at byte 0: zstd data cannot be decoded: Frame requires too much memory "
         "for decoding"},
        {xz_stream_with_dictionary(20), "hello", ""},  // 8 MiB
        {xz_stream_with_dictionary(40), "",
         "cannot read at byte 0: xz data cannot be decoded: it needs more than 256 MiB of "
         "memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        opened_input in = open_bytes(dir, c.bytes, source_kind::file);
        EXPECT_EQ(read_all(*in.stream, CHUNK), c.out);
        EXPECT_EQ(in.stream->damage(), c.damage);
    }
}

TEST(FdStream, AStopEndsAWaitForAPipeWithoutDamage) {
    // The writer keeps the pipe open and has sent nothing, or only part of a gzip member.
    for (const std::string& sent : {std::string(), compress(compression::gzip, "x").substr(0, 5)}) {
        SCOPED_TRACE(sent.size());
        pipe_feeder feeder(sent, false);
        kor::stop_token stop;
        std::thread stopper([&] { stop.request_stop(); });
        auto stream = open_input_stream(feeder.read_fd(), fd_ownership::owned, &stop);
        char buf[64];
        EXPECT_EQ(stream->read(buf, sizeof(buf)), 0u);
        stopper.join();
        EXPECT_TRUE(stream->stopped());
        EXPECT_EQ(stream->damage(), "");
    }
}

TEST(FdStream, AFileThatShrinksWhileItIsReadEndsDamaged) {
    kor::test::temp_dir dir;
    const std::string data = capture_like_bytes(100000, 4);
    std::ofstream(dir.file("shrinks"), std::ios::binary) << data;
    auto stream = open_input_stream(dir.file("shrinks"));
    std::string buf(CHUNK, '\0');
    ASSERT_EQ(stream->read(buf.data(), buf.size()), CHUNK);
    ASSERT_EQ(truncate(dir.file("shrinks").c_str(), 50000), 0);
    const std::string rest = read_all(*stream, CHUNK);
    EXPECT_EQ(rest.size(), 50000 - CHUNK);
    EXPECT_EQ(stream->damage(),
              "cannot read at byte 50000: the file ends there, but held 100000 bytes when it was "
              "opened (it shrank while it was read)");
}

TEST(FdStream, ReadsANonBlockingPipeAsItFills) {
    pipe_feeder feeder(capture_like_bytes(1 << 20, 2));
    ASSERT_EQ(fcntl(feeder.read_fd(), F_SETFL, O_NONBLOCK), 0);
    fd_stream stream(feeder.read_fd(), fd_ownership::owned);
    EXPECT_TRUE(read_all(stream, CHUNK) == capture_like_bytes(1 << 20, 2));
    EXPECT_EQ(stream.damage(), "");
}

TEST(FdStream, ReadsACharacterDevice) {
    const int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fd_stream stream(fd, fd_ownership::owned);
    std::string buf(100000, 'x');
    EXPECT_EQ(stream.read(buf.data(), buf.size()), buf.size());
    EXPECT_EQ(buf, std::string(100000, '\0'));
    EXPECT_FALSE(stream.ended());
}

}  // namespace

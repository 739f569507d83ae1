#include "input/input_stream.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/stop_token.h"
#include "input/decompressing_stream.h"
#include "input/threaded_stream.h"

namespace kor {
namespace details {

namespace {

// The first bytes of a stream, which were read to tell its format, handed out again ahead of
// the rest of it.
class prefixed_stream final : public byte_stream {
public:
    prefixed_stream(std::string prefix, std::unique_ptr<byte_stream> rest)
        : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

    uint64_t source_position() const override {
        return rest_->source_position() - (prefix_.size() - prefix_used_);
    }

private:
    size_t read_some(char* buf, size_t n) override {
        if (prefix_used_ < prefix_.size()) {
            const size_t step = std::min(n, prefix_.size() - prefix_used_);
            std::memcpy(buf, prefix_.data() + prefix_used_, step);
            prefix_used_ += step;
            return step;
        }
        // The prefix's read ended the source already when the data is that short.
        // What the source has at hand: a stream read to its reader's needs passes a pipe's
        // bytes on as they come (read() above it fills a whole request where it must).
        const size_t got = rest_->ended() ? 0 : rest_->read_available(buf, n);
        if (got == 0) {
            // The source counted the prefix as its own, so its position of the damage is
            // this stream's too.
            if (rest_->stopped()) {
                mark_stopped();
            } else if (!rest_->damage().empty()) {
                fail(rest_->reason());
            }
        }
        return got;
    }

    std::string prefix_;
    size_t prefix_used_ = 0;
    std::unique_ptr<byte_stream> rest_;
};

// The bytes in place rather than behind a pointer: the table is then read-only data.
struct magic {
    compression format;
    size_t size;
    char bytes[6];
    std::string_view view() const { return {bytes, size}; }
};

constexpr magic MAGICS[] = {
    {compression::gzip, 2, {'\x1f', '\x8b'}},
    {compression::zstd, 4, {'\x28', '\xb5', '\x2f', '\xfd'}},
    {compression::xz, 6, {'\xfd', '\x37', '\x7a', '\x58', '\x5a', '\x00'}},
    {compression::lz4, 4, {'\x04', '\x22', '\x4d', '\x18'}},
};

}  // namespace

compression detect_compression(std::string_view first) {
    for (const magic& m : MAGICS) {
        if (first.substr(0, m.size) == m.view()) {
            return m.format;
        }
    }
    return compression::none;
}

bool decodes_on_own_thread(compression format) {
    // zlib's inflate and liblzma are the slow decoders: on the reader's thread gzip keeps it
    // busy over 90 % of the time at top speed, and the replay falls behind plain data (xz
    // decodes slower still). zstd and lz4 decode several times faster and leave the reader
    // time to spare, so a thread of their own would add a hand-over and gain nothing.
    return format == compression::gzip || format == compression::xz;
}

std::unique_ptr<byte_stream> open_input_stream(fd_t fd, fd_ownership ownership,
                                               const stop_token* stop, decoder_thread thread) {
    auto source = std::make_unique<fd_stream>(fd, ownership, stop);
    std::string first(MAGIC_BYTES, '\0');
    first.resize(source->read(first.data(), first.size()));
    const compression format = detect_compression(first);
    fd_stream& file = *source;
    std::unique_ptr<byte_stream> whole =
        std::make_unique<prefixed_stream>(std::move(first), std::move(source));
    if (format == compression::none) {
        return whole;
    }
    auto decoded = std::make_unique<decompressing_stream>(std::move(whole), format);
    if (thread == decoder_thread::never || !decodes_on_own_thread(format)) {
        return decoded;
    }
    // The decoder's thread may wait for a pipe; the threaded stream's cancel ends that wait
    // when the stream goes before its data has ended.
    auto cancel = std::make_unique<stop_token>();
    file.also_stop_on(cancel.get());
    return std::make_unique<threaded_stream>(std::move(decoded), std::move(cancel));
}

std::unique_ptr<byte_stream> open_input_stream(const filename_t& path, const stop_token* stop,
                                               decoder_thread thread) {
    const fd_t fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kor_throw_ex("Failed opening file " + path + " for reading", errno);
    }
    return open_input_stream(fd, fd_ownership::owned, stop, thread);
}

}  // namespace details
}  // namespace kor

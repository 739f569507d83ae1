// The bytes of one input in order, from a file, a pipe or a decompressor, and the reason they
// ended. A stream is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kor {
namespace details {

// The compressed formats an input is recognised in by its first bytes.
enum class compression { none, gzip, zstd, xz, lz4 };

// The format's name for messages: "gzip", "zstd", "xz", "lz4"; "" for none.
std::string_view compression_name(compression format);

// Calling order: read until a read returns less than it was asked for; then damage() says
// whether that was the end of the data or the reading broke off. Every count below is of
// bytes as they are handed out (decompressed ones for a decompressing stream).
class byte_stream {
public:
    virtual ~byte_stream();
    byte_stream(const byte_stream&) = delete;
    byte_stream& operator=(const byte_stream&) = delete;

    // Fills `buf` with `n` bytes unless the stream ends first and returns the count: fewer
    // than `n` means it has ended, and every later read returns 0. Blocks until the bytes are
    // there (a pipe whose writer is slow), or until the stop of a stream made with one.
    size_t read(char* buf, size_t n);
    // Up to `n` bytes, as many as the stream has at hand: it blocks only while it has none
    // (a pipe between two of its writer's records), so that bytes written live are handed on
    // as they come. 0 (n > 0) means it has ended, as a short read() does.
    size_t read_available(char* buf, size_t n);
    // True once a read returned less than it was asked for (read_available: returned 0).
    bool ended() const { return ended_; }
    // Empty while bytes flow, after a clean end and after a stop; once the reading broke off,
    // "cannot read at byte N: <reason>" with N = position(), the first byte not handed out.
    const std::string& damage() const { return damage_; }
    // The <reason> part of damage() alone.
    const std::string& reason() const { return reason_; }
    // True when the end came from a stop request rather than from the data.
    bool stopped() const { return stopped_; }
    // Bytes handed out so far.
    uint64_t position() const { return position_; }

    // Bytes taken from the file or pipe underneath and used up: position() for a stream that
    // passes bytes through, the compressed bytes decoded so far for a decompressing one. It is
    // what a progress figure compares with the size of the file.
    virtual uint64_t source_position() const { return position_; }
    // The format being undone; compression::none for bytes passed through.
    virtual compression format() const { return compression::none; }

protected:
    byte_stream() = default;

    // One step of read, with n > 0: up to `n` bytes into `buf`, at least one unless the stream
    // ends. At the end it returns 0, having called fail() or mark_stopped() first when the end
    // is not the data's own. It is not called again once it returned 0.
    virtual size_t read_some(char* buf, size_t n) = 0;
    // Marks the coming end as broken off at the current position, for `reason`.
    void fail(std::string reason);
    // Marks the coming end as a stop.
    void mark_stopped() { stopped_ = true; }

private:
    uint64_t position_ = 0;
    bool ended_ = false;
    bool stopped_ = false;
    std::string reason_;
    std::string damage_;
};

}  // namespace details
}  // namespace kor

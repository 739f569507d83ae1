// The decompressed bytes of another stream in one of the formats of `compression`, through
// the format's own library. Memory stays bounded: one input buffer and the library's state
// (at most the window the data declares; xz and zstd refuse windows over a limit). One
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "input/byte_stream.h"

namespace kor {
namespace details {

class decoder;

class decompressing_stream final : public byte_stream {
public:
    // The compressed bytes are read from `source` in blocks of INPUT_BLOCK. Members and
    // frames that follow each other (`cat a.gz b.gz`, pigz, multi-frame zstd, concatenated
    // xz streams, lz4 frames) are read through to the end. `format` is not compression::none.
    decompressing_stream(std::unique_ptr<byte_stream> source, compression format);
    ~decompressing_stream() override;

    static constexpr size_t INPUT_BLOCK = size_t{256} * 1024;
    // The most an xz stream may ask for (xz -9 needs 65 MiB); a larger one ends the stream as
    // damaged instead of taking the memory.
    static constexpr uint64_t XZ_MEMORY_LIMIT = uint64_t{256} << 20;

    // byte_stream
    uint64_t source_position() const override;
    compression format() const override { return format_; }

private:
    // byte_stream. A damaged stream ends after the bytes decoded before the damage was seen,
    // with "<format> data is damaged: <the library's text>"; one that breaks off inside a
    // member or frame with "the <format> stream ends in the middle of a <member|frame>"
    // (xz: "... before its footer"); a source that broke off with its own reason and where
    // that was in the compressed data.
    size_t read_some(char* buf, size_t n) override;
    // Refills the input block once it is used up; false when the source has no more.
    bool refill();

    std::unique_ptr<byte_stream> source_;
    compression format_;
    std::unique_ptr<decoder> decoder_;
    std::unique_ptr<char[]> input_;
    size_t input_used_ = 0;  // bytes of input_ the decoder has taken
    size_t input_size_ = 0;  // bytes of input_ filled by the last refill
    bool source_ended_ = false;
    // A damage the decoder found in a step that also gave bytes: those go first.
    std::string pending_failure_;
};

}  // namespace details
}  // namespace kor

// Compressed data for the tests, benchmarks and fuzz seeds of the decompressing input, made
// with the libraries the tools use (zlib, libzstd, liblzma, liblz4 frames), and a generator of
// capture-like bytes that compress as market data does. Free of test-framework code. No
// shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "input/byte_stream.h"

namespace kor::test {

struct compress_options {
    // The library's level; 0 takes the format's default (gzip 6, zstd 3, xz 6, lz4 fast).
    int level = 0;
    // Data cut into pieces of this many bytes, each its own member or frame, put end to end
    // as `cat a.gz b.gz` and pigz make them; 0 for one member or frame.
    size_t piece_bytes = 0;
    // zstd and lz4: the content checksum, which their command-line tools write by default.
    bool checksum = true;
};

// `data` in `format` (not compression::none). Throws std::runtime_error on a library failure.
std::string compress(kor::details::compression format, std::string_view data,
                     const compress_options& options = {});

// A pcap capture's bytes (microsecond records, Ethernet) of `bytes` size (the last record
// cut to fit): UDP datagrams of 60 to 400 bytes carrying market-data-like messages
// (sequence numbers, prices and sizes that move by small steps, some noise), the same for
// the same seed.
std::string capture_like_bytes(size_t bytes, uint32_t seed = 1);

}  // namespace kor::test

// Opens an input for reading in order whatever it is kept in: the format is told by the first
// bytes (never by the name), compressed data is decompressed as it is read, anything else is
// handed out as it is. Works on pipes and standard input, which cannot seek: the bytes looked
// at are handed out again. One thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/types.h"
#include "input/byte_stream.h"
#include "input/fd_stream.h"

namespace kor {

class stop_token;

namespace details {

// The most first bytes detect_compression looks at: the xz magic.
inline constexpr size_t MAGIC_BYTES = 6;

// The format whose magic number `first` begins with: gzip 1f 8b, zstd 28 b5 2f fd, xz fd 37
// 7a 58 5a 00, lz4 frame 04 22 4d 18. compression::none for anything else, and for a magic
// that is only partly there (data shorter than it).
compression detect_compression(std::string_view first);

// Where a decompressor runs: on a thread of its own for the formats whose decoding would hold
// the reader back (threaded_stream), or always on the reader's thread (to compare the two).
enum class decoder_thread { where_it_pays, never };

// Whether `format` is decoded on a thread of its own when decoder_thread::where_it_pays.
bool decodes_on_own_thread(compression format);

// Reads the first bytes of `fd` (blocking until MAGIC_BYTES have come or the data ended) and
// returns a stream of the data they begin, decompressed where they name a format; format()
// tells which. `stop` as for fd_stream. Never throws; a read error shows as the stream's
// damage.
std::unique_ptr<byte_stream> open_input_stream(
    fd_t fd, fd_ownership ownership, const stop_token* stop = nullptr,
    decoder_thread thread = decoder_thread::where_it_pays);
// The same over the file `path` ("-" is a file of that name). Throws kor_ex "Failed opening
// file <path> for reading. errno: N" when it cannot be opened.
std::unique_ptr<byte_stream> open_input_stream(
    const filename_t& path, const stop_token* stop = nullptr,
    decoder_thread thread = decoder_thread::where_it_pays);

}  // namespace details
}  // namespace kor

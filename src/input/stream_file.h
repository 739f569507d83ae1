// A read-only stdio FILE over a byte_stream (glibc's fopencookie), so that code written for
// FILE, libpcap's pcap_fopen_offline above all, reads decompressed data and pipes. The FILE
// and its stream are used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "input/byte_stream.h"

namespace kor {
namespace details {

// The stdio buffer of the FILE: a read asks the stream for up to this much, and takes what
// it has at hand.
inline constexpr size_t STREAM_FILE_BUFFER = size_t{256} * 1024;

// A FILE that reads `first`, then `stream`: `first` are bytes the caller has already read
// from the stream (its first few, to tell what it holds), so that the FILE's reader still
// sees the whole of it. Ownership: the FILE borrows the stream, which must outlive it;
// fclose (pcap_close for a FILE given to libpcap) releases the FILE and its buffer and leaves
// the stream as it is, so its damage() stays readable after the FILE is gone. At the end of
// the data fread meets end-of-file; where the stream broke off, the read after the last bytes
// fails with errno EIO and ferror is set (libpcap: "error reading dump file: Input/output
// error"), and the stream's damage() says why. The FILE cannot seek (ftell fails; the
// stream's source_position() tells how far the reading stands). Returns null, with errno set,
// when glibc cannot make the FILE.
FILE* open_stream_file(byte_stream& stream, std::string_view first = {});

// A FILE over `stream` and the bytes it starts with: for a reader that must look at them
// before it reads (the capture reader tells pcapng from pcap by them), which the FILE of a
// stream could not give back once read.
struct peeked_file {
    FILE* file = nullptr;  // null, with errno set, when glibc cannot make it
    std::string first;     // `peek` bytes, fewer only when the stream is shorter
};
// Reads the first `peek` bytes of `stream` (blocking until they have come, the data ended or
// the stream stopped) and makes the FILE that hands them out again ahead of the rest.
peeked_file open_peeked_stream_file(byte_stream& stream, size_t peek);

}  // namespace details
}  // namespace kor

// Fuzz target: the input streams on arbitrary bytes, through open_input_stream as a replay
// opens a file, so that every format the first bytes name (or plain data) is decoded. Checks
// that nothing crashes, every read stays within what was asked and the output within what the
// formats can make of the input, plain data comes back unchanged, and every reading ends for a
// reason: a clean end, or "cannot read at byte N: <reason>" with N the bytes handed out.
// gzip and xz are decoded on a thread of their own, as a replay decodes them.
//
// Input: one selector byte, then the stream's bytes. The selector's low two bits pick the
// read size; bit 2 reads through the stdio FILE adapter (fread) instead of the stream itself;
// bit 3 reads the bytes once more with every decoder on the reading thread, which must give
// the same bytes and the same end (where the data is damaged, the same reason after bytes
// that agree: how much a decoder gives before a damage may depend on the sizes it is asked
// for, and its thread asks for other sizes than its reader does).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "input/byte_stream.h"
#include "input/input_stream.h"
#include "input/stream_file.h"

namespace {

using kor::details::byte_stream;
using kor::details::compression;

constexpr size_t READ_SIZES[] = {512, 4093, 10240, 65536};

// The most output one input byte can give in any of the formats: a zstd RLE block, 4 bytes
// for 128 KiB. (gzip gives at most 1032, lz4 about 255, xz less than zstd.)
constexpr uint64_t MOST_OUTPUT_PER_BYTE = 32768;

// FNV-1a over every byte handed out, to compare two readings without keeping them.
uint64_t hash_bytes(uint64_t hash, const char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        hash = (hash ^ static_cast<uint8_t>(bytes[i])) * 0x100000001b3ULL;
    }
    return hash;
}

constexpr uint64_t HASH_START = 0xcbf29ce484222325ULL;

// The output kept of a reading, to compare two.
constexpr size_t KEPT_BYTES = size_t{1} << 20;

[[noreturn]] void finding(const std::string& what) {
    fprintf(stderr, "byte_stream_fuzz: %s\n", what.c_str());
    abort();
}

// The stream lives in memory and is read through its descriptor, as a file on disk is.
int input_fd = -1;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void check_end(const byte_stream& stream, std::string_view input, const std::string& out) {
    if (!stream.ended()) {
        finding("a short read without the end");
    }
    if (stream.stopped()) {
        finding("a stop without a stop token");
    }
    const std::string& damage = stream.damage();
    const compression format = stream.format();
    if (format == compression::none) {
        // Memory does not fail: plain bytes come back as they went in, and end cleanly.
        if (!damage.empty() || out != input) {
            finding("plain data changed or damaged: " + damage);
        }
        return;
    }
    if (damage.empty()) {
        return;
    }
    const std::string at = "cannot read at byte " + std::to_string(stream.position()) + ": ";
    const std::string name(kor::details::compression_name(format));
    const std::string& reason = stream.reason();
    if (!starts_with(damage, at) || damage.substr(at.size()) != reason ||
        !(starts_with(reason, name + " data ") || starts_with(reason, "the " + name + " stream"))) {
        finding("an end without its reason: " + damage);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    input_fd = memfd_create("stream", MFD_CLOEXEC);
    if (input_fd < 0) {
        perror("memfd_create");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0];
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (ftruncate(input_fd, 0) != 0 ||
        pwrite(input_fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()) ||
        lseek(input_fd, 0, SEEK_SET) != 0) {
        perror("memfd write");
        abort();
    }
    const size_t chunk = READ_SIZES[selector & 3];
    const bool through_file = (selector & 4) != 0;
    const bool compare_unthreaded = (selector & 8) != 0;
    const uint64_t most = MOST_OUTPUT_PER_BYTE * (input.size() + 1);
    const size_t kept = std::max(input.size() + 1, KEPT_BYTES);

    std::unique_ptr<byte_stream> stream =
        kor::details::open_input_stream(input_fd, kor::details::fd_ownership::borrowed);
    // Exact-size blocks, so that ASan sees any write past the count asked for.
    const std::unique_ptr<char[]> buf(new char[chunk]);
    std::string out;
    uint64_t hash = HASH_START;
    // Through a FILE, as the capture reader reads a stream: after its first bytes were read
    // to tell what it holds, which the FILE hands out again.
    FILE* file = through_file ? kor::details::open_peeked_stream_file(*stream, 4).file : nullptr;
    if (through_file && file == nullptr) {
        finding("fopencookie failed");
    }
    for (;;) {
        const size_t n =
            file != nullptr ? fread(buf.get(), 1, chunk, file) : stream->read(buf.get(), chunk);
        if (n > chunk) {
            finding("a read longer than asked for");
        }
        hash = hash_bytes(hash, buf.get(), n);
        // Only the start of the output is kept: plain data is compared whole, and it is never
        // longer than the input.
        if (out.size() < kept) {
            out.append(buf.get(), std::min(n, kept - out.size()));
        }
        if (stream->position() > most) {
            finding("more output than the formats can make of the input");
        }
        if (n < chunk) {
            break;
        }
    }
    if (file != nullptr) {
        // The FILE tells the end as the stream does: an error exactly where it broke off.
        const int error_number = errno;
        if ((ferror(file) != 0) != !stream->damage().empty() ||
            (ferror(file) != 0 && error_number != EIO)) {
            finding("the FILE's end differs from the stream's: " + stream->damage());
        }
        fclose(file);
    }
    check_end(*stream, input, out);
    if (stream->read(buf.get(), chunk) != 0) {
        finding("a read after the end gave bytes");
    }
    if (compare_unthreaded) {
        if (lseek(input_fd, 0, SEEK_SET) != 0) {
            perror("lseek");
            abort();
        }
        const std::unique_ptr<byte_stream> reference =
            kor::details::open_input_stream(input_fd, kor::details::fd_ownership::borrowed, nullptr,
                                            kor::details::decoder_thread::never);
        // Read as the first reading was, FILE and all: a decoder's output before a damage
        // may depend on the sizes it is asked for (zstd's does), but not on the thread.
        FILE* reference_file =
            through_file ? kor::details::open_peeked_stream_file(*reference, 4).file : nullptr;
        if (through_file && reference_file == nullptr) {
            finding("fopencookie failed");
        }
        uint64_t reference_hash = HASH_START;
        std::string reference_out;
        for (;;) {
            const size_t n = reference_file != nullptr ? fread(buf.get(), 1, chunk, reference_file)
                                                       : reference->read(buf.get(), chunk);
            reference_hash = hash_bytes(reference_hash, buf.get(), n);
            if (reference_out.size() < kept) {
                reference_out.append(buf.get(), std::min(n, kept - reference_out.size()));
            }
            if (n < chunk) {
                break;
            }
        }
        if (reference_file != nullptr) {
            fclose(reference_file);
        }
        const bool damaged = !stream->damage().empty() || !reference->damage().empty();
        const size_t common = std::min(out.size(), reference_out.size());
        if (damaged ? reference->reason() != stream->reason() ||
                          out.compare(0, common, reference_out, 0, common) != 0
                    : reference_hash != hash || reference->position() != stream->position() ||
                          reference->source_position() != stream->source_position()) {
            finding("the decoder's thread changed the reading: " + stream->damage() + " against " +
                    reference->damage());
        }
    }
    return 0;
}

/*
 * Compresses a byte string as gzip, zstd, xz or lz4 in memory, and builds a synthetic pcap image
 * that can serve as its input. Each encoder sizes a string by its library's worst-case bound,
 * compresses in one call, trims the string to the length written and throws std::runtime_error
 * when the library reports failure. A dispatcher picks the encoder, and the public entry point
 * calls it once or once per piece. The capture builder draws its variation from a local generator,
 * so equal size and seed give equal bytes.
 */
#include "support/compressed_data.h"

#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kor::test {

namespace {

using kor::details::compression;

// Level 0 selects zlib's default here, so zlib's own level 0 (stored, uncompressed) can't be
// requested.
std::string gzip_member(std::string_view data, int level) {
    z_stream zs{};
    // 16 + 15: a gzip header and trailer around a 32 KiB window, as gzip writes.
    if (deflateInit2(&zs, level == 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, 16 + 15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The bound depends on the parameters set by deflateInit2, so it has to be taken after that
    // call.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    // With Z_FINISH, only Z_STREAM_END means that the trailer was written too. The check follows
    // deflateEnd so that the throw doesn't leak zlib's state.
    if (rc != Z_STREAM_END) {
        throw std::runtime_error("deflate did not finish");
    }
    return out;
}

std::string zstd_frame(std::string_view data, int level, bool checksum) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level == 0 ? 3 : level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(cctx);
    // The result is either a size or an error code in the same size_t, so it must be tested before
    // it is used as a length.
    if (ZSTD_isError(n)) {
        throw std::runtime_error(std::string("ZSTD_compress2: ") + ZSTD_getErrorName(n));
    }
    out.resize(n);
    return out;
}

std::string xz_stream(std::string_view data, int level) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    // Both input and output: the encoder starts writing at this offset and advances it past the
    // last byte written.
    size_t pos = 0;
    const lzma_ret rc =
        lzma_easy_buffer_encode(static_cast<uint32_t>(level == 0 ? 6 : level), LZMA_CHECK_CRC64,
                                nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
    if (rc != LZMA_OK) {
        throw std::runtime_error("lzma_easy_buffer_encode failed");
    }
    out.resize(pos);
    return out;
}

std::string lz4_frame(std::string_view data, int level, bool checksum) {
    LZ4F_preferences_t prefs{};
    prefs.compressionLevel = level;
    prefs.frameInfo.contentChecksumFlag =
        checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    // The bound is computed from the same preferences as the compression, since the checksum
    // setting affects the frame's size.
    std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
    const size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
    if (LZ4F_isError(n)) {
        throw std::runtime_error(std::string("LZ4F_compressFrame: ") + LZ4F_getErrorName(n));
    }
    out.resize(n);
    return out;
}

// The checksum option reaches only zstd and lz4; gzip members carry a CRC-32 anyway and xz_stream
// always asks for CRC64.
std::string one_piece(compression format, std::string_view data, const compress_options& o) {
    switch (format) {
        case compression::gzip:
            return gzip_member(data, o.level);
        case compression::zstd:
            return zstd_frame(data, o.level, o.checksum);
        case compression::xz:
            return xz_stream(data, o.level);
        case compression::lz4:
            return lz4_frame(data, o.level, o.checksum);
        case compression::none:
            break;
    }
    throw std::runtime_error("compress: no format");
}

// A small generator of its own, so that the data is the same on every standard library.
class xorshift {
public:
    // A state of 0 would produce zeros forever; the added 1 makes seed 0 start from state 1, whose
    // first output is 270369.
    explicit xorshift(uint32_t seed) : state_(seed * 2654435761u + 1) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

private:
    uint32_t state_;
};

void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(v >> (8 * i)));
    }
}

// Writes the low `bytes` bytes of v, highest first: 0x1234 in 4 bytes becomes 00 00 12 34.
void put_be(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<char>(v >> (8 * i)));
    }
}

}  // namespace

std::string compress(compression format, std::string_view data, const compress_options& options) {
    // Empty data also goes this way: the loop below would return no bytes at all instead of a
    // valid empty stream.
    if (options.piece_bytes == 0 || data.empty()) {
        return one_piece(format, data, options);
    }
    std::string out;
    // Pieces are compressed independently and put end to end; 10 bytes with piece_bytes 4 give
    // pieces of 4, 4 and 2.
    for (size_t at = 0; at < data.size(); at += options.piece_bytes) {
        out += one_piece(format, data.substr(at, options.piece_bytes), options);
    }
    return out;
}

std::string capture_like_bytes(size_t bytes, uint32_t seed) {
    xorshift rng(seed);
    std::string out;
    // A record takes at most 16 + 42 + 160 = 218 bytes, so the overshoot of the last one fits in
    // the extra 512.
    out.reserve(bytes + 512);
    // The file header: magic, version 2.4, no zone, snaplen 262144, Ethernet.
    put_le32(out, 0xa1b2c3d4);
    put_le32(out, 0x00040002);
    put_le32(out, 0);
    put_le32(out, 0);
    put_le32(out, 262144);
    put_le32(out, 1);
    uint32_t sec = 1700000000;
    uint32_t usec = 0;
    uint64_t sequence = 1000000;
    uint32_t price[8] = {};
    for (uint32_t& p : price) {
        p = 100000 + rng.next() % 50000;
    }
    while (out.size() < bytes) {
        // 1 to 4 messages of 40 bytes per datagram, behind Ethernet, IPv4 and UDP.
        const uint32_t messages = 1 + rng.next() % 4;
        std::string payload;
        for (uint32_t m = 0; m < messages; ++m) {
            const uint32_t instrument = rng.next() % 8;
            // A step of -10 to 10 in unsigned arithmetic: a draw of 3 wraps to 2^32 - 7, and
            // adding that lowers the price by 7.
            price[instrument] += rng.next() % 21 - 10;
            put_be(payload, sequence++, 8);
            // Nanoseconds, taken before the clock advances below, so a message is 1 to 200
            // microseconds older than its record.
            put_be(payload, uint64_t{sec} * 1000000000 + usec * 1000, 8);
            put_be(payload, 4711 + instrument, 4);
            put_be(payload, price[instrument], 4);
            put_be(payload, (rng.next() % 50 + 1) * 100, 4);
            put_be(payload, rng.next(), 4);  // an order id: noise
            payload.push_back(static_cast<char>("BSAX"[rng.next() % 4]));
            payload.append(7, '\0');
        }
        const uint32_t frame_len = 14 + 20 + 8 + static_cast<uint32_t>(payload.size());
        usec += 1 + rng.next() % 200;
        if (usec >= 1000000) {
            usec -= 1000000;
            ++sec;
        }
        put_le32(out, sec);
        put_le32(out, usec);
        put_le32(out, frame_len);
        put_le32(out, frame_len);
        // Ethernet: fixed addresses, IPv4.
        out.append("\x01\x00\x5e\x01\x02\x03\x00\x1b\x21\x3a\x4b\x5c\x08\x00", 14);
        // IPv4 (checksum left 0), 10.0.0.1 -> 239.1.2.3, UDP.
        put_be(out, 0x45000000u | (frame_len - 14), 4);
        put_be(out, (sequence & 0xffff) << 16, 4);
        put_be(out, 0x40110000u, 4);
        put_be(out, 0x0a000001u, 4);
        put_be(out, 0xef010203u, 4);
        put_be(out, (uint32_t{40000} << 16) | 30001, 4);
        // UDP length above a zero checksum, which over IPv4 means none was computed; one message
        // gives 48, written as 00 30 00 00.
        put_be(out, (8 + payload.size()) << 16, 4);
        out += payload;
    }
    // Cuts to the exact size, so the last record may end midway, and below 24 bytes even the file
    // header is cut.
    out.resize(bytes);
    return out;
}

}  // namespace kor::test

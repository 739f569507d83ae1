#include "input/decompressing_stream.h"

#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/errors.h"

namespace kor {
namespace details {

// One format's decoder. Each step takes what it can of `in` and writes what it can into
// `out`; a step that makes no progress with input left and room for output is a fault of
// the data (the libraries always move while they can).
class decoder {
public:
    struct step_result {
        size_t consumed = 0;
        size_t produced = 0;
        std::string failure;  // the reason the data cannot be decoded further; empty if none
    };

    virtual ~decoder() = default;
    // `finish`: nothing follows `in` (xz decodes its last bytes only when told).
    virtual step_result step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n,
                             bool finish) = 0;
    // True when the data decoded so far ends between two members or frames.
    virtual bool at_boundary() const = 0;
    // The reason for data that ends where at_boundary() is false.
    virtual std::string cut_short() const = 0;
};

namespace {

// zlib's inflate on gzip members (the gzip wrapper only, so zlib data is no gzip).
class gzip_decoder final : public decoder {
public:
    gzip_decoder() {
        // 16 + the largest window: gzip's header and trailer, any window size.
        verify_alloc(inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK);
    }
    ~gzip_decoder() override { inflateEnd(&zs_); }
    gzip_decoder(const gzip_decoder&) = delete;
    gzip_decoder& operator=(const gzip_decoder&) = delete;

    step_result step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n,
                     bool /*finish*/) override {
        // zlib counts in uInt: a larger block is taken in parts over several steps.
        zs_.next_in = const_cast<Bytef*>(in);
        zs_.avail_in = static_cast<uInt>(std::min<size_t>(in_n, UINT32_MAX));
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(std::min<size_t>(out_n, UINT32_MAX));
        const uInt avail_in = zs_.avail_in;
        const uInt avail_out = zs_.avail_out;
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        step_result r;
        r.consumed = avail_in - zs_.avail_in;
        r.produced = avail_out - zs_.avail_out;
        if (r.consumed != 0) {
            at_boundary_ = false;
        }
        switch (rc) {
            case Z_OK:
            case Z_BUF_ERROR:  // no progress possible now: more input or more room needed
                break;
            case Z_STREAM_END:
                // The member's trailer checked out; what follows must be another member.
                at_boundary_ = true;
                verify_cond(inflateReset(&zs_) == Z_OK);
                break;
            case Z_MEM_ERROR:
                r.failure = "gzip data cannot be decoded: out of memory";
                break;
            case Z_NEED_DICT:
                r.failure = "gzip data is damaged: it asks for a preset dictionary";
                break;
            default:  // Z_DATA_ERROR; Z_STREAM_ERROR would be a fault of ours
                r.failure = std::string("gzip data is damaged: ") +
                            (zs_.msg != nullptr ? zs_.msg : "invalid data");
                break;
        }
        return r;
    }
    bool at_boundary() const override { return at_boundary_; }
    std::string cut_short() const override {
        return "the gzip stream ends in the middle of a member";
    }

private:
    z_stream zs_{};
    bool at_boundary_ = true;
};

// libzstd's streaming decoder, which starts each following frame by itself and passes over
// skippable frames.
class zstd_decoder final : public decoder {
public:
    zstd_decoder() : ds_(ZSTD_createDStream()) {
        verify_alloc(ds_);
        // Its default limit on the window (128 MiB) keeps the memory bounded; `zstd --long=31`
        // data is refused with a text that says so.
        verify_cond(!ZSTD_isError(ZSTD_initDStream(ds_)));
    }
    ~zstd_decoder() override { ZSTD_freeDStream(ds_); }
    zstd_decoder(const zstd_decoder&) = delete;
    zstd_decoder& operator=(const zstd_decoder&) = delete;

    step_result step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n,
                     bool /*finish*/) override {
        ZSTD_inBuffer input{in, in_n, 0};
        ZSTD_outBuffer output{out, out_n, 0};
        const size_t rc = ZSTD_decompressStream(ds_, &output, &input);
        step_result r;
        r.consumed = input.pos;
        r.produced = output.pos;
        if (ZSTD_isError(rc)) {
            r.failure = ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge
                            ? std::string("zstd data cannot be decoded: ")
                            : std::string("zstd data is damaged: ");
            r.failure += ZSTD_getErrorName(rc);
        } else if (r.consumed != 0 || r.produced != 0) {
            // 0: a frame was decoded and handed out whole. A step without progress says
            // nothing (between frames it asks for the next header).
            at_boundary_ = rc == 0;
        }
        return r;
    }
    bool at_boundary() const override { return at_boundary_; }
    std::string cut_short() const override {
        return "the zstd stream ends in the middle of a frame";
    }

private:
    ZSTD_DStream* ds_;
    bool at_boundary_ = true;
};

// liblzma's .xz decoder over concatenated streams and their padding.
class xz_decoder final : public decoder {
public:
    xz_decoder() {
        verify_alloc(lzma_stream_decoder(&strm_, decompressing_stream::XZ_MEMORY_LIMIT,
                                         LZMA_CONCATENATED) == LZMA_OK);
    }
    ~xz_decoder() override { lzma_end(&strm_); }
    xz_decoder(const xz_decoder&) = delete;
    xz_decoder& operator=(const xz_decoder&) = delete;

    step_result step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n,
                     bool finish) override {
        step_result r;
        if (finished_) {
            return r;
        }
        strm_.next_in = in;
        strm_.avail_in = in_n;
        strm_.next_out = out;
        strm_.avail_out = out_n;
        // With concatenated streams only LZMA_FINISH tells the end of the last one.
        const lzma_ret rc = lzma_code(&strm_, finish ? LZMA_FINISH : LZMA_RUN);
        r.consumed = in_n - strm_.avail_in;
        r.produced = out_n - strm_.avail_out;
        switch (rc) {
            case LZMA_OK:
            case LZMA_BUF_ERROR:  // no progress: at the finish, data that was cut short
                break;
            case LZMA_STREAM_END:
                finished_ = true;
                break;
            case LZMA_MEMLIMIT_ERROR:
                r.failure = "xz data cannot be decoded: it needs more than " +
                            std::to_string(decompressing_stream::XZ_MEMORY_LIMIT >> 20) +
                            " MiB of memory";
                break;
            case LZMA_MEM_ERROR:
                r.failure = "xz data cannot be decoded: out of memory";
                break;
            case LZMA_OPTIONS_ERROR:
                r.failure = "xz data cannot be decoded: unsupported options";
                break;
            case LZMA_FORMAT_ERROR:
                r.failure = "xz data is damaged: file format not recognized";
                break;
            default:  // LZMA_DATA_ERROR; LZMA_PROG_ERROR would be a fault of ours
                r.failure = "xz data is damaged: compressed data is corrupt";
                break;
        }
        return r;
    }
    bool at_boundary() const override { return finished_; }
    std::string cut_short() const override { return "the xz stream ends before its footer"; }

private:
    lzma_stream strm_ = LZMA_STREAM_INIT;
    bool finished_ = false;
};

// liblz4's frame decoder, which starts each following frame by itself.
class lz4_decoder final : public decoder {
public:
    lz4_decoder() {
        verify_alloc(!LZ4F_isError(LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION)));
    }
    ~lz4_decoder() override { LZ4F_freeDecompressionContext(dctx_); }
    lz4_decoder(const lz4_decoder&) = delete;
    lz4_decoder& operator=(const lz4_decoder&) = delete;

    step_result step(const uint8_t* in, size_t in_n, uint8_t* out, size_t out_n,
                     bool /*finish*/) override {
        size_t src = in_n;
        size_t dst = out_n;
        const size_t rc = LZ4F_decompress(dctx_, out, &dst, in, &src, nullptr);
        step_result r;
        r.consumed = src;
        r.produced = dst;
        if (LZ4F_isError(rc)) {
            r.failure = std::string("lz4 data is damaged: ") + LZ4F_getErrorName(rc);
        } else if (src != 0 || dst != 0) {
            // 0: the frame was decoded and handed out whole.
            at_boundary_ = rc == 0;
        }
        return r;
    }
    bool at_boundary() const override { return at_boundary_; }
    std::string cut_short() const override {
        return "the lz4 stream ends in the middle of a frame";
    }

private:
    LZ4F_dctx* dctx_ = nullptr;
    bool at_boundary_ = true;
};

std::unique_ptr<decoder> make_decoder(compression format) {
    switch (format) {
        case compression::gzip:
            return std::make_unique<gzip_decoder>();
        case compression::zstd:
            return std::make_unique<zstd_decoder>();
        case compression::xz:
            return std::make_unique<xz_decoder>();
        case compression::lz4:
            return std::make_unique<lz4_decoder>();
        case compression::none:
            break;
    }
    verify_cond(format != compression::none);
    return nullptr;
}

}  // namespace

decompressing_stream::decompressing_stream(std::unique_ptr<byte_stream> source, compression format)
    : source_(std::move(source)),
      format_(format),
      decoder_(make_decoder(format)),
      input_(new char[INPUT_BLOCK]) {
    verify_cond(source_ != nullptr);
}

decompressing_stream::~decompressing_stream() = default;

uint64_t decompressing_stream::source_position() const {
    return source_->source_position() - (input_size_ - input_used_);
}

bool decompressing_stream::refill() {
    if (input_used_ < input_size_) {
        return true;
    }
    if (source_ended_) {
        return false;
    }
    input_used_ = 0;
    // What the source has at hand, not a whole block: compressed data arriving live on a
    // pipe is decoded as it comes.
    input_size_ = source_->read_available(input_.get(), INPUT_BLOCK);
    source_ended_ = source_->ended();
    return input_size_ != 0;
}

size_t decompressing_stream::read_some(char* buf, size_t n) {
    if (!pending_failure_.empty()) {
        fail(std::exchange(pending_failure_, std::string()));
        return 0;
    }
    auto* out = reinterpret_cast<uint8_t*>(buf);
    for (;;) {
        const bool more = refill();
        const size_t left = input_size_ - input_used_;
        const decoder::step_result r = decoder_->step(
            reinterpret_cast<const uint8_t*>(input_.get()) + input_used_, left, out, n, !more);
        input_used_ += r.consumed;
        if (!r.failure.empty()) {
            if (r.produced != 0) {
                pending_failure_ = r.failure;
                return r.produced;
            }
            fail(r.failure);
            return 0;
        }
        if (r.produced != 0) {
            return r.produced;
        }
        if (!more) {
            // Nothing left to decode and nothing more came out: the end, of one kind or
            // another.
            if (source_->stopped()) {
                mark_stopped();
            } else if (!source_->damage().empty()) {
                fail(source_->reason() + " (at byte " + std::to_string(source_->source_position()) +
                     " of the " + std::string(compression_name(format_)) + " data)");
            } else if (!decoder_->at_boundary()) {
                fail(decoder_->cut_short());
            }
            return 0;
        }
        if (r.consumed == 0) {
            fail(std::string(compression_name(format_)) +
                 " data cannot be decoded: the decoder makes no progress");
            return 0;
        }
    }
}

}  // namespace details
}  // namespace kor

// Fuzz target: the pcapng block reader on arbitrary bytes, the whole input being the file.
// Single-threaded.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "decode/pcapng_blocks.h"

namespace {

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "pcapng_blocks_fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kor::details::pcapng_step;
    kor::details::memory_input in(std::span<const uint8_t>(data, size));
    kor::details::pcapng_blocks reader(in);
    if (!reader.open()) {
        if (reader.reason().empty()) {
            finding("a refused file without a reason");
        }
        return 0;
    }
    if (reader.interfaces().empty()) {
        finding("an opened file without an interface");
    }
    // Every block costs at least its 12 bytes of lengths and type, so no more records than
    // that can come out, and every captured byte was in the input.
    size_t records = 0;
    size_t captured = 0;
    for (;;) {
        kor::details::pcapng_record r;
        const pcapng_step step = reader.next(r);
        if (step != pcapng_step::record) {
            if (step == pcapng_step::damaged && reader.reason().empty()) {
                finding("damage without a reason");
            }
            kor::details::pcapng_record again;
            if (reader.next(again) != step) {
                finding("a reading that went on after its end");
            }
            break;
        }
        if (r.interface >= reader.interfaces().size()) {
            finding("a record of an interface never described");
        }
        if (r.caplen > kor::details::PCAPNG_MAX_BLOCK) {
            finding("a record longer than any block");
        }
        // Copied into an exact-size heap block: every byte must lie inside the block read.
        const std::unique_ptr<uint8_t[]> copy(new uint8_t[r.caplen + 1]);
        if (r.caplen > 0) {
            memcpy(copy.get(), r.data, r.caplen);
        }
        captured += r.caplen;
        if (++records > size / 12 || captured > size) {
            finding("more records or bytes than the input holds");
        }
        // The conversion of every resolution and offset a file can give.
        static_cast<void>(kor::details::pcapng_time_ns(reader.interfaces()[r.interface],
                                                       static_cast<uint64_t>(r.capture_ns)));
    }
    return 0;
}

// Fuzz target: the capture reader on arbitrary capture bytes, through the same
// pcap_helper::open(filename, filter) path as a replay. Single-threaded.
//
// Input: one selector byte, then the capture. The selector's low six bits pick a filter from
// the table below; with bit 7 set the filter is instead the text that follows the selector, up
// to a NUL byte, and the capture comes after it. Bit 6 chose the reader's former copying read
// and is ignored, so that old corpora keep their meaning.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "base/errors.h"
#include "decode/ip_reassembly.h"
#include "decode/pcap_reader.h"

namespace {

// Valid filters of both transports, texts the filter check refuses, and ones libpcap's
// compiler refuses.
constexpr const char* FILTERS[] = {
    "udp",
    "tcp",
    "UDP",
    "TCP port 5000",
    "udp port 30001",
    "ip proto tcp",
    "tcp or udp",
    "udp or tcp",
    " \t udp and len > 60 \r\n",
    "tcp[13] & 2 != 0 or tcp",
    "udp and not port 53",
    "",
    "   ",
    "port 80",
    "(udp)",
    "tcp and not",
};
constexpr size_t FILTER_COUNT = sizeof(FILTERS) / sizeof(FILTERS[0]);

// Texts the reader may throw; anything else is a finding.
bool expected_error(std::string_view text) {
    return text == "safe_pcap_next ERROR: Invalid packet length." ||
           text == "filter condition error!" ||
           text == "Please specify the protocol type: tcp or udp!";
}

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "pcap_reader_fuzz: %s\n", what);
    abort();
}

// The reader's lines go nowhere: a fuzz run opens millions of captures.
class silent_diagnostics final : public kor::diagnostics {
public:
    void info(std::string_view /*line*/) override {}
    void warn(std::string_view /*line*/) override {}
};
silent_diagnostics silent;

// The capture lives in memory: libpcap opens it by name through /proc, as it would a file
// on disk, and each open gets its own file position.
int capture_fd = -1;
std::string capture_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    capture_fd = memfd_create("capture", MFD_CLOEXEC);
    if (capture_fd < 0) {
        perror("memfd_create");
        abort();
    }
    capture_path = "/proc/self/fd/" + std::to_string(capture_fd);
    // The description line and libpcap's compile errors would cost a write per input.
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0];
    std::string filter;
    size_t offset = 1;
    if ((selector & 0x80) != 0) {
        const auto* text = reinterpret_cast<const char*>(data + 1);
        const auto* end = static_cast<const char*>(memchr(text, 0, size - 1));
        const size_t n = end != nullptr ? static_cast<size_t>(end - text) : size - 1;
        filter.assign(text, n);
        offset = 1 + n + (end != nullptr ? 1 : 0);
    } else {
        filter = FILTERS[(selector & 0x3f) % FILTER_COUNT];
    }
    const uint8_t* capture = data + offset;
    const size_t capture_size = size - offset;

    if (ftruncate(capture_fd, 0) != 0 ||
        pwrite(capture_fd, capture, capture_size, 0) != static_cast<ssize_t>(capture_size)) {
        perror("memfd write");
        abort();
    }

    kor::details::pcap_helper reader(silent);
    try {
        if (reader.open(capture_path, filter) != kor::details::open_result::opened) {
            return 0;
        }
        // Every packet costs at least its 16-byte record header and every payload byte comes
        // from the capture, so both counts are bounded by the capture's size.
        size_t reads = 0;
        size_t payload = 0;
        for (;;) {
            size_t length = 1;
            const char* message = nullptr;
            const bool more = reader.read_view(message, length);
            if (!more) {
                if (length != 0) {
                    finding("the end of the capture with a length");
                }
                // The reading ends for a reason: the end, or damage it can name.
                const kor::details::read_end end = reader.end();
                if (end == kor::details::read_end::none ||
                    (end == kor::details::read_end::damaged &&
                     reader.damage().rfind("cannot read record ", 0) != 0)) {
                    finding("a reading that ended without its reason");
                }
                break;
            }
            if (length > kor::details::ip_reassembly::MAX_DATAGRAM) {
                finding("a message longer than any datagram");
            }
            // Copied into an exact-size heap block: every byte handed out must lie inside
            // libpcap's packet data (or the reassembled datagram), and ASan checks both.
            const std::unique_ptr<char[]> copy(new char[length + 1]);
            memcpy(copy.get(), message, length);
            payload += length;
            if (payload > capture_size) {
                finding("more payload than capture bytes");
            }
            if (++reads > capture_size + 1) {
                finding("more reads than the capture can hold");
            }
        }
    } catch (const kor::details::kor_ex& e) {
        if (!expected_error(e.what())) {
            fprintf(stderr, "unexpected error text: %s\n", e.what());
            abort();
        }
    }
    reader.close();
    const char* message = nullptr;
    size_t length = 1;
    if (reader.read_view(message, length) || length != 0) {
        finding("read after close");
    }
    return 0;
}

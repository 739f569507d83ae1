// A capture filter compiled for one capture, and the compilation itself, which a stop can
// leave behind: libpcap's optimiser takes minutes over some long expressions (a filter of a
// thousand ports), and nothing inside it looks at a stop. Main thread; the compilation runs
// on a thread of its own, which owns what it touches once the main thread has left it.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <memory>
#include <string>

namespace kor {
namespace details {

// A compiled program, released with pcap_freecode. Shared: a stop may leave the compiling
// thread holding it after the reader has gone.
struct filter_program {
    bpf_program code{};
    bool compiled = false;
    std::string error;  // libpcap's text when the expression does not compile
    filter_program() = default;
    ~filter_program();
    filter_program(const filter_program&) = delete;
    filter_program& operator=(const filter_program&) = delete;
};

enum class compile_outcome { compiled, failed, stopped };

// Compiles `expression` for the capture `handle` (its link type and byte order shape the
// program) with libpcap's `optimize` flag and `netmask`. Returns stopped as soon as
// `running` reads false (looked at every few milliseconds; null never stops): the handle
// then belongs to the compilation, which closes it when it ends, and the caller must let go
// of it. Otherwise compiled with `out` holding the program, or failed with `out->error`.
compile_outcome compile_filter(pcap_t* handle, const std::string& expression, int optimize,
                               bpf_u_int32 netmask, const std::atomic<bool>* running,
                               std::shared_ptr<const filter_program>& out);

}  // namespace details
}  // namespace kor

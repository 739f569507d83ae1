#include "decode/filter_program.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kor {
namespace details {

namespace {

// What the compiling thread and the waiting one share; whichever leaves last frees it.
struct compile_job {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool abandoned = false;  // the waiting side has stopped; the handle is the compiler's
    pcap_t* handle = nullptr;
    std::shared_ptr<filter_program> program = std::make_shared<filter_program>();
};

}  // namespace

filter_program::~filter_program() {
    if (compiled) {
        pcap_freecode(&code);
    }
}

compile_outcome compile_filter(pcap_t* handle, const std::string& expression, int optimize,
                               bpf_u_int32 netmask, const std::atomic<bool>* running,
                               std::shared_ptr<const filter_program>& out) {
    auto job = std::make_shared<compile_job>();
    job->handle = handle;
    std::thread compiler([job, expression, optimize, netmask] {
        filter_program& p = *job->program;
        if (pcap_compile(job->handle, &p.code, expression.c_str(), optimize, netmask) < 0) {
            p.error = pcap_geterr(job->handle);
        } else {
            p.compiled = true;
        }
        const std::lock_guard<std::mutex> lock(job->mutex);
        job->done = true;
        if (job->abandoned) {
            pcap_close(job->handle);
        }
        job->done_changed.notify_one();
    });
    // Detached: a stop must not wait for the optimiser. The job outlives both sides.
    compiler.detach();
    std::unique_lock<std::mutex> lock(job->mutex);
    while (!job->done) {
        if (running != nullptr && !running->load(std::memory_order_relaxed)) {
            job->abandoned = true;
            return compile_outcome::stopped;
        }
        job->done_changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    out = job->program;
    return job->program->compiled ? compile_outcome::compiled : compile_outcome::failed;
}

}  // namespace details
}  // namespace kor

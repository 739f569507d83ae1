/*
 * Gives sources their shared bookkeeping: replaying buffers held in memory, moving the pass's
 * progress, and wording the warnings about files left out or cut short. emit_all moves the
 * progress through add_progress, buffer by buffer. A null counters pointer drops the figures but
 * neither the messages nor the warnings.
 */
#include "source/message_source.h"

#include <sys/stat.h>

#include "stats/run_counters.h"

namespace kor {

bool emit_all(const std::vector<data_t>& buffers, const emit_fn& emit, run_counters* counters) {
    for (const data_t& buffer : buffers) {
        // Counted before it goes, so the position noted with it is where it ends.
        details::add_progress(counters, buffer->length, false);
        if (!emit(buffer)) {
            return false;
        }
    }
    return true;
}

namespace details {

uint64_t file_size(const std::string& name) {
    struct stat st {};
    // An empty file and a failed stat both give 0.
    return stat(name.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void add_progress(run_counters* counters, uint64_t bytes, bool file_done) {
    if (counters != nullptr) {
        counters->pass_bytes_done.add(bytes);
        if (file_done) {
            counters->pass_files_done.add();
        }
    }
}

void report_skipped(diagnostics& out, const std::string& name, const std::string& text) {
    // A reader's message may not say which file it is about.
    std::string line = text;
    // With the text "cannot open" and the name "a.bin" the line becomes "cannot open (a.bin); file
    // skipped"; a text that holds the name gets no second one.
    if (text.find(name) == std::string::npos) {
        line += " (" + name + ")";
    }
    out.warn(line + "; file skipped");
}

void report_damage(diagnostics& out, run_counters* counters, const std::string& name,
                   const std::string& damage) {
    out.warn(name + ": " + damage + "; the rest of the file is skipped");
    if (counters != nullptr) {
        counters->damaged_inputs.add();
    }
}

uint64_t total_length(const std::vector<data_t>& buffers) {
    uint64_t n = 0;
    for (const data_t& buffer : buffers) {
        n += buffer->length;
    }
    return n;
}

}  // namespace details
}  // namespace kor

// Plain data files as messages: every file of the list, in order, cut into chunks; a chunk
// never spans two files. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "input/input_files.h"
#include "source/message_source.h"

namespace kor {

class chunk_source final : public message_source {
public:
    // Chunks of `chunk` bytes; with `preload` every file is read into memory by prepare.
    // Lines about the input go to `out`, which must outlive the source.
    chunk_source(diagnostics& out, std::vector<std::string> files, size_t chunk, bool preload);

    // Checks every file opens, and warns about one that begins like a capture file.
    void prepare() override;
    pass_result run_pass(const emit_fn& emit) override;
    uint64_t pass_bytes() const override { return pass_bytes_; }
    void attach_counters(run_counters& counters) override { counters_ = &counters; }
    // Plain regular files read from disk (not preloaded) then go as references to their
    // bytes; compressed files, pipes and standard input are still read.
    void allow_file_messages() override { by_reference_ = true; }

private:
    // One file from disk; false when the run was stopped meanwhile.
    bool replay_file(bool first_of_pass, const emit_fn& emit);
    // One file as references to its bytes; false when the run was stopped meanwhile.
    bool replay_file_by_reference(const std::shared_ptr<input_file>& file, bool first_of_pass,
                                  const emit_fn& emit);

    diagnostics& out_;
    std::vector<std::string> files_;
    size_t chunk_;
    bool preload_;
    bool by_reference_ = false;
    uint64_t pass_bytes_ = 0;
    uint64_t file_done_bytes_ = 0;  // of the file being read, counted in the progress
    run_counters* counters_ = nullptr;
    details::file_helper file_helper_;
    std::vector<data_t> msg_v_;
};

}  // namespace kor

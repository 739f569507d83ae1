// The replay of plain data files: each file cut into chunks of up to MAX_BUFFER_SIZE bytes,
// every chunk one message, pass after pass. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "queue/data_buffer.h"
#include "replay/input_files.h"
#include "replay/replay_base.h"

namespace kor {

class filereplay : public replay_base {
public:
    // Sets up the replay base, then checks `filename` (a regular file or a directory of
    // them) and, with `preload`, reads every file into memory. Throws kor_ex for a path that
    // is missing, of another kind, or a directory without regular files, and for a file
    // that cannot be opened.
    filereplay(addrname_t address, filename_t filename, PROTOTYPE prototype, uint32_t loopback,
               bool preload, uint64_t speed, devname_t devname);
    ~filereplay() override;
    filereplay(const filereplay&) = delete;
    filereplay& operator=(const filereplay&) = delete;

    // Runs the passes on the calling thread once the engine can take data; returns only
    // after the run flag has been cleared, also after the last pass. Throws kor_ex when a
    // file cannot be opened during a pass.
    void start_replay();

private:
    // Reads every file of the list into msg_v_, chunked exactly as a pass from disk is.
    int32_t preload_file();
    // One file from disk; false when the run was stopped meanwhile.
    bool replay_from_disk(const std::string& filename);

    filename_t in_filename_;
    details::file_helper file_helper_;
    details::FileType type_;
    std::vector<std::string> filename_v_;
    uint32_t loopback_;
    bool preload_;
    std::vector<data_t> msg_v_;
};

}  // namespace kor

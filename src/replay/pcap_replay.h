// The replay of capture files: the UDP or TCP payload of every frame that passes the user's
// filter is one message, pass after pass. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "queue/data_buffer.h"
#include "replay/input_files.h"
#include "replay/pcap_reader.h"
#include "replay/replay_base.h"

namespace kor {

class pcapreplay : public replay_base {
public:
    // Sets up the replay base, then checks `filename` (a capture file or a directory of
    // them). Throws kor_ex for a path that is missing, of another kind, or a directory
    // without regular files. With `preload` the captures are read into memory when
    // start_replay begins, with the filter it is given.
    pcapreplay(addrname_t address, filename_t filename, PROTOTYPE prototype, uint32_t loopback,
               bool preload, uint64_t speed, devname_t devname);
    ~pcapreplay() override;
    pcapreplay(const pcapreplay&) = delete;
    pcapreplay& operator=(const pcapreplay&) = delete;

    // Runs the passes on the calling thread with `filter_buf` as every file's capture filter;
    // returns only after the run flag has been cleared, also after the last pass. Throws the
    // capture reader's kor_ex (bad filter, impossible packet length), and reported_failure
    // when no file of the input can be opened and decoded (each has said why).
    void start_replay(std::string filter_buf);

private:
    // Loads the payloads of every capture of the list into msg_v_, each in a buffer of its
    // own size. A capture whose filter fails is skipped, as in a pass from disk.
    void preload_file(const std::string& filter_buf);
    // One capture from disk; false when the run was stopped meanwhile.
    bool replay_from_disk(const std::string& filename, const std::string& filter_buf);
    // Ends the run with status 1 (reported_failure) when no file of the last pass or preload
    // could be opened and decoded.
    void stop_when_nothing_replayable() const;

    filename_t in_filename_;
    details::pcap_helper pcap_helper_;
    details::FileType type_;
    std::vector<std::string> filename_v_;
    uint32_t loopback_;
    bool preload_;
    std::vector<data_t> msg_v_;
    // Files of the current pass (or the preload) that libpcap opened and the decoder knows.
    size_t replayable_ = 0;
};

}  // namespace kor

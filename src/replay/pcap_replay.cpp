#include "replay/pcap_replay.h"

#include <utility>

#include "base/errors.h"
#include "base/run_flag.h"

namespace kor {

using details::FileType;

pcapreplay::pcapreplay(addrname_t address, filename_t filename, PROTOTYPE prototype,
                       uint32_t loopback, bool preload, uint64_t speed, devname_t devname)
    : replay_base(std::move(address), speed, prototype, std::move(devname)),
      type_(FileType::UNKNOWN),
      loopback_(loopback),
      preload_(preload) {
    details::input_list input = details::list_input(std::move(filename), false);
    type_ = input.type;
    in_filename_ = std::move(input.single_file);
    filename_v_ = std::move(input.files);
    verify_cond(!filename_v_.empty());
}

pcapreplay::~pcapreplay() = default;

void pcapreplay::preload_file(const std::string& filter_buf) {
    for (const std::string& name : filename_v_) {
        if (!pcap_helper_.open(name, filter_buf)) {
            continue;
        }
        const char* data = nullptr;
        size_t length = 0;
        while (keep_running_.load(std::memory_order_relaxed) &&
               pcap_helper_.read_view(data, length)) {
            if (length > 0) {
                msg_v_.push_back(make_compact_buffer(data, length));
            }
        }
        pcap_helper_.close();
        if (!keep_running_.load(std::memory_order_relaxed)) {
            return;
        }
    }
}

bool pcapreplay::replay_from_disk(const std::string& filename, const std::string& filter_buf) {
    if (!pcap_helper_.open(filename, filter_buf)) {
        return keep_running_.load(std::memory_order_relaxed);
    }
    bool running = true;
    data_t buffer = make_buffer();
    size_t length = 0;
    while (pcap_helper_.read(buffer->buf, length)) {
        if (length > 0) {
            buffer->length = length;
            if (!offer_until_accepted(std::move(buffer))) {
                running = false;
                break;
            }
            buffer = make_buffer();
        }
        if (!keep_running_.load(std::memory_order_relaxed)) {
            running = false;
            break;
        }
    }
    pcap_helper_.close();
    return running;
}

void pcapreplay::start_replay(std::string filter_buf) {
    // The run flag is not set here: a stop requested while the replay was being built must
    // still end the run. Preloading needs the user's filter, so it happens now, before
    // the first pass and before waiting for a client.
    if (preload_) {
        preload_file(filter_buf);
    }
    run_passes(loopback_, [this, &filter_buf] {
        if (preload_) {
            return offer_all(msg_v_);
        }
        for (const std::string& name : filename_v_) {
            if (!replay_from_disk(name, filter_buf)) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace kor

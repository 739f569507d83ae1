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

namespace {

// A file that could not be opened or decoded at all, as against one whose filter failed.
bool unreplayable(details::open_result opened) {
    return opened == details::open_result::unreadable ||
           opened == details::open_result::unsupported_link;
}

}  // namespace

void pcapreplay::preload_file(const std::string& filter_buf) {
    for (const std::string& name : filename_v_) {
        const details::open_result opened = pcap_helper_.open(name, filter_buf);
        if (opened != details::open_result::opened) {
            // A filter that fails for one file leaves the input replayable as before.
            replayable_ += unreplayable(opened) ? 0 : 1;
            continue;
        }
        ++replayable_;
        const char* data = nullptr;
        size_t length = 0;
        uint32_t flags = MSG_FILE_START;
        while (keep_running_.load(std::memory_order_relaxed) &&
               pcap_helper_.read_view(data, length)) {
            if (length > 0) {
                data_t buffer = make_compact_buffer(data, length);
                buffer->capture_ns = pcap_helper_.capture_ns();
                buffer->flags = flags;
                flags = 0;
                msg_v_.push_back(std::move(buffer));
            }
        }
        pcap_helper_.close();
        if (!keep_running_.load(std::memory_order_relaxed)) {
            return;
        }
    }
}

bool pcapreplay::replay_from_disk(const std::string& filename, const std::string& filter_buf) {
    const details::open_result opened = pcap_helper_.open(filename, filter_buf);
    if (opened != details::open_result::opened) {
        replayable_ += unreplayable(opened) ? 0 : 1;
        return keep_running_.load(std::memory_order_relaxed);
    }
    ++replayable_;
    bool running = true;
    const char* data = nullptr;
    size_t length = 0;
    uint32_t flags = MSG_FILE_START;
    while (pcap_helper_.read_view(data, length)) {
        if (length > 0) {
            // Sized to the payload: a datagram of up to 65,535 bytes stays one message.
            data_t buffer = make_compact_buffer(data, length);
            buffer->capture_ns = pcap_helper_.capture_ns();
            buffer->flags = flags;
            flags = 0;
            if (!offer_until_accepted(std::move(buffer))) {
                running = false;
                break;
            }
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
        stop_when_nothing_replayable();
    }
    run_passes(loopback_, [this, &filter_buf] {
        if (preload_) {
            return offer_all(msg_v_);
        }
        replayable_ = 0;
        for (const std::string& name : filename_v_) {
            if (!replay_from_disk(name, filter_buf)) {
                return false;
            }
        }
        stop_when_nothing_replayable();
        return true;
    });
}

void pcapreplay::stop_when_nothing_replayable() const {
    // Each file that failed has said why on standard error; passing over them again and
    // again would only repeat that.
    if (replayable_ == 0 && keep_running_.load(std::memory_order_relaxed)) {
        throw details::reported_failure();
    }
}

}  // namespace kor

#include "replay/file_replay.h"

#include <utility>

#include "base/errors.h"
#include "base/run_flag.h"

namespace kor {

using details::FileType;

filereplay::filereplay(addrname_t address, filename_t filename, PROTOTYPE prototype,
                       uint32_t loopback, bool preload, uint64_t speed, devname_t devname)
    : replay_base(std::move(address), speed, prototype, std::move(devname)),
      type_(FileType::UNKNOWN),
      loopback_(loopback),
      preload_(preload) {
    details::input_list input = details::list_input(std::move(filename), true);
    type_ = input.type;
    in_filename_ = std::move(input.single_file);
    filename_v_ = std::move(input.files);
    verify_cond(!filename_v_.empty());
    if (preload_) {
        preload_file();
    }
}

filereplay::~filereplay() = default;

int32_t filereplay::preload_file() {
    // Every file of the list, in order; a chunk never spans two files, as on disk.
    for (const std::string& name : filename_v_) {
        file_helper_.open(name, std::ios::in | std::ios::binary);
        while (!file_helper_.file_end() && keep_running_.load(std::memory_order_relaxed)) {
            data_t buffer = make_buffer();
            size_t length = 0;
            file_helper_.read(buffer->buf, length);
            buffer->length = length;
            if (length == MAX_BUFFER_SIZE) {
                msg_v_.push_back(std::move(buffer));
            } else if (length > 0) {
                // A file's short last chunk keeps only its own bytes for the whole run.
                msg_v_.push_back(make_compact_buffer(buffer->buf, length));
            }
        }
        file_helper_.close();
    }
    return 0;
}

bool filereplay::replay_from_disk(const std::string& filename) {
    file_helper_.open(filename, std::ios::in | std::ios::binary);
    bool running = true;
    while (!file_helper_.file_end()) {
        data_t buffer = make_buffer();
        size_t length = 0;
        file_helper_.read(buffer->buf, length);
        buffer->length = length;
        if (length > 0 && !offer_until_accepted(std::move(buffer))) {
            running = false;
            break;
        }
        if (!keep_running_.load(std::memory_order_relaxed)) {
            running = false;
            break;
        }
    }
    file_helper_.close();
    return running;
}

void filereplay::start_replay() {
    // The run flag is not set here: a stop requested while the replay was being built
    // (during a long preload, say) must still end the run.
    run_passes(loopback_, [this] {
        if (preload_) {
            return offer_all(msg_v_);
        }
        for (const std::string& name : filename_v_) {
            if (!replay_from_disk(name)) {
                return false;
            }
        }
        return true;
    });
}

}  // namespace kor

#include "replay/message_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "base/errors.h"
#include "base/run_flag.h"
#include "stats/run_counters.h"

namespace kor {

namespace {

bool running() { return keep_running_.load(std::memory_order_relaxed); }

uint64_t file_size(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Progress of the pass being read: the main thread writes it, the reporter reads it.
void progress(run_counters* counters, uint64_t bytes, bool file_done) {
    if (counters != nullptr) {
        counters->pass_bytes_done.add(bytes);
        if (file_done) {
            counters->pass_files_done.add();
        }
    }
}

// A file that cannot be read during a pass is named and skipped, after whatever standard
// output holds.
void report_skipped(const std::string& text) {
    std::cout.flush();
    std::cerr << text << "; file skipped" << std::endl;
}

// libpcap's text names a file it cannot find but not one that is no capture: the name is
// added where the text lacks it.
std::string naming(std::string text, const std::string& name) {
    if (text.find(name) == std::string::npos) {
        text += " (" + name + ")";
    }
    return text;
}

}  // namespace

bool emit_all(const std::vector<data_t>& buffers, const emit_fn& emit) {
    for (const data_t& buffer : buffers) {
        if (!emit(buffer)) {
            return false;
        }
    }
    return true;
}

chunk_source::chunk_source(std::vector<std::string> files, size_t chunk, bool preload)
    : files_(std::move(files)), chunk_(chunk), preload_(preload) {}

void chunk_source::prepare() {
    for (const std::string& name : files_) {
        // Throws, naming the file, when it cannot be opened.
        file_helper_.open(name, std::ios::in | std::ios::binary);
        file_helper_.close();
        pass_bytes_ += file_size(name);
    }
    if (counters_ != nullptr) {
        counters_->pass_files_total.set(files_.size());
    }
    if (!preload_) {
        return;
    }
    // Each file is read once into one region, and its chunks are views into it, cut exactly
    // as a pass from disk cuts them: a preloaded file costs its own size.
    for (const std::string& name : files_) {
        file_helper_.open(name, std::ios::in | std::ios::binary);
        std::vector<std::pair<std::shared_ptr<char[]>, size_t>> parts;
        size_t total = 0;
        // The size from stat is the first guess; a file that grew meanwhile is read on in
        // further parts, so it is read to its end as a pass from disk would.
        struct stat st {};
        size_t step = stat(name.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) + 1 : 0;
        step = std::max(step, size_t{1} << 16);
        for (;;) {
            std::shared_ptr<char[]> part(new char[step]);
            size_t got = 0;
            while (got < step && !file_helper_.file_end()) {
                size_t length = 0;
                file_helper_.read(part.get() + got, length, step - got);
                got += length;
            }
            if (got > 0) {
                parts.emplace_back(std::move(part), got);
                total += got;
            }
            if (file_helper_.file_end() || !running()) {
                break;
            }
        }
        file_helper_.close();
        std::shared_ptr<char[]> bytes;
        if (parts.size() == 1) {
            bytes = std::move(parts.front().first);
        } else if (total > 0) {
            bytes = std::shared_ptr<char[]>(new char[total]);
            size_t at = 0;
            for (auto& [part, n] : parts) {
                std::copy_n(part.get(), n, bytes.get() + at);
                at += n;
                part.reset();
            }
        }
        std::vector<data_t> views = split_region(std::move(bytes), total, chunk_);
        for (size_t i = 0; i < views.size(); ++i) {
            views[i]->flags = (i == 0 ? MSG_FILE_START : 0) | (msg_v_.empty() ? MSG_PASS_START : 0);
            msg_v_.push_back(std::move(views[i]));
        }
        if (!running()) {
            return;
        }
    }
}

bool chunk_source::replay_file(const std::string& name, bool first_of_pass,
                               const emit_fn& emit) {
    bool first_of_file = true;
    while (!file_helper_.file_end()) {
        data_t buffer = make_buffer(chunk_);
        size_t length = 0;
        file_helper_.read(buffer->buf, length, chunk_);
        buffer->length = length;
        if (length == 0) {
            continue;
        }
        buffer->flags = (first_of_file ? MSG_FILE_START : 0) |
                        (first_of_pass && first_of_file ? MSG_PASS_START : 0);
        first_of_file = false;
        if (!emit(std::move(buffer))) {
            return false;
        }
        progress(counters_, length, false);
    }
    (void)name;
    return true;
}

pass_result chunk_source::run_pass(const emit_fn& emit) {
    pass_result result;
    if (preload_) {
        result.stopped = !emit_all(msg_v_, emit);
        result.files_replayed = files_.size();
        progress(counters_, pass_bytes_, false);
        return result;
    }
    for (const std::string& name : files_) {
        try {
            file_helper_.open(name, std::ios::in | std::ios::binary);
        } catch (const details::kor_ex& e) {
            report_skipped(e.what());
            progress(counters_, 0, true);
            continue;
        }
        const bool first_of_pass = result.files_replayed == 0;
        ++result.files_replayed;
        const bool more = replay_file(name, first_of_pass, emit);
        file_helper_.close();
        progress(counters_, 0, true);
        if (!more || !running()) {
            result.stopped = true;
            break;
        }
    }
    return result;
}

capture_source::capture_source(std::vector<std::string> files, std::string filter, bool preload,
                               run_counters* counters)
    : files_(std::move(files)), filter_(std::move(filter)), preload_(preload), counters_(counters) {}

void capture_source::prepare() {
    std::string filter = filter_;
    details::pcap_helper::check_filter(filter);
    if (!preload_) {
        // A file that is no capture, or one the filter does not compile for, is named once
        // here and left out of every pass: reporting it again each pass would flood standard
        // error in an endless run.
        std::vector<std::string> usable;
        pcap_helper_.set_describe(false);
        for (std::string& name : files_) {
            try {
                if (pcap_helper_.open(name, filter_)) {
                    usable.push_back(std::move(name));
                }
            } catch (const details::kor_ex& e) {
                report_skipped(naming(e.what(), name));
            }
            pcap_helper_.close();
        }
        pcap_helper_.set_describe(true);
        if (usable.empty()) {
            kor_throw_ex("No capture of the input can be replayed with the filter \"" + filter_ +
                         "\"");
        }
        files_ = std::move(usable);
    }
    for (const std::string& name : files_) {
        pass_bytes_ += file_size(name);
    }
    if (counters_ != nullptr) {
        counters_->pass_files_total.set(files_.size());
    }
    if (preload_) {
        preload_all();
    }
}

void capture_source::preload_all() {
    size_t usable = 0;
    bool first_of_pass = true;
    bool stopped = false;
    const emit_fn keep = [this](data_t msg) {
        msg_v_.push_back(std::move(msg));
        return true;
    };
    for (const std::string& name : files_) {
        bool opened = false;
        try {
            replay_file(name, first_of_pass, stopped, opened, keep);
        } catch (const details::kor_ex& e) {
            // A damaged capture keeps what precedes the damage.
            pcap_helper_.close();
            report_skipped(opened ? e.what() : naming(e.what(), name));
        }
        if (opened) {
            ++usable;
        }
        if (stopped || !running()) {
            return;
        }
    }
    if (usable == 0) {
        kor_throw_ex("No capture of the input can be replayed with the filter \"" + filter_ + "\"");
    }
}

bool capture_source::replay_file(const std::string& name, bool& first_of_pass, bool& stopped,
                                 bool& opened, const emit_fn& emit) {
    if (!pcap_helper_.open(name, filter_)) {
        return false;
    }
    opened = true;
    bool first_of_file = true;
    const char* data = nullptr;
    size_t length = 0;
    while (pcap_helper_.read_view(data, length)) {
        if (length == 0) {
            continue;
        }
        data_t buffer = make_compact_buffer(data, length);
        buffer->flags = (first_of_file ? MSG_FILE_START : 0) | (first_of_pass ? MSG_PASS_START : 0);
        first_of_file = false;
        first_of_pass = false;
        if (!emit(std::move(buffer)) || !running()) {
            stopped = true;
            break;
        }
    }
    pcap_helper_.close();
    return true;
}

pass_result capture_source::run_pass(const emit_fn& emit) {
    pass_result result;
    if (preload_) {
        result.stopped = !emit_all(msg_v_, emit);
        result.files_replayed = files_.size();
        progress(counters_, pass_bytes_, false);
        return result;
    }
    bool first_of_pass = true;
    for (const std::string& name : files_) {
        bool stopped = false;
        bool opened = false;
        try {
            replay_file(name, first_of_pass, stopped, opened, emit);
        } catch (const details::kor_ex& e) {
            // A capture damaged or gone since the start: the data already queued still goes.
            pcap_helper_.close();
            report_skipped(opened ? e.what() : naming(e.what(), name));
        }
        if (opened) {
            ++result.files_replayed;
        }
        progress(counters_, file_size(name), true);
        if (stopped || !running()) {
            result.stopped = true;
            break;
        }
    }
    return result;
}

}  // namespace kor

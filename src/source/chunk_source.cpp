#include "source/chunk_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "input/input_stream.h"
#include "input/read_ahead.h"
#include "stats/run_counters.h"

namespace kor {

namespace {

// A preload reads in slices of a few milliseconds' reading, so that a stop ends it.
constexpr size_t PRELOAD_SLICE = 4 << 20;

// Whether the first bytes are those of a pcap or pcapng file, in either byte order.
bool looks_like_capture(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    unsigned char magic[4] = {};
    if (!in.read(reinterpret_cast<char*>(magic), sizeof(magic))) {
        return false;
    }
    const uint32_t big =
        uint32_t{magic[0]} << 24 | uint32_t{magic[1]} << 16 | uint32_t{magic[2]} << 8 | magic[3];
    const uint32_t little =
        uint32_t{magic[3]} << 24 | uint32_t{magic[2]} << 16 | uint32_t{magic[1]} << 8 | magic[0];
    for (const uint32_t m : {0xa1b2c3d4u, 0xa1b23c4du}) {
        if (big == m || little == m) {
            return true;
        }
    }
    return big == 0x0a0d0d0au;  // pcapng's section header block, the same in both orders
}

// The file open for references to its bytes when it is a regular file kept as plain bytes;
// null otherwise (compressed, not regular, not to be opened now: the reader takes it, and
// says why when it cannot).
std::shared_ptr<input_file> open_by_reference(const std::string& name) {
    if (name == details::STANDARD_INPUT) {
        return nullptr;
    }
    // Never opened unless regular: opening a named pipe would wait for its writer and take
    // its data. Non-blocking for a file swapped for a pipe between the look and the open.
    struct stat st {};
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        fcntl(fd.get(), F_SETFL, 0) != 0) {
        return nullptr;
    }
    char first[details::MAGIC_BYTES] = {};
    const ssize_t n = pread(fd.get(), first, sizeof(first), 0);
    if (n < 0 || details::detect_compression(std::string_view(first, static_cast<size_t>(n))) !=
                     details::compression::none) {
        return nullptr;
    }
    auto file = std::make_shared<input_file>();
    file->fd = std::move(fd);
    file->name = name;
    file->size_at_open = static_cast<uint64_t>(st.st_size);
    file->drop_behind = details::too_big_to_cache(file->size_at_open);
    return file;
}

// The size of the open file now; `known` when it cannot be read.
uint64_t current_size(const input_file& file, uint64_t known) {
    struct stat st {};
    return fstat(file.fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : known;
}

}  // namespace

chunk_source::chunk_source(diagnostics& out, std::vector<std::string> files, size_t chunk,
                           bool preload)
    : out_(out), files_(std::move(files)), chunk_(chunk), preload_(preload) {}

void chunk_source::prepare() {
    file_helper_.set_stop(stop());
    for (const std::string& name : files_) {
        if (details::read_once(name)) {
            continue;  // opened once, by the pass (or the preload) that reads it
        }
        // Throws, naming the file, when it cannot be opened.
        file_helper_.open(name, std::ios::in | std::ios::binary);
        file_helper_.close();
        pass_bytes_ += details::file_size(name);
        if (looks_like_capture(name)) {
            out_.warn(name +
                      " begins like a capture file; it is sent as plain bytes (--filetype 1 "
                      "replays its packets)");
        }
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
            // In slices of a few milliseconds' reading, so that a stop ends a long preload.
            while (got < step && !file_helper_.file_end() && running()) {
                size_t length = 0;
                file_helper_.read(part.get() + got, length, std::min(step - got, PRELOAD_SLICE));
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
        if (!file_helper_.damage().empty()) {
            details::report_damage(out_, counters_, name, file_helper_.damage());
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
    pass_bytes_ = details::total_length(msg_v_);
}

bool chunk_source::replay_file(bool first_of_pass, const emit_fn& emit) {
    bool first_of_file = true;
    file_done_bytes_ = 0;
    while (!file_helper_.file_end() && running()) {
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
        // The bytes of the file consumed, compressed ones for a compressed file, as its size
        // in the pass's total is.
        const uint64_t at = file_helper_.source_position();
        details::add_progress(counters_, at > file_done_bytes_ ? at - file_done_bytes_ : 0, false);
        file_done_bytes_ = std::max(file_done_bytes_, at);
        if (!emit(std::move(buffer))) {
            return false;
        }
    }
    if (!file_helper_.damage().empty()) {
        details::report_damage(out_, counters_, file_helper_.filename(), file_helper_.damage());
    }
    return running();
}

bool chunk_source::replay_file_by_reference(const std::shared_ptr<input_file>& file,
                                            bool first_of_pass, const emit_fn& emit) {
    // Cut as a read would cut it: whole chunks up to the end the file has when it is reached,
    // so a file that grows meanwhile goes on, and a short chunk only at its very end.
    details::read_ahead ahead(file->fd.get(), 0, false);
    uint64_t size = file->size_at_open;
    uint64_t offset = 0;
    bool first_of_file = true;
    // A file the engine found cut short is not gone through further (the engine said so).
    while (running() && !file->damaged.load(std::memory_order_relaxed)) {
        if (size - offset < chunk_) {
            size = std::max(size, current_size(*file, size));
        }
        if (offset >= size) {
            break;
        }
        const uint64_t length = std::min<uint64_t>(chunk_, size - offset);
        data_t buffer = make_file_buffer(file, offset, length);
        buffer->flags = (first_of_file ? MSG_FILE_START : 0) |
                        (first_of_pass && first_of_file ? MSG_PASS_START : 0);
        first_of_file = false;
        // The kernel reads ahead of where the engine will send from.
        ahead.advance(offset);
        offset += length;
        if (!emit(std::move(buffer))) {
            return false;
        }
        details::add_progress(counters_, length, false);
    }
    return running();
}

pass_result chunk_source::run_pass(const emit_fn& emit) {
    pass_result result;
    if (preload_) {
        result.stopped = !emit_all(msg_v_, emit, counters_);
        result.files_replayed = files_.size();
        return result;
    }
    for (const std::string& name : files_) {
        if (std::shared_ptr<input_file> file = by_reference_ ? open_by_reference(name) : nullptr) {
            const bool first_of_pass = result.files_replayed == 0;
            ++result.files_replayed;
            const bool more = replay_file_by_reference(file, first_of_pass, emit);
            details::add_progress(counters_, 0, true);
            if (!more || !running()) {
                result.stopped = true;
                break;
            }
            continue;
        }
        try {
            file_helper_.open(name, std::ios::in | std::ios::binary);
        } catch (const details::kor_ex& e) {
            details::report_skipped(out_, name, e.what());
            details::add_progress(counters_, 0, true);
            continue;
        }
        const bool first_of_pass = result.files_replayed == 0;
        ++result.files_replayed;
        const bool more = replay_file(first_of_pass, emit);
        file_helper_.close();
        // The rest of the file, however far the reading got (a compressed file's trailer).
        const uint64_t size = details::file_size(name);
        details::add_progress(counters_, size > file_done_bytes_ ? size - file_done_bytes_ : 0,
                              true);
        if (!more || !running()) {
            result.stopped = true;
            break;
        }
    }
    return result;
}

}  // namespace kor

#include "input/input_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/errors.h"
#include "input/input_stream.h"

namespace kor {
namespace details {

namespace {

// Sleeps the whole interval even when signals interrupt it.
void pause_ms(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Owns scandir's result: every entry and then the list itself are released with free.
class dir_listing {
public:
    dir_listing() = default;
    ~dir_listing() {
        for (int i = 0; i < count_; ++i) {
            free(entries_[i]);
        }
        free(entries_);
    }
    dir_listing(const dir_listing&) = delete;
    dir_listing& operator=(const dir_listing&) = delete;

    // False when the directory cannot be listed.
    bool scan(const std::string& dirname) {
        count_ = scandir(dirname.c_str(), &entries_, nullptr, versionsort);
        if (count_ < 0) {
            count_ = 0;
            entries_ = nullptr;
            return false;
        }
        return true;
    }
    int size() const { return count_; }
    const char* name(int i) const { return entries_[i]->d_name; }

private:
    dirent** entries_ = nullptr;
    int count_ = 0;
};

}  // namespace

bool path_exists(const filename_t& path, FileType& type) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        type = FileType::DIR;
    } else if (S_ISREG(st.st_mode)) {
        type = FileType::REG;
    } else if (S_ISCHR(st.st_mode)) {
        type = FileType::CHR;
    } else {
        type = FileType::UNKNOWN;
    }
    return true;
}

std::string filename_to_str(const filename_t& name) { return name; }

bool read_once(const filename_t& path) {
    struct stat st {};
    return path == STANDARD_INPUT ||
           (stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)));
}

input_list list_input(filename_t path, bool with_errno) {
    input_list input;
    if (read_once(path)) {
        input.once = true;
        input.files.push_back(std::move(path));
        return input;
    }
    if (!path_exists(path, input.type)) {
        const std::string message = "Cannot find file " + filename_to_str(path);
        if (with_errno) {
            kor_throw_ex(message, errno);
        }
        kor_throw_ex(message);
    }
    switch (input.type) {
        case FileType::DIR:
            input.files = decode_filename(path);
            if (input.files.empty()) {
                kor_throw_ex("No files in dir " + filename_to_str(path));
            }
            break;
        case FileType::REG:
            input.single_file = path;
            input.files.push_back(std::move(path));
            break;
        default:
            kor_throw_ex("Not support file type.");
    }
    return input;
}

std::vector<std::string> decode_filename(dirname_t& dirname) {
    if (dirname.empty() || dirname.back() != '/') {
        dirname += '/';
    }
    dir_listing listing;
    // A directory always lists "." and "..", so no entries at all means it was not read.
    if (!listing.scan(dirname) || listing.size() == 0) {
        kor_throw_ex("Dir " + filename_to_str(dirname) + " no files");
    }
    std::vector<std::string> files;
    for (int i = 0; i < listing.size(); ++i) {
        // Hidden files (editor swap files, .DS_Store, a tool's partial download) are no input.
        if (listing.name(i)[0] == '.') {
            continue;
        }
        std::string path = dirname + listing.name(i);
        // Subdirectories, devices, pipes, dangling links and entries gone meanwhile drop out.
        FileType type = FileType::UNKNOWN;
        if (path_exists(path, type) && type == FileType::REG) {
            files.push_back(std::move(path));
        }
    }
    return files;
}

file_helper::~file_helper() { close(); }

void file_helper::open(const filename_t& name, std::ios_base::openmode mode) {
    close();
    filename_ = name;
    std::string last_error;
    // Input only: the modes say so, nothing is ever written.
    static_cast<void>(mode);
    for (int32_t attempt = 0; attempt < open_tries_; ++attempt) {
        try {
            // The size first: a file that shrinks afterwards ends before it.
            struct stat st {};
            const bool regular = name != "-" && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            stream_ = name == "-" ? open_input_stream(STDIN_FILENO, fd_ownership::borrowed, stop_)
                                  : open_input_stream(name, stop_);
            size_at_open_ = regular && stream_->format() == compression::none
                                ? static_cast<uint64_t>(st.st_size)
                                : 0;
            return;
        } catch (const kor_ex& e) {
            last_error = e.what();
        }
        pause_ms(open_interval_);
    }
    kor_throw_ex(last_error);
}

void file_helper::close() {
    stream_.reset();
    end_of_file_ = false;
    size_at_open_ = 0;
    read_bytes_ = 0;
    damage_.clear();
}

bool file_helper::read(char* buffer, size_t& length, size_t chunk) {
    length = 0;
    if (!stream_ || end_of_file_) {
        end_of_file_ = true;
        return false;
    }
    length = stream_->read(buffer, chunk);
    read_bytes_ += length;
    if (length < chunk) {
        end_of_file_ = true;
        // A read error, damaged compressed data, or a file that shrank: the stream says.
        damage_ = stream_->damage();
    }
    return length > 0;
}

}  // namespace details
}  // namespace kor

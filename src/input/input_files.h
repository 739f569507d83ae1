// Input paths: what a path names, the regular files of a directory in version order, and the
// chunked reader of one plain data file. Used from the replay's thread only; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include "base/stop_token.h"
#include "base/types.h"
#include "input/byte_stream.h"

namespace kor {
namespace details {

// The kind of a path; the values are the file-type bits of the stat mode word. Scoped,
// because the capture reader's DataType has an UNKNOWN of its own in this namespace.
enum class FileType : uint32_t {
    REG = 0x8000,      // regular file
    DIR = 0x4000,      // directory
    CHR = 0x2000,      // character device
    UNKNOWN = 0x2001,  // anything else: block device, pipe, socket
};

// Follows symbolic links. False when the status cannot be read; `type` is then unchanged.
bool path_exists(const filename_t& path, FileType& type);

// The name as it is printed in messages.
std::string filename_to_str(const filename_t& name);

// The full paths of the regular files in `dirname` whose names do not begin with ".", in
// version order (file2 before file10).
// Appends "/" to the caller's string when it does not end in one. An empty result is no
// error; throws kor_ex "Dir <dirname/> no files" when the directory cannot be listed.
std::vector<std::string> decode_filename(dirname_t& dirname);

// The path that stands for standard input.
inline constexpr char STANDARD_INPUT[] = "-";

// Whether `path` is read as a stream that can be read only once: standard input ("-"), a
// named pipe, a character device.
bool read_once(const filename_t& path);

// What a replay's input path names: one regular file, the regular files of a directory, or
// one stream (standard input, a named pipe, a character device).
struct input_list {
    FileType type = FileType::UNKNOWN;
    filename_t single_file;          // the path when it names a regular file; else empty
    std::vector<std::string> files;  // replay order; never empty
    bool once = false;               // a stream: it can be read only once
};

// Classifies `path` and lists the files to replay. Throws kor_ex "Cannot find file <path>"
// (with ". errno: N" when `with_errno`) for a path that cannot be examined, "No files in dir
// <path/>" for a directory without regular files, and "Not support file type." for a socket
// or a block device.
input_list list_input(filename_t path, bool with_errno);

// The chunk a read takes unless told otherwise: one message buffer.
inline constexpr size_t READ_CHUNK = 10240;

// Reads one plain data file at a time in chunks of up to READ_CHUNK bytes, telling the
// end of the file from a read error and from a file that shrank while it was read. The file
// may be compressed (gzip, zstd, xz, lz4, told by its first bytes), a pipe, a character
// device, or "-" for standard input: what is read is the data, decompressed.
class file_helper {
public:
    explicit file_helper() = default;
    ~file_helper();
    file_helper(const file_helper&) = delete;
    file_helper& operator=(const file_helper&) = delete;

    // Closes whatever was open and opens `name` (`mode` must ask for input), trying
    // open_tries_ times open_interval_ ms apart. Throws kor_ex "Failed opening file <name>
    // for reading. errno: N" when all fail.
    void open(const filename_t& name, std::ios_base::openmode mode);
    // A read that waits for a pipe or a device ends once `stop` is requested (null: never).
    // It must outlive the reader.
    void set_stop(const stop_token* stop) { stop_ = stop; }
    // Closing a reader that is not open is harmless. Clears the end-of-file mark.
    void close();
    // Reads up to `chunk` bytes into `buffer`, which holds at least that many, and
    // sets `length` to the count delivered. A short read (the end of the file, a read error)
    // sets the end-of-file mark. Returns true when any byte was delivered.
    bool read(char* buffer, size_t& length, size_t chunk = READ_CHUNK);
    bool file_end() const { return end_of_file_; }
    // Empty unless the reading ended early: "cannot read at byte N: <reason>", for a read
    // error or a file that ends before the size it had when it was opened.
    const std::string& damage() const { return damage_; }
    const filename_t& filename() const { return filename_; }
    // The file's size when it was opened; 0 for one whose size is unknown (not regular).
    uint64_t size_at_open() const { return size_at_open_; }
    // The bytes of the file itself consumed so far: for a compressed file the compressed
    // ones, of which its size is made; 0 when none is open.
    uint64_t source_position() const { return stream_ ? stream_->source_position() : 0; }
    // The format the file is kept in; compression::none for plain bytes.
    compression format() const { return stream_ ? stream_->format() : compression::none; }

private:
    const int32_t open_tries_ = 5;
    const uint32_t open_interval_ = 10;  // milliseconds
    std::unique_ptr<byte_stream> stream_;
    const stop_token* stop_ = nullptr;
    filename_t filename_;
    bool end_of_file_ = false;
    uint64_t size_at_open_ = 0;
    uint64_t read_bytes_ = 0;
    std::string damage_;
};

}  // namespace details
}  // namespace kor

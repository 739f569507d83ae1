#include "input/input_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "queue/data_buffer.h"
#include "support/temp_dir.h"
#include "support/thrown_text.h"

namespace {

using kor::details::decode_filename;
using kor::details::file_helper;
using kor::details::FileType;
using kor::details::kor_ex;
using kor::details::path_exists;

// The ASSERT needs a function returning void, and when it fails it leaves only this helper: the
// calling test is marked failed but runs on. Binary mode writes the bytes unchanged.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

using kor::test::thrown_text;

// The symlink must come out as REG because the target's status counts, not the link's. A FIFO
// exists, so the call returns true, but the type it gets is UNKNOWN.
TEST(PathExists, ClassifiesByFollowedStatus) {
    kor::test::temp_dir dir;
    write_file(dir.file("regular"), "x");
    std::filesystem::create_symlink(dir.file("regular"), dir.file("link"));
    std::filesystem::create_directory(dir.file("sub"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);

    const struct {
        std::string path;
        FileType expected;
    } cases[] = {
        {dir.file("regular"), FileType::REG},  {dir.file("link"), FileType::REG},
        {dir.file("sub"), FileType::DIR},      {"/dev/null", FileType::CHR},
        {dir.file("fifo"), FileType::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Starts from a type other than the expected one, so a call that returns true without
        // setting the type is caught: REG cases start as DIR, the others as REG.
        FileType type = FileType::REG == c.expected ? FileType::DIR : FileType::REG;
        EXPECT_TRUE(path_exists(c.path, type));
        EXPECT_EQ(type, c.expected);
    }
}

TEST(PathExists, MissingPathLeavesTypeAlone) {
    kor::test::temp_dir dir;
    // The link itself exists but its target does not. As links are followed, this counts as a
    // missing path.
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    for (const std::string& path : {dir.file("missing"), dir.file("dangling")}) {
        SCOPED_TRACE(path);
        // A failed lookup must not touch the output, so the value set here has to come back
        // unchanged.
        FileType type = FileType::CHR;
        EXPECT_FALSE(path_exists(path, type));
        EXPECT_EQ(type, FileType::CHR);
    }
}

TEST(PathExists, FileTypeValuesAreModeBits) {
    EXPECT_EQ(static_cast<uint32_t>(FileType::REG), static_cast<uint32_t>(S_IFREG));
    EXPECT_EQ(static_cast<uint32_t>(FileType::DIR), static_cast<uint32_t>(S_IFDIR));
    EXPECT_EQ(static_cast<uint32_t>(FileType::CHR), static_cast<uint32_t>(S_IFCHR));
    // UNKNOWN can never match a real file type: its lowest bit lies outside the type bits of
    // st_mode (S_IFMT).
    EXPECT_EQ(static_cast<uint32_t>(FileType::UNKNOWN), 0x2001u);
}

TEST(DecodeFilename, TrailingSlashMakesNoDifference) {
    kor::test::temp_dir dir;
    // Created in reverse, so the expected order a, b has to come from sorting and not from the
    // order of creation.
    write_file(dir.file("b"), "2");
    write_file(dir.file("a"), "1");

    std::string without = dir.path();
    std::string with = dir.path() + "/";
    const std::vector<std::string> expected = {dir.path() + "/a", dir.path() + "/b"};
    EXPECT_EQ(decode_filename(without), expected);
    EXPECT_EQ(decode_filename(with), expected);
    // The argument is changed in place: a missing slash is appended, and one already there is not
    // doubled.
    EXPECT_EQ(without, dir.path() + "/");
    EXPECT_EQ(with, dir.path() + "/");
}

TEST(DecodeFilename, VersionOrder) {
    kor::test::temp_dir dir;
    // Runs of digits compare as numbers. Plain byte order would put a10 before a9 and file10
    // before file2.
    for (const char* name : {"a10", "a9", "a1", "file10", "file2"}) {
        write_file(dir.file(name), name);
    }
    std::string name = dir.path();
    const std::vector<std::string> expected = {name + "/a1", name + "/a9", name + "/a10",
                                               name + "/file2", name + "/file10"};
    EXPECT_EQ(decode_filename(name), expected);
}

TEST(DecodeFilename, KeepsOnlyRegularFilesThatAreNotHidden) {
    kor::test::temp_dir dir;
    write_file(dir.file("data"), "d");
    write_file(dir.file(".hidden"), "h");
    std::filesystem::create_directory(dir.file("sub"));
    // If the listing went into subdirectories, this regular file would show up in the result.
    write_file(dir.file("sub/inner"), "not descended into");
    std::filesystem::create_symlink(dir.file("data"), dir.file("link"));
    // Sorts after the regular files, so a dropped entry must not end the listing early.
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("zz_dangling"));
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);

    std::string name = dir.path();
    // A hidden file is an editor's or a tool's, never input.
    const std::vector<std::string> expected = {name + "/data", name + "/link"};
    EXPECT_EQ(decode_filename(name), expected);
}

TEST(DecodeFilename, OnlySubdirectoriesGiveEmptyList) {
    kor::test::temp_dir dir;
    std::filesystem::create_directory(dir.file("one"));
    std::filesystem::create_directory(dir.file("two"));
    std::string name = dir.path();
    // A directory that can be listed but holds no input gives an empty list, not an exception.
    EXPECT_TRUE(decode_filename(name).empty());
}

// Permission bits do not stop root from listing, so the listing is made to fail by naming
// something that is no directory (ENOTDIR) or nothing at all (ENOENT).
TEST(DecodeFilename, UnlistableDirectoryThrows) {
    kor::test::temp_dir dir;
    write_file(dir.file("plain"), "x");
    for (const std::string& path : {dir.file("plain"), dir.file("missing")}) {
        SCOPED_TRACE(path);
        // The call needs a modifiable string. The slash is added before the listing fails, so it
        // shows both in the message and in the caller's string.
        std::string name = path;
        EXPECT_EQ(thrown_text([&] { decode_filename(name); }), "Dir " + path + "/ no files");
        EXPECT_EQ(name, path + "/");
    }
}

class FileHelper : public ::testing::Test {
protected:
    // Every chunk the reader delivers, in order, until it reports the end (bounded).
    std::vector<std::string> read_chunks(const std::string& path) {
        std::vector<std::string> chunks;
        reader_.open(path, std::ios::in | std::ios::binary);
        kor::data_t buffer = kor::make_buffer();
        // The flag is tested before the first read, so a reader still marked as ended would yield
        // no chunks at all. An empty file yields one empty chunk.
        for (int i = 0; i < 100 && !reader_.file_end(); ++i) {
            // A junk value, so that a read which fails to set the length gives a wrong chunk size.
            size_t length = 12345;
            reader_.read(buffer->buf, length);
            chunks.emplace_back(buffer->buf, length);
        }
        return chunks;
    }

    // Declared before the reader and therefore destroyed after it.
    kor::test::temp_dir dir_;
    file_helper reader_;
};

TEST_F(FileHelper, ChunksOfBufferSize) {
    // A full read does not reveal the end, so an exact multiple of the buffer size costs one more
    // read of 0 bytes. With 100 bytes extra, the third read is short and ends the file by itself.
    const struct {
        size_t size;
        std::vector<size_t> reads;
    } cases[] = {
        {0, {0}},
        {100, {100}},
        {kor::MAX_BUFFER_SIZE, {kor::MAX_BUFFER_SIZE, 0}},
        {2 * kor::MAX_BUFFER_SIZE, {kor::MAX_BUFFER_SIZE, kor::MAX_BUFFER_SIZE, 0}},
        {2 * kor::MAX_BUFFER_SIZE + 100, {kor::MAX_BUFFER_SIZE, kor::MAX_BUFFER_SIZE, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string content(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) {
            // The pattern repeats every 251 bytes, so unless the buffer size is a multiple of 251,
            // swapped or repeated chunks change the joined text.
            content[i] = static_cast<char>(i % 251);
        }
        const std::string path = dir_.file("f" + std::to_string(c.size));
        write_file(path, content);

        const std::vector<std::string> chunks = read_chunks(path);
        std::vector<size_t> sizes;
        std::string joined;
        for (const std::string& chunk : chunks) {
            sizes.push_back(chunk.size());
            joined += chunk;
        }
        EXPECT_EQ(sizes, c.reads);
        EXPECT_EQ(joined, content);
        EXPECT_TRUE(reader_.file_end());
        // All cases share one reader, and close resets the end flag that read_chunks looks at
        // first.
        reader_.close();
    }
}

TEST_F(FileHelper, EndIsSetOnlyByTheShortRead) {
    const std::string path = dir_.file("two");
    // Exactly two buffers: the second read takes the last byte and still must not report the end.
    write_file(path, std::string(2 * kor::MAX_BUFFER_SIZE, 'x'));
    reader_.open(path, std::ios::in | std::ios::binary);
    std::vector<char> buffer(kor::MAX_BUFFER_SIZE);
    size_t length = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(reader_.read(buffer.data(), length));
        EXPECT_EQ(length, kor::MAX_BUFFER_SIZE);
        EXPECT_FALSE(reader_.file_end());
    }
    reader_.read(buffer.data(), length);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(reader_.file_end());
}

TEST_F(FileHelper, MissingFileThrowsAfterFiveTries) {
    const std::string path = dir_.file("missing");
    // A steady clock cannot be set back, so a time adjustment during the test cannot falsify the
    // measured wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown_text([&] { reader_.open(path, std::ios::in | std::ios::binary); }),
              "Failed opening file " + path + " for reading. errno: 2");
    // Five pauses of 10 ms each, the last one included; no upper bound on a loaded machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // The name is kept even though the open failed.
    EXPECT_EQ(reader_.filename(), path);
}

TEST_F(FileHelper, CloseClearsEndSoTheFileCanBeReadAgain) {
    const std::string path = dir_.file("small");
    write_file(path, "abc");
    EXPECT_EQ(read_chunks(path), std::vector<std::string>{"abc"});
    reader_.close();
    EXPECT_FALSE(reader_.file_end());
    EXPECT_EQ(read_chunks(path), std::vector<std::string>{"abc"});
    EXPECT_EQ(reader_.filename(), path);
}

TEST_F(FileHelper, OpenOnAnOpenReaderSwitchesFiles) {
    write_file(dir_.file("one"), "first");
    write_file(dir_.file("two"), "second");
    // Left open and unread, so leftovers of the first file would show up in the chunks of the
    // second.
    reader_.open(dir_.file("one"), std::ios::in | std::ios::binary);
    EXPECT_EQ(read_chunks(dir_.file("two")), std::vector<std::string>{"second"});
    // Closing twice is harmless, and the next open works.
    reader_.close();
    reader_.close();
    EXPECT_EQ(read_chunks(dir_.file("one")), std::vector<std::string>{"first"});
}

}  // namespace

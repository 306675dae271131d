/*
 * Creates real files, links, a fifo and a folder in a temporary folder and checks what the bounded
 * reader answers for them. The first test goes through `read_checked_file`, which takes a path and
 * gives the bytes or an error code in one call. The second opens a `CheckedFile` and reads parts
 * of it, where sequential reads share a position and `read_at` takes its own offset.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <expected>
#include <filesystem>
#include <string>

#include "support/temp_folder.hpp"
#include "util/checked_files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(CheckedFiles, OnlyARegularFileIsReadAndOnlyWithinTheLimit) {
    tests::TempFolder folder;
    auto const plain = folder.write("plain", "bytes");
    fs::create_symlink(plain, folder.path() / "link");
    fs::create_symlink("/dev/zero", folder.path() / "zero");
    fs::create_symlink(folder.path() / "missing", folder.path() / "dangling");
    // Nothing ever opens the fifo for writing, so a reader that opened it in blocking mode would
    // hang here instead of giving an error.
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    fs::create_directories(folder.path() / "folder");

    struct Case {
        char const* name;
        FinalLink link;
        std::uint64_t limit;
        std::expected<std::string, std::error_code> answer;
    };
    auto const refused = [](auto error) { return std::unexpected(std::error_code(make_error_code(error))); };
    // The limit is inclusive: "bytes" has 5 bytes, so 5 lets it through and 4 gives TooLarge. A
    // link is judged by its target when followed, hence the device behind "zero" is refused and
    // "dangling" reports the missing target.
    Case const cases[] = {
        {"plain", FinalLink::Follow, 5, "bytes"},
        {"plain", FinalLink::Refuse, 5, "bytes"},
        {"plain", FinalLink::Follow, 4, refused(FileReadError::TooLarge)},
        {"link", FinalLink::Follow, 5, "bytes"},
        {"link", FinalLink::Refuse, 5, refused(FileReadError::NotARegularFile)},
        {"zero", FinalLink::Follow, 5, refused(FileReadError::NotARegularFile)},
        {"fifo", FinalLink::Follow, 5, refused(FileReadError::NotARegularFile)},
        {"folder", FinalLink::Follow, 5, refused(FileReadError::NotARegularFile)},
        {"missing", FinalLink::Follow, 5, std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory))},
        {"dangling", FinalLink::Follow, 5, std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.link == FinalLink::Refuse ? ", links refused" : ""));
        EXPECT_EQ(read_checked_file(folder.path() / c.name, c.limit, c.link), c.answer);
    }
    EXPECT_EQ(make_error_code(FileReadError::NotARegularFile).message(), "it is not a regular file");
}

TEST(CheckedFiles, AFileOverTheLimitIsRefusedUnreadAndPartsAreReadWithinTheFile) {
    tests::TempFolder folder;
    // Sparse: a terabyte that takes no disk, refused before a byte of it is read.
    auto const large = folder.path() / "large";
    {
        int const fd = ::open(large.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
        ::close(fd);
    }
    EXPECT_EQ(read_checked_file(large, 1 << 20), std::unexpected(make_error_code(FileReadError::TooLarge)));
    // Opening takes no limit, so a file too large to read whole can still be opened and read in
    // parts.
    auto file = CheckedFile::open(large);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), std::uint64_t{1} << 40);
    // A part near the end, and a count past the end that costs nothing.
    EXPECT_EQ(file->read_at((std::uint64_t{1} << 40) - 3, 100), std::string(3, '\0'));
    EXPECT_EQ(file->read_at(std::uint64_t{1} << 41, std::size_t{1} << 40), "");

    auto small = CheckedFile::open(folder.write("small", "0123456789"));
    ASSERT_TRUE(small.has_value());
    std::array<char, 4> buffer{};
    // Moves the position to 4, which leaves 10 - 4 = 6 bytes, exactly the limit given to
    // `read_rest` below.
    ASSERT_EQ(small->read_some(buffer), 4u);
    // The rest from the position: within the limit though the whole file is not.
    EXPECT_EQ(small->read_rest(6), "456789");
    // The position is at the end by now, yet offset 2 still gives "234".
    EXPECT_EQ(small->read_at(2, 3), "234");
}

}  // namespace
}  // namespace corvane

// The store's file reader: what stands in the data folder is not always a file the store wrote. A
// FIFO (which blocks an ordinary open until someone writes) or a link to /dev/zero (which never
// ends) is refused at once; a link to a regular file is the person's own and is followed, except
// in the kept images. The table over every read path of the program is
// tests/shell/special_files_test.cpp.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/kept_images.hpp"
#include "store/session_store.hpp"
#include "store/side_chat_files.hpp"
#include "store/store_files.hpp"
#include "store_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFolder;

TEST(StoreSpecialFiles, OnlyARegularFileWithinTheLimitIsReadAndTheRefusalSaysWhy) {
    TempFolder data;
    auto files = posix_store_files();
    testing_support::write_file(data.path() / "plain", "bytes");
    fs::create_symlink(data.path() / "plain", data.path() / "link");
    ASSERT_EQ(::mkfifo((data.path() / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", data.path() / "zero");
    EXPECT_EQ(files->read(data.path() / "plain").value_or(""), "bytes");
    EXPECT_EQ(files->read(data.path() / "link").value_or(""), "bytes");
    EXPECT_EQ(files->read_no_link(data.path() / "plain").value_or(""), "bytes");
    auto const no_link = files->read_no_link(data.path() / "link");
    ASSERT_FALSE(no_link.has_value());
    EXPECT_EQ(no_link.error(), make_error_code(StoreReadError::NotARegularFile));
    for (char const* name : {"zero", "fifo", "."}) {
        auto const read = files->read(data.path() / name);
        ASSERT_FALSE(read.has_value()) << name;
        EXPECT_EQ(read.error(), make_error_code(StoreReadError::NotARegularFile)) << name;
        EXPECT_EQ(read.error().message(), "it is not a regular file");
    }
    EXPECT_EQ(files->read(data.path() / "missing").error(), std::errc::no_such_file_or_directory);

    // A sparse file one byte over the limit takes no disk and is refused unread.
    auto const large = data.path() / "large";
    {
        int const fd = ::open(large.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(store_file_limit + 1)), 0);
        ::close(fd);
    }
    auto const read = files->read(large);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), make_error_code(StoreReadError::TooLarge));
    EXPECT_EQ(read.error().message(), "it is larger than 1024 MiB");
}

}  // namespace
}  // namespace corvane

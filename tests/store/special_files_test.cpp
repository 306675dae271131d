// What stands in the data folder is not always a file the store wrote: a FIFO (which blocks an
// ordinary open until someone writes) or a link to /dev/zero (which never ends) must answer at
// once on every read path of the store, as a file that cannot be read.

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

enum class Special { Fifo, LinkToZero };

void make_special(fs::path const& path, Special kind) {
    fs::create_directories(path.parent_path());
    if (kind == Special::Fifo)
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    else
        fs::create_symlink("/dev/zero", path);
}

std::string const image_id(64, 'a');

TEST(StoreSpecialFiles, AFifoOrALinkToDevZeroAnswersAtOnceOnEveryReadPath) {
    struct Case {
        char const* name;
        fs::path where;  // inside the data folder
        std::function<void(SessionStore const&)> read;
    };
    std::vector<Case> const cases{
        {"index", "sessions/index.json", [](SessionStore const& s) { EXPECT_TRUE(s.read_index().empty()); }},
        {"workspaces", "sessions/workspaces.json", [](SessionStore const& s) { EXPECT_TRUE(s.read_workspaces().empty()); }},
        {"agents", "sessions/agents.json", [](SessionStore const& s) { (void)s.read_agents_record(); }},
        {"transcript", "sessions/transcripts/s1.json",
         [](SessionStore const& s) { EXPECT_TRUE(s.read_transcript("s1").empty()); }},
        {"side transcript", "sessions/transcripts/s1.side.json",
         [](SessionStore const& s) { EXPECT_TRUE(s.read_side_transcript("s1").empty()); }},
        {"commands", "sessions/transcripts/s1.commands.json",
         [](SessionStore const& s) { EXPECT_TRUE(s.read_commands("s1").empty()); }},
        {"subagents", "sessions/transcripts/s1.subagents.json",
         [](SessionStore const& s) { EXPECT_TRUE(s.read_subagents("s1").empty()); }},
        {"side chat state", "sessions/side-chat/s1/state.json",
         [](SessionStore const& s) { EXPECT_FALSE(s.read_side_chat_state("s1").has_value()); }},
        {"side chat name", "sessions/side-chat/s1/name",
         [](SessionStore const& s) {
             SideChat side;
             side.name = "n";
             s.write_side_chat_state("s1", side);
         }},
        {"kept image", "sessions/images/" + image_id + ".png",
         [](SessionStore const& s) {
             EXPECT_FALSE(read_kept_image_file(s.images_folder(), image_id, ImageType{"image/png", "png"}));
             MessageImage image;
             image.id = image_id;
             image.mime_type = "image/png";
             EXPECT_FALSE(load_message_image(s.images_folder(), image));
         }},
    };
    for (auto const& c : cases) {
        for (auto const kind : {Special::Fifo, Special::LinkToZero}) {
            SCOPED_TRACE(std::string(c.name) + (kind == Special::Fifo ? " as a FIFO" : " as a link to /dev/zero"));
            TempFolder data;
            make_special(data.path() / c.where, kind);
            auto const store = SessionStore::open(data.path());
            // In a child first, so that a read that hangs fails the case instead of the whole run.
            ASSERT_TRUE(testing_support::answers_in_child([&] { c.read(store); })) << "the read did not answer";
            c.read(store);
            // The store goes on writing there.
            if (c.where.filename() == "index.json") {
                EXPECT_TRUE(store.write_index({}));
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data.path() / c.where)));
            }
            if (c.where.filename() == "name") {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data.path() / c.where)));
                EXPECT_EQ(testing_support::read_file(data.path() / c.where), side_chat_name_text("n"));
            }
        }
    }
}

TEST(StoreSpecialFiles, OnlyARegularFileWithinTheLimitIsReadAndTheRefusalSaysWhy) {
    TempFolder data;
    auto files = posix_store_files();
    testing_support::write_file(data.path() / "plain", "bytes");
    fs::create_symlink(data.path() / "plain", data.path() / "link");
    ASSERT_EQ(::mkfifo((data.path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(files->read(data.path() / "plain").value_or(""), "bytes");
    for (char const* name : {"link", "fifo", "."}) {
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

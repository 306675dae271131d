/*
 * Checks how image bytes are kept as files named by the SHA-256 of their content, and how they
 * come back as base64. Keeping an image writes the file and returns a record with an id and no
 * bytes; loading takes that record and reads the file again. The later tests build on this pair:
 * they take images from named files, move inline images out of transcript entries and renumber the
 * markers that refer to images. The tests in the fixture work in a temporary folder, and where a
 * failure is reported on stderr, the call is wrapped in a capture.
 */
#include "store/kept_images.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "store_test_support.hpp"

namespace corvane {
namespace {

using namespace testing_support;
using ::testing::HasSubstr;

// SHA-256 of "abc".
constexpr std::string_view abc_id = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// GoogleTest makes a new fixture object for each test, so no test sees another's files. `images`
// is built from `data` and must be declared after it. It is only a path: the folder does not exist
// until an image is kept.
class KeptImagesTest : public ::testing::Test {
protected:
    TempFolder data;
    fs::path images = data.path() / "sessions" / "images";
};

// The id depends on the bytes alone, while the file's extension comes from the type, compared
// without regard to case. "image/png" and "IMAGE/PNG" therefore share one file, though each record
// keeps the type as it was spelled.
TEST_F(KeptImagesTest, EqualBytesAreKeptOnceWhateverTheirType) {
    auto first = keep_image_bytes(images, "abc", "image/png");
    auto second = keep_image_bytes(images, "abc", "IMAGE/PNG");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, abc_id);
    EXPECT_EQ(first->mime_type, "image/png");
    EXPECT_EQ(second->mime_type, "IMAGE/PNG");
    EXPECT_FALSE(first->data);
    EXPECT_EQ(names_in(images), std::vector<std::string>{std::string(abc_id) + ".png"});
    EXPECT_EQ(read_file(images / (std::string(abc_id) + ".png")), "abc");

    // "image/jpg" is not a known type, the known spelling being "image/jpeg", so the extension
    // falls back to .bin. The same bytes then lie in a second file with the same id.
    ASSERT_TRUE(keep_image_bytes(images, "abc", "image/jpg"));
    EXPECT_TRUE(fs::exists(images / (std::string(abc_id) + ".bin")));
}

TEST_F(KeptImagesTest, AFailedKeepSaysWhyAndLeavesNothing) {
    // A plain file stands where the folder should be, so the folder cannot be made. Afterwards it
    // must be the only entry and unchanged, which shows that no partial file was left behind.
    write_file(data.path() / "blocked", "a file where the folder should be");
    EXPECT_FALSE(keep_image_bytes(data.path() / "blocked", "abc", "image/png"));
    auto const kept = keep_message_image(data.path() / "blocked", {.id = "", .mime_type = "image/png", .data = "YWJj"});
    ASSERT_FALSE(kept);
    EXPECT_THAT(kept.error(), HasSubstr("an image could not be kept: "));
    EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"blocked"});
    EXPECT_EQ(read_file(data.path() / "blocked"), "a file where the folder should be");
}

TEST_F(KeptImagesTest, MessageImages) {
    EXPECT_EQ(keep_message_image(images, {.id = "", .mime_type = "image/png", .data = std::nullopt}).error(),
              "an image came without its bytes");
    // Decoding is strict. In turn: padding missing, one character too many, padding in the middle,
    // a line feed at the end, bits left over, and characters outside the alphabet. In "YWJ=" the J
    // is 9, binary 001001, and its last two bits belong to no byte, so they would have to be zero.
    for (std::string_view const bad : {"YWJ", "YWJj=", "YW=j", "YWJk\n", "YWJ=", "!!!!"}) {
        auto const kept = keep_message_image(images, {.id = "", .mime_type = "image/png", .data = std::string(bad)});
        ASSERT_FALSE(kept) << bad;
        EXPECT_THAT(kept.error(), HasSubstr("an image's bytes are not base64: ")) << bad;
    }
    // The folder is still absent after all these refusals: the data is checked before anything is
    // created on disk.
    EXPECT_FALSE(fs::exists(images));
    auto kept = keep_message_image(images, {.id = "", .mime_type = "image/gif", .data = "YWJj"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, abc_id);
    EXPECT_EQ(load_message_image(images, *kept), "YWJj");
}

TEST_F(KeptImagesTest, LoadingBack) {
    // An image that carries its data is answered from it; no file is needed, and none exists here.
    EXPECT_EQ(load_message_image(images, {.id = "", .mime_type = "image/png", .data = "AAEC"}), "AAEC");
    ::testing::internal::CaptureStderr();
    // Ids are lower-case hex. The upper-case form is refused as an id, while the proper form gets
    // as far as the file system and reports its error, so the two messages differ.
    std::string upper(abc_id);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_FALSE(load_message_image(images, {.id = upper, .mime_type = "image/png", .data = std::nullopt}));
    EXPECT_FALSE(load_message_image(images, {.id = std::string(abc_id), .mime_type = "image/png", .data = std::nullopt}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("corvane sessions: image \"{}\" could not be read: not an image id\n"
                          "corvane sessions: image \"{}\" could not be read: No such file or directory\n",
                          upper, abc_id));
}

TEST_F(KeptImagesTest, NamedFiles) {
    // The JPEG signature filled up to exactly the largest size allowed. The file is accepted, and
    // its type comes from its bytes: although it is named shot.png, it is kept as image/jpeg with
    // the extension .jpg.
    std::string jpeg = "\xff\xd8\xff";
    jpeg.resize(max_named_image_bytes, 'x');
    write_file(data.path() / "shot.png", jpeg);
    auto kept = keep_named_image(images, (data.path() / "shot.png").string());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->mime_type, "image/jpeg");
    EXPECT_TRUE(fs::exists(image_file_path(images, kept->id, "image/jpeg")));
    EXPECT_EQ(image_file_path(images, kept->id, "image/jpeg").extension(), ".jpg");

    // One byte over the limit is enough for a refusal.
    jpeg += 'x';
    write_file(data.path() / "big.jpg", jpeg);
    EXPECT_FALSE(keep_named_image(images, (data.path() / "big.jpg").string()));

    write_file(data.path() / "anim.PNG", "GIF89a....");
    auto gif = keep_named_image(images, (data.path() / "anim.PNG").string());
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->mime_type, "image/gif");

    // An image's name is not enough: the content must be an image and the path must lead to a
    // regular file. Relative paths are refused with either separator.
    write_file(data.path() / "text.png", "not an image");
    fs::create_directories(data.path() / "folder.png");
    for (std::string const& refused :
         {(data.path() / "text.png").string(), (data.path() / "folder.png").string(), std::string("notes/picture.png"),
          std::string("notes\\picture.png"), (data.path() / "missing.png").string(), std::string("C:/tmp/a.png"),
          (data.path() / "shot.svg").string()})
        EXPECT_FALSE(keep_named_image(images, refused)) << refused;
}

// A signature counts only when it is complete: 8 bytes for PNG, and 12 for WebP, whose "WEBP"
// follows "RIFF" and four bytes that may hold anything.
TEST_F(KeptImagesTest, TypeOfBytes) {
    EXPECT_EQ(image_type_of_bytes(std::string_view("\x89PNG\r\n\x1a\n", 8)), "image/png");
    EXPECT_EQ(image_type_of_bytes(std::string_view("\x89PNG\r\n\x1a", 7)), std::nullopt);
    EXPECT_EQ(image_type_of_bytes("GIF87a"), "image/gif");
    EXPECT_EQ(image_type_of_bytes("RIFF0000WEBP"), "image/webp");
    EXPECT_EQ(image_type_of_bytes("RIFF0000WEB"), std::nullopt);
    EXPECT_EQ(image_type_of_bytes(""), std::nullopt);
}

// Of the three images, the first moves to a file, the second cannot be decoded and keeps its data
// so that nothing is lost, and the third is already kept. The result is true when an entry was
// changed, so a list without images gives false.
TEST_F(KeptImagesTest, InlineImagesMoveOut) {
    auto message = make_message("m-1", Role::Person, "see");
    std::get<TranscriptEntry::Message>(message).images = {
        {.id = "", .mime_type = "image/png", .data = "YWJj"},
        {.id = "", .mime_type = "image/png", .data = "%%%%"},
        {.id = std::string(abc_id), .mime_type = "image/png", .data = std::nullopt},
    };
    std::vector<TranscriptEntry> entries{message, make_message("m-2", Role::Claude, "ok")};
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(keep_inline_images(images, entries));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::StartsWith("corvane sessions: an image's bytes are not base64: "));
    auto const& moved = std::get<TranscriptEntry::Message>(entries[0]).images;
    EXPECT_EQ(moved[0], (MessageImage{.id = std::string(abc_id), .mime_type = "image/png", .data = std::nullopt}));
    EXPECT_EQ(moved[1].data, "%%%%");
    EXPECT_FALSE(keep_inline_images(images, entries = {make_message("m-2", Role::Claude, "ok")}));
}

// Markers count from 1. Image 1 cannot be read, so its marker goes, leaving two spaces, and image
// 2 becomes 1. Numbers 0 and 3 match no image and stay, as does a marker without its closing
// bracket; "#02" is read as 2.
TEST_F(KeptImagesTest, RenumberingMarkers) {
    MessageImage const unreadable{.id = std::string(64, 'f'), .mime_type = "image/png", .data = std::nullopt};
    MessageImage const readable{.id = "", .mime_type = "image/png", .data = "YWJj"};
    ::testing::internal::CaptureStderr();
    auto const out = renumber_image_markers(
        images, "see [Image #1] and [Image #2]; [Image #0] [Image #3] [Image #x] [Image #2 and [Image #02]",
        {unreadable, readable});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.text, "see  and [Image #1]; [Image #0] [Image #3] [Image #x] [Image #2 and [Image #1]");
    EXPECT_EQ(out.images, std::vector<MessageImage>{readable});
    // Twenty nines do not fit in 64 bits; such a number must leave the marker as it is, not wrap
    // round to a valid one.
    EXPECT_EQ(renumber_image_markers(images, "[Image #99999999999999999999] [Image #", {readable}).text,
              "[Image #99999999999999999999] [Image #");
}

TEST_F(KeptImagesTest, ReadingAKeptFileForTheImageScheme) {
    ASSERT_TRUE(keep_image_bytes(images, "abc", "image/webp"));
    // Relies on entry 3 of image_types being WebP. The type is part of the lookup: the same id
    // asked for with entry 0 finds nothing, and an id with path parts is refused.
    auto const found = read_kept_image_file(images, abc_id, image_types[3]);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, "abc");
    EXPECT_EQ(found->second, "image/webp");
    EXPECT_FALSE(read_kept_image_file(images, abc_id, image_types[0]));
    EXPECT_FALSE(read_kept_image_file(images, "../../x", image_types[3]));
}

TEST(Hex, AppendsLowerCaseDigits) {
    std::string out = "x";
    unsigned char const bytes[] = {0x00, 0xab, 0x0f};
    append_hex(out, bytes);
    EXPECT_EQ(out, "x00ab0f");
    // The length is given because the first byte is zero; a view made from the bare literal would
    // end there and be empty.
    EXPECT_EQ(base64_encode(std::string_view("\0\x01\x02", 3)), "AAEC");
    EXPECT_EQ(base64_decode("AAEC"), std::string("\0\x01\x02", 3));
}

}  // namespace
}  // namespace corvane

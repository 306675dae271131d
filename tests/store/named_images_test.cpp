/*
 * Checks which image paths are picked out of an agent's text, both when the text is read whole and
 * when it arrives in pieces. Paths are collected in NamedImages, once for each entry and path, and
 * NamedImagesProgress lets a later call go on where the last one stopped. The whole reading serves
 * as the measure: a resumed reading must note the same paths in the same order after each chunk.
 */
#include "store/named_images.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace corvane {
namespace {

// Reads one text into a fresh collection, so paths noted for other texts cannot suppress any here.
// The default state is Final, which lets a path at the very end of the text count.
std::vector<std::string> noted(std::string_view text, TextState state = TextState::Final) {
    NamedImages images;
    note_named_images(images, "m-1", text, state);
    std::vector<std::string> paths;
    for (auto const& ref : images.to_keep) paths.push_back(ref.path);
    return paths;
}

using Paths = std::vector<std::string>;

TEST(NamedImages, PathsFoundInText) {
    struct Case {
        std::string text;
        Paths paths;
    };
    // A path must be absolute, start at a boundary, have a name before its extension and contain
    // no space: "/tmp/my shot.png" breaks into two parts that both fail. Paths in fenced code are
    // skipped. A fence closes only on the same mark, at least as long as the one that opened it,
    // so neither ``` nor ~~~ ends a block begun with ````. Backticks followed by text with a
    // further backtick open no fence.
    std::vector<Case> const cases{
        {"> - see /tmp/a.png", {"/tmp/a.png"}},
        {"inline `/tmp/b.png` and (/tmp/c.jpg), /tmp/d.gif. /tmp/e.webp, end", {"/tmp/b.png", "/tmp/c.jpg", "/tmp/d.gif", "/tmp/e.webp"}},
        {"file:///tmp/a.png", {}},
        {"\\\\server\\share\\a.png \\tmp\\a.png", {}},
        {"C:\\tmp\\a.png and C:/tmp/b.png and C:\\\\x\\a.png", {"C:\\tmp\\a.png", "C:/tmp/b.png"}},
        {"/tmp/a.PNG /tmp/.png /tmp/a.svg", {"/tmp/a.PNG"}},
        {"/tmp/my shot.png", {}},
        {"/tmp/dir/my shot.png and /tmp/x/y.jpeg!", {"/tmp/x/y.jpeg"}},
        {"same /tmp/a.png twice /tmp/a.png", {"/tmp/a.png"}},
        {"key=/tmp/a.png word/tmp/b.png", {"/tmp/a.png"}},
        {"1. /tmp/one.png\n2) ```\n/tmp/in.png\n```\n/tmp/after.png\n", {"/tmp/one.png", "/tmp/after.png"}},
        {"````\n/tmp/a.png\n```\n~~~\n/tmp/b.png\n````\n/tmp/c.png", {"/tmp/c.png"}},
        {"```js is `inline` code\n/tmp/a.png", {"/tmp/a.png"}},
        {"~~~\n/tmp/a.png\n```\n~~~~\n/tmp/b.png", {"/tmp/b.png"}},
        {"/tmp/a.png\r\n", {"/tmp/a.png"}},
    };
    for (auto const& c : cases) EXPECT_EQ(noted(c.text), c.paths) << c.text;
}

// The text so far may stop in the middle of a path, so one that touches the end is held back until
// the state is Final. Reading the final text again adds nothing.
TEST(NamedImages, WhileStreamingAPathAtTheEndMayStillGrow) {
    NamedImages images;
    note_named_images(images, "m-1", "see /tmp/a.pn", TextState::Streaming);
    note_named_images(images, "m-1", "see /tmp/a.png", TextState::Streaming);
    EXPECT_TRUE(images.to_keep.empty());
    note_named_images(images, "m-1", "see /tmp/a.png", TextState::Final);
    note_named_images(images, "m-1", "see /tmp/a.png", TextState::Final);
    ASSERT_EQ(images.to_keep.size(), 1u);
    // The line feed ends the path, so it is noted while the text is still streaming. It is noted
    // again although the path is known, because the entry is another one.
    note_named_images(images, "m-2", "again /tmp/a.png\n", TextState::Streaming);
    ASSERT_EQ(images.to_keep.size(), 2u);
    EXPECT_EQ(images.to_keep[1], (NamedImageRef{"m-2", "/tmp/a.png"}));
    EXPECT_EQ(images.noted.size(), 2u);
}

// Every case of the whole-text table, fed byte by byte and resumed each time, finds the same paths.
TEST(NamedImages, ResumedReadingMatchesTheWholeText) {
    std::vector<std::string> const texts{
        "1. /tmp/one.png\n2) ```\n/tmp/in.png\n```\n/tmp/after.png\n",
        "````\n/tmp/a.png\n```\n~~~\n/tmp/b.png\n````\n/tmp/c.png",
        "```js is `inline` code\n/tmp/a.png",
        "~~~\n/tmp/a.png\n```\n~~~~\n/tmp/b.png",
        "see /tmp/a.png and\n/tmp/b.jpg twice /tmp/a.png\r\nend /tmp/c.gif",
    };
    for (auto const& text : texts) {
        NamedImages images;
        NamedImagesProgress progress;
        // Each call gets the whole text so far, not just the new byte; the progress object
        // remembers how far the reading came. Stopping at every byte puts a break inside each
        // fence, list number and path.
        for (std::size_t n = 1; n <= text.size(); ++n)
            note_named_images(images, progress, "m-1", std::string_view(text).substr(0, n), TextState::Streaming);
        note_named_images(images, progress, "m-1", text, TextState::Final);
        Paths paths;
        for (auto const& ref : images.to_keep) paths.push_back(ref.path);
        EXPECT_EQ(paths, noted(text)) << text;
    }
    // Another entry starts again from the beginning.
    NamedImages images;
    // The second text is shorter than the first, 11 bytes against 13, so a position carried over
    // from m-1 would lie beyond its end and the path would be missed.
    NamedImagesProgress progress;
    note_named_images(images, progress, "m-1", "x\n/tmp/a.png\n", TextState::Streaming);
    note_named_images(images, progress, "m-2", "/tmp/b.png\n", TextState::Streaming);
    ASSERT_EQ(images.to_keep.size(), 2u);
    EXPECT_EQ(images.to_keep[1], (NamedImageRef{"m-2", "/tmp/b.png"}));
}

// Texts made of the pieces that move the reading: fences of both marks (with and without a later
// backtick), quotation marks, bullets and numbers before them, paths with and without a drive,
// doubled separators, boundaries and the characters that end a path, white space beyond ASCII and
// line feeds. Each is streamed in chunks of random sizes; after every chunk the paths noted so far
// must be those a reading of the whole text so far notes.
TEST(NamedImages, ResumedReadingNotesWhatAWholeReadingNotes) {
    static constexpr std::string_view pieces[] = {
        "```", "~~~", "``", "`", "```sh ", "> ", "- ", "* ", "12. ", "3) ", "1", ".", " ", "  ", "\u3000", "\n", "\n\n",
        "/tmp/a.png", "/tmp/b.jpg", "C:\\x\\c.gif", "c:/d.webp", "//e.png", "C:", "/", "/f", ".png", "(", ")", "\"",
        "'", ":", "=", "[", "]", "<", ">", "|", "*", ",", "!", "?", "word", "é", "\xF0\x9F\x98\x80", "/g h.png",
    };
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // round comes up again on the next run. The remainders are taken directly because the results
    // of the library's distributions may differ between implementations.
    std::mt19937 random(35);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        std::size_t const count = 3 + random() % 40;
        for (std::size_t i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        NamedImages resumed;
        NamedImagesProgress progress;
        // Goes through the same prefixes as `resumed` but without a progress object, so each call
        // reads from the start.
        NamedImages whole;
        auto const paths = [](NamedImages const& images) {
            std::vector<NamedImageRef> refs(images.to_keep.begin(), images.to_keep.end());
            return refs;
        };
        for (std::size_t end = 0; end < text.size();) {
            // Adds 1 to 12 bytes, so the loop always moves on, and stops at the end of the text.
            // If the cut falls inside a character, the next loop moves it past the continuation
            // bytes: between the two bytes of "é" it goes one further.
            end = std::min(text.size(), end + 1 + random() % 12);
            // Chunks are whole characters, as the agent's text is.
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            std::string_view const so_far = std::string_view(text).substr(0, end);
            note_named_images(resumed, progress, "m-1", so_far, TextState::Streaming);
            note_named_images(whole, "m-1", so_far, TextState::Streaming);
            ASSERT_EQ(paths(resumed), paths(whole)) << text << "\nafter " << end << " bytes";
        }
        // The last chunk was read as streaming, so a path at the very end may still be held back;
        // the Final calls settle it in both collections.
        note_named_images(resumed, progress, "m-1", text, TextState::Final);
        note_named_images(whole, "m-1", text, TextState::Final);
        ASSERT_EQ(paths(resumed), paths(whole)) << text;
    }
}

// Judges the form of the path alone: a root, with or without a drive, a single separator after it,
// and a name with a known extension in either case. "\a.png" fails because a backslash without a
// drive is no root, and "/a.pngx" because the extension must match to its end.
TEST(NamedImages, LooksLikeAnImagePath) {
    for (std::string_view yes : {"/a.png", "/tmp/a.JPEG", "C:\\a.gif", "c:/a.webp", "/a.b.jpg"})
        EXPECT_TRUE(looks_like_image_path(yes)) << yes;
    for (std::string_view no : {"", "C:", "a.png", "//a.png", "C:\\\\a.png", "C://a.png", "/tmp/.png", "/a.svg",
                                "/a", "\\a.png", "/a.pngx"})
        EXPECT_FALSE(looks_like_image_path(no)) << no;
}

}  // namespace
}  // namespace corvane

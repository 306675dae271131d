#pragma once
// Image files that agents name by their absolute path in what they write: found line by line
// outside fenced code blocks, and queued once per (message, path) for the kept images.
//
//   note_named_images(live.named_images, entry_id, text_so_far, TextState::Streaming);
//   note_named_images(live.named_images, entry_id, text, TextState::Final);
//   while (!live.named_images.to_keep.empty()) { ...keep_named_image(...)...; pop_front(); }

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct NamedImageRef {
    std::string entry_id;
    std::string path;
    auto operator<=>(NamedImageRef const&) const = default;
};

// One session's noted pairs (each recorded once in the session's life) and the pairs not yet taken
// by the kept images.
struct NamedImages {
    std::set<NamedImageRef> noted;
    std::deque<NamedImageRef> to_keep;
};

// Whether the message is still being written: a path that ends the text may still grow then.
enum class TextState { Streaming, Final };

// Reads the whole text from its start.
void note_named_images(NamedImages& state, std::string_view entry_id, std::string_view text, TextState text_state);

// Where the reading of one growing message stopped: the start of its first line not yet read
// whole, the code fence open at that point, and how far that line was read (its fence test and its
// walk for paths). A message that only grows is then read from there on, so each chunk costs only
// its own bytes.
struct NamedImagesProgress {
    struct Fence {
        char mark = '`';
        std::size_t length = 0;
        bool operator==(Fence const&) const = default;
    };
    // The fence test of a line read so far: quotation marks, bullets and numbers first, then a run
    // of backticks or tildes, then (for backticks) the rest of the line without one.
    struct FenceTest {
        enum class Step : unsigned char { Prefix, Digits, Run, AfterRun, Done };
        Step step = Step::Prefix;
        std::size_t at = 0;          // the next byte to read
        std::size_t run_start = 0;   // where the digits or the run began
        char mark = '`';
        std::optional<Fence> fence;  // the line's fence as read so far
    };
    // The walk of a line for paths, as far as it went.
    struct PathWalk {
        std::size_t at = 0;          // the next character to look at
        bool after_boundary = true;  // the character before it lets a path start
        std::size_t token_end = 0;   // no path starts before this
        std::optional<std::size_t> open_token;  // a path that runs to the end of what was read
        std::vector<std::pair<std::size_t, std::size_t>> found;  // paths met while the line read as a fence
    };
    std::string entry_id;
    std::size_t line_start = 0;
    std::optional<Fence> open_fence;
    std::size_t read_to = 0;          // the length of the text the last call read
    std::size_t feed_search_from = 0;  // no line feed before this in the line not yet ended
    FenceTest fence_test;
    PathWalk walk;
};

// The same reading, resumed where the previous call for the same entry stopped. A call for another
// entry, or with a text shorter than what was read, starts from the beginning.
void note_named_images(NamedImages& state, NamedImagesProgress& progress, std::string_view entry_id,
                       std::string_view text, TextState text_state);

// An absolute path ("/x", "C:/x", "C:\x"; not "//x" nor "C:\\x") whose extension is png, jpg,
// jpeg, gif or webp in any case.
[[nodiscard]] bool looks_like_image_path(std::string_view text);

}  // namespace corvane

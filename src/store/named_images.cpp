#include "store/named_images.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "json/ascii.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

using json::is_ascii_digit;
using json::is_ascii_letter;

using Fence = NamedImagesProgress::Fence;

std::string_view skip_white_space(std::string_view text) { return trim_white_space_start(text); }

// The run of backticks or tildes that makes the line a fence line, after quotation marks and list
// bullets; none when the line is not one.
std::optional<Fence> fence_of(std::string_view line) {
    std::string_view rest = skip_white_space(line);
    for (;;) {
        if (rest.starts_with('>')) {
            rest = skip_white_space(rest.substr(1));
        } else if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) {
            rest = skip_white_space(rest.substr(2));
        } else {
            std::size_t digits = 0;
            while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
            if (digits == 0 || rest.size() < digits + 2 || (rest[digits] != '.' && rest[digits] != ')') ||
                rest[digits + 1] != ' ')
                break;
            rest = skip_white_space(rest.substr(digits + 2));
        }
    }
    for (char const mark : {'`', '~'}) {
        std::size_t run = 0;
        while (run < rest.size() && rest[run] == mark) ++run;
        if (run < 3) continue;
        if (mark == '`' && rest.substr(run).find('`') != std::string_view::npos) return std::nullopt;
        return Fence{mark, run};
    }
    return std::nullopt;
}

bool starts_boundary(char32_t c) {
    switch (c) {
    case '"': case '\'': case '(': case ':': case '<': case '=': case '[': case '`': return true;
    default: return is_white_space(c);
    }
}

bool ends_token(char32_t c) {
    switch (c) {
    case '"': case '\'': case '(': case ')': case '*': case '<': case '>': case '[': case ']': case '`':
    case '{': case '|': case '}': return true;
    default: return is_white_space(c);
    }
}

// Where a path that starts at `at` ends, or none when no path starts there.
std::optional<std::size_t> path_token_end(std::string_view line, std::size_t at) {
    std::size_t p = at;
    bool const drive = p + 1 < line.size() && is_ascii_letter(line[p]) && line[p + 1] == ':';
    if (drive) p += 2;
    auto const is_separator = [&](char c) { return c == '/' || (drive && c == '\\'); };
    if (p >= line.size() || !is_separator(line[p])) return std::nullopt;
    if (p + 1 < line.size() && is_separator(line[p + 1])) return std::nullopt;
    while (p < line.size()) {
        auto const c = decode_utf8(line, p);
        if (ends_token(c.code_point)) break;
        p += c.length;
    }
    return p;
}

}  // namespace

bool looks_like_image_path(std::string_view text) {
    if (text.empty()) return false;
    std::string_view rest = text;
    bool const drive = text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
    if (drive) {
        rest = text.substr(2);
        if (rest.empty()) return false;
    }
    auto const is_separator = [&](char c) { return c == '/' || (drive && c == '\\'); };
    if (!is_separator(rest[0])) return false;
    if (rest.size() > 1 && is_separator(rest[1])) return false;
    auto const dot = text.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || text[dot - 1] == '/' || text[dot - 1] == '\\') return false;
    auto const extension = text.substr(dot + 1);
    return json::equals_ignoring_ascii_case(extension, "gif") || json::equals_ignoring_ascii_case(extension, "jpg") ||
           json::equals_ignoring_ascii_case(extension, "png") || json::equals_ignoring_ascii_case(extension, "webp") ||
           json::equals_ignoring_ascii_case(extension, "jpeg");
}

// The whole text read line by line from its start.
void note_named_images(NamedImages& state, std::string_view entry_id, std::string_view text, TextState text_state) {
    std::vector<std::string_view> found;
    std::optional<Fence> open_fence;
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        auto const feed = text.find('\n', line_start);
        std::size_t const line_end = feed == std::string_view::npos ? text.size() : feed + 1;
        std::string_view const line = text.substr(line_start, line_end - line_start);
        bool const line_is_last = line_end == text.size();
        line_start = line_end;

        auto const fence = fence_of(line);
        if (open_fence) {
            if (feed == std::string_view::npos) continue;  // an unfinished line may still become the closing fence
            if (fence && fence->mark == open_fence->mark && fence->length >= open_fence->length) open_fence.reset();
            continue;
        }
        if (fence) {
            if (feed != std::string_view::npos) open_fence = fence;
            continue;
        }
        if (line == "\n" || line.empty()) continue;

        std::size_t token_end = 0;  // the end of the last path-like token
        bool after_boundary = true;
        for (std::size_t at = 0; at < line.size();) {
            auto const c = decode_utf8(line, at);
            if (at >= token_end && after_boundary) {
                if (auto const end = path_token_end(line, at)) {
                    token_end = *end;
                    bool const may_grow = text_state == TextState::Streaming && line_is_last && *end == line.size();
                    if (!may_grow) {
                        std::string_view path = line.substr(at, *end - at);
                        while (!path.empty() && std::string_view(",.!:;?").find(path.back()) != std::string_view::npos)
                            path.remove_suffix(1);
                        if (looks_like_image_path(path) && std::find(found.begin(), found.end(), path) == found.end())
                            found.push_back(path);
                    }
                }
            }
            after_boundary = starts_boundary(c.code_point);
            at += c.length;
        }
    }
    for (auto const path : found) {
        NamedImageRef ref{.entry_id = std::string(entry_id), .path = std::string(path)};
        if (state.noted.contains(ref)) continue;
        state.noted.insert(ref);
        state.to_keep.push_back(std::move(ref));
    }
}

namespace {

using FenceTest = NamedImagesProgress::FenceTest;
using PathWalk = NamedImagesProgress::PathWalk;

// The bytes of the character whose first byte is `lead`, as that byte announces them.
std::size_t announced_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    return 1;
}

// Whether the character at `at` can be read now: it is all there, or nothing more will come.
bool readable(std::string_view text, std::size_t at, bool whole) {
    return whole || at + announced_length(static_cast<unsigned char>(text[at])) <= text.size();
}

// Reads the fence test of the line on to the end of `text` (positions count from the start of the
// message; `text` ends where the line read so far ends). `whole`: nothing more comes of the line.
// Where the answer needs bytes not yet there, it stops and goes on from there next time; its
// `fence` is always the answer for the line as it stands.
void advance_fence(FenceTest& test, std::string_view text, bool whole) {
    using Step = FenceTest::Step;
    std::size_t const end = text.size();
    auto const start_run = [&](std::size_t at) {
        char const c = text[at];
        if (c != '`' && c != '~') {
            test.step = Step::Done;
            return;
        }
        test.step = Step::Run;
        test.mark = c;
        test.run_start = at;
        test.at = at;
    };
    for (;;) {
        switch (test.step) {
        case Step::Prefix: {
            while (test.at < end && readable(text, test.at, whole)) {
                auto const c = decode_utf8(text, test.at);
                if (!is_white_space(c.code_point) || !c.valid) break;
                test.at += c.length;
            }
            if (test.at >= end || !readable(text, test.at, whole)) {
                if (whole) test.step = Step::Done;
                return;
            }
            char const c = text[test.at];
            if (c == '>') {
                ++test.at;
            } else if (c == '-' || c == '*' || c == '+') {
                if (test.at + 1 >= end) {
                    if (!whole) return;
                    start_run(test.at);
                } else if (text[test.at + 1] == ' ') {
                    test.at += 2;
                } else {
                    start_run(test.at);
                }
            } else if (is_ascii_digit(c)) {
                test.step = Step::Digits;
                test.run_start = test.at;
            } else {
                start_run(test.at);
            }
            break;
        }
        case Step::Digits: {
            while (test.at < end && is_ascii_digit(text[test.at])) ++test.at;
            if (test.at + 1 >= end) {
                if (whole) test.step = Step::Done;
                return;
            }
            if ((text[test.at] == '.' || text[test.at] == ')') && text[test.at + 1] == ' ') {
                test.at += 2;
                test.step = Step::Prefix;
            } else {
                test.step = Step::Done;
            }
            break;
        }
        case Step::Run: {
            while (test.at < end && text[test.at] == test.mark) ++test.at;
            std::size_t const run = test.at - test.run_start;
            if (run >= 3) test.fence = Fence{test.mark, run};
            if (test.at >= end) {
                if (whole) test.step = Step::Done;
                return;
            }
            test.step = run >= 3 && test.mark == '`' ? Step::AfterRun : Step::Done;
            break;
        }
        case Step::AfterRun: {
            auto const tick = text.find('`', test.at);
            if (tick != std::string_view::npos) {
                test.fence.reset();
                test.step = Step::Done;
                break;
            }
            test.at = end;
            if (whole) test.step = Step::Done;
            return;
        }
        case Step::Done:
            return;
        }
    }
}

enum class PathStart { Yes, No, NeedMore };

// Whether a path starts at `at`, as `path_token_end` decides it, or that the bytes that decide it
// are still to come.
PathStart path_starts(std::string_view text, std::size_t at, bool whole) {
    std::size_t const end = text.size();
    std::size_t p = at;
    bool drive = false;
    if (is_ascii_letter(text[p])) {
        if (p + 1 >= end) return whole ? PathStart::No : PathStart::NeedMore;
        drive = text[p + 1] == ':';
    }
    if (drive) p += 2;
    auto const is_separator = [&](char c) { return c == '/' || (drive && c == '\\'); };
    if (p >= end) return whole ? PathStart::No : PathStart::NeedMore;
    if (!is_separator(text[p])) return PathStart::No;
    if (p + 1 >= end) return whole ? PathStart::Yes : PathStart::NeedMore;
    return is_separator(text[p + 1]) ? PathStart::No : PathStart::Yes;
}

// Walks the line for paths on to the end of `text`, handing each path whose end is known to
// `found` (its start and end). A path that runs to the end of a line that may still grow stays
// open; a decision that needs bytes still to come stops the walk until they come.
template <typename Found>
void advance_walk(PathWalk& walk, std::string_view text, bool whole, Found&& found) {
    std::size_t const end = text.size();
    while (walk.at < end) {
        if (!readable(text, walk.at, whole)) return;
        auto const c = decode_utf8(text, walk.at);
        if (walk.open_token && ends_token(c.code_point)) {
            found(*walk.open_token, walk.at);
            walk.open_token.reset();
            walk.token_end = walk.at;
        }
        if (!walk.open_token && walk.at >= walk.token_end && walk.after_boundary) {
            auto const start = path_starts(text, walk.at, whole);
            if (start == PathStart::NeedMore) return;
            if (start == PathStart::Yes) walk.open_token = walk.at;
        }
        walk.after_boundary = starts_boundary(c.code_point);
        walk.at += c.length;
    }
    if (whole && walk.open_token) {
        found(*walk.open_token, end);
        walk.open_token.reset();
        walk.token_end = end;
    }
}

void start_line(NamedImagesProgress& progress, std::size_t at) {
    progress.line_start = at;
    progress.feed_search_from = at;
    progress.fence_test = FenceTest{};
    progress.fence_test.at = at;
    progress.walk = PathWalk{};
    progress.walk.at = at;
    progress.walk.token_end = at;
}

}  // namespace

void note_named_images(NamedImages& state, NamedImagesProgress& progress, std::string_view entry_id,
                       std::string_view text, TextState text_state) {
    if (progress.entry_id != entry_id || progress.line_start > text.size() || progress.read_to > text.size()) {
        progress = NamedImagesProgress{};
        progress.entry_id = std::string(entry_id);
    }
    progress.read_to = text.size();
    std::vector<std::string_view> found;
    auto const note = [&](std::size_t start, std::size_t end) {
        std::string_view path = text.substr(start, end - start);
        while (!path.empty() && std::string_view(",.!:;?").find(path.back()) != std::string_view::npos)
            path.remove_suffix(1);
        if (looks_like_image_path(path) && std::find(found.begin(), found.end(), path) == found.end())
            found.push_back(path);
    };
    while (progress.line_start < text.size()) {
        auto const feed = text.find('\n', std::max(progress.feed_search_from, progress.line_start));
        bool const ended = feed != std::string_view::npos;
        std::size_t const line_end = ended ? feed + 1 : text.size();
        progress.feed_search_from = line_end;
        std::string_view const line = text.substr(0, line_end);
        // A line not yet ended is read as far as it goes; at the end of a final text it is read as
        // ended, without keeping what that reading decided.
        bool const final_tail = !ended && text_state == TextState::Final;
        advance_fence(progress.fence_test, line, ended);
        FenceTest final_test;
        if (final_tail) {
            final_test = progress.fence_test;
            advance_fence(final_test, line, true);
        }
        auto const& fence = final_tail ? final_test.fence : progress.fence_test.fence;

        if (progress.open_fence) {
            // An unfinished line may still become the closing fence.
            if (!ended) break;
            if (fence && fence->mark == progress.open_fence->mark && fence->length >= progress.open_fence->length)
                progress.open_fence.reset();
            start_line(progress, line_end);
            continue;
        }

        std::vector<std::pair<std::size_t, std::size_t>> met;
        auto const meet = [&](std::size_t start, std::size_t end) { met.emplace_back(start, end); };
        advance_walk(progress.walk, line, ended, meet);
        if (final_tail) {
            PathWalk rest = progress.walk;
            advance_walk(rest, line, true, meet);
        }
        if (fence) {
            // A fence line names no images; one that is not ended may still stop being one.
            if (ended) {
                progress.open_fence = fence;
            } else {
                progress.walk.found.insert(progress.walk.found.end(), met.begin(), met.end());
            }
        } else {
            for (auto const& [start, end] : progress.walk.found) note(start, end);
            progress.walk.found.clear();
            for (auto const& [start, end] : met) note(start, end);
        }
        if (!ended) break;
        start_line(progress, line_end);
    }
    for (auto const path : found) {
        NamedImageRef ref{.entry_id = std::string(entry_id), .path = std::string(path)};
        if (state.noted.contains(ref)) continue;
        state.noted.insert(ref);
        state.to_keep.push_back(std::move(ref));
    }
}

}  // namespace corvane

#include "store/named_images.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "util/utf8.hpp"

namespace corvane {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != lower[i]) return false;
    return true;
}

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
    return equals_lower(extension, "gif") || equals_lower(extension, "jpg") || equals_lower(extension, "png") ||
           equals_lower(extension, "webp") || equals_lower(extension, "jpeg");
}

void note_named_images(NamedImages& state, std::string_view entry_id, std::string_view text, TextState text_state) {
    NamedImagesProgress progress;
    note_named_images(state, progress, entry_id, text, text_state);
}

void note_named_images(NamedImages& state, NamedImagesProgress& progress, std::string_view entry_id,
                       std::string_view text, TextState text_state) {
    if (progress.entry_id != entry_id || progress.line_start > text.size()) {
        progress.entry_id = std::string(entry_id);
        progress.line_start = 0;
        progress.open_fence.reset();
    }
    std::vector<std::string_view> found;
    std::optional<Fence>& open_fence = progress.open_fence;
    std::size_t line_start = progress.line_start;
    while (line_start < text.size()) {
        auto const feed = text.find('\n', line_start);
        std::size_t const line_end = feed == std::string_view::npos ? text.size() : feed + 1;
        std::string_view const line = text.substr(line_start, line_end - line_start);
        bool const line_is_last = line_end == text.size();
        line_start = line_end;
        // A line read up to its line feed never changes again: the next call starts after it.
        if (feed != std::string_view::npos) progress.line_start = line_end;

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

}  // namespace corvane

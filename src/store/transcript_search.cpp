#include "store/transcript_search.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <optional>
#include <string>

#include "util/utf8.hpp"

namespace corvane {

namespace {

constexpr std::size_t max_hits = 2;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The full lower-case mapping of one character (one character can become up to three).
struct Lowered {
    std::array<char32_t, 4> chars{};
    std::size_t count = 0;
};

Lowered lower_char(char32_t c) {
    Lowered out;
    if (c < 0x80) {
        out.chars[0] = static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
        out.count = 1;
        return out;
    }
    UChar source[2];
    int32_t source_length = 0;
    UBool unused = false;
    U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), unused);
    (void)unused;
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t const length = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (U_FAILURE(status) || length > 8) {
        out.chars[0] = c;
        out.count = 1;
        return out;
    }
    for (int32_t i = 0; i < length && out.count < out.chars.size();) {
        UChar32 point = 0;
        U16_NEXT(lowered, i, length, point);
        out.chars[out.count++] = static_cast<char32_t>(point);
    }
    return out;
}

bool is_ascii(std::string_view text) {
    for (char const c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The byte offset of the first match of the (lower-case) query in the line.
std::optional<std::size_t> find_match(std::string_view line, std::string_view query,
                                      std::vector<char32_t> const& query_chars, bool ascii_query) {
    if (ascii_query) {
        if (line.size() < query.size()) return std::nullopt;
        for (std::size_t at = 0; at + query.size() <= line.size(); ++at) {
            std::size_t i = 0;
            while (i < query.size() && ascii_lower(line[at + i]) == query[i]) ++i;
            if (i == query.size()) return at;
        }
        return std::nullopt;
    }
    for (std::size_t at = 0; at < line.size(); at += decode_utf8(line, at).length) {
        std::size_t matched = 0;
        for (std::size_t p = at; p < line.size() && matched < query_chars.size();) {
            auto const c = decode_utf8(line, p);
            auto const lowered = lower_char(c.code_point);
            std::size_t k = 0;
            while (k < lowered.count && matched < query_chars.size() && lowered.chars[k] == query_chars[matched]) {
                ++k;
                ++matched;
            }
            if (k < lowered.count && matched < query_chars.size()) break;
            p += c.length;
        }
        if (matched == query_chars.size()) return at;
    }
    return std::nullopt;
}

// The byte offset `chars` characters after `from`, or the end.
std::size_t advance_chars(std::string_view text, std::size_t from, std::size_t chars) {
    while (chars > 0 && from < text.size()) {
        from += decode_utf8(text, from).length;
        --chars;
    }
    return from;
}

std::string excerpt(std::string_view line, std::size_t match_start, std::size_t query_chars) {
    std::size_t const match_end = advance_chars(line, match_start, query_chars);
    std::size_t const chars_before = char_count(line.substr(0, match_start));
    std::size_t const start =
        chars_before <= find_context_chars ? 0 : advance_chars(line, 0, chars_before - find_context_chars);
    std::size_t const end = advance_chars(line, match_end, find_context_chars);
    std::string out;
    if (start > 0) out += ellipsis;
    out += line.substr(start, end - start);
    if (end < line.size()) out += ellipsis;
    return out;
}

}  // namespace

namespace {

// `entry(i)` gives the i-th of `count` entries.
template <class EntryAt>
std::vector<FindHit> find_in(std::string_view session_id, std::size_t count, EntryAt const& entry,
                             std::string_view query) {
    std::vector<FindHit> hits;
    if (query.empty()) return hits;
    bool const ascii_query = is_ascii(query);
    std::vector<char32_t> query_chars;
    for (std::size_t at = 0; at < query.size();) {
        auto const c = decode_utf8(query, at);
        query_chars.push_back(c.code_point);
        at += c.length;
    }
    bool role_found[2] = {false, false};

    for (std::size_t i = count; i-- > 0 && hits.size() < max_hits;) {
        auto const* message = std::get_if<TranscriptEntry::Message>(&entry(i));
        if (message == nullptr) continue;
        if (message->role == Role::Person && message->via) continue;
        auto const role = static_cast<std::size_t>(message->role);
        if (role_found[role]) continue;

        std::string_view const text = message->text;
        for (std::size_t start = 0; start < text.size();) {
            auto const feed = text.find('\n', start);
            std::size_t const end = feed == std::string_view::npos ? text.size() : feed;
            std::string_view raw = text.substr(start, end - start);
            if (feed != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
            start = feed == std::string_view::npos ? text.size() : feed + 1;
            std::string_view const line = trim_white_space(raw);
            auto const match = find_match(line, query, query_chars, ascii_query);
            if (!match) continue;
            hits.push_back({.session_id = std::string(session_id),
                            .role = message->role,
                            .at = message->at,
                            .line = excerpt(line, *match, query_chars.size())});
            role_found[role] = true;
            break;
        }
    }
    return hits;
}

}  // namespace

std::vector<FindHit> find_in_transcripts(std::string_view session_id, std::span<TranscriptEntry const> entries,
                                         std::string_view query) {
    return find_in(session_id, entries.size(), [&](std::size_t i) -> TranscriptEntry const& { return entries[i]; },
                   query);
}

std::vector<FindHit> find_in_transcripts(std::string_view session_id, std::span<TranscriptEntry const* const> entries,
                                         std::string_view query) {
    return find_in(session_id, entries.size(), [&](std::size_t i) -> TranscriptEntry const& { return *entries[i]; },
                   query);
}

}  // namespace corvane

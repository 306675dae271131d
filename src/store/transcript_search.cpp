/*
 * Looks through a session's messages from the last entry back to the first and returns up to two
 * excerpts, one per role. The public functions differ only in how they reach an entry; each hands
 * a callback to one shared loop. That loop splits a message into lines, trims them, looks for the
 * query and cuts the first matching line around the match. An ASCII query goes through a byte
 * search with a skip table, any other through a slower comparison of lowered characters. Both
 * report byte offsets into the original line, so the excerpt keeps its own letter case.
 */
#include "store/transcript_search.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <optional>
#include <string>

#include "json/ascii.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

// One for each role; the loop over the entries stops once it has this many.
constexpr std::size_t max_hits = 2;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

// The full lower-case mapping of one character (one character can become up to three).
struct Lowered {
    std::array<char32_t, 4> chars{};
    std::size_t count = 0;
};

Lowered lower_char(char32_t c) {
    Lowered out;
    if (c < 0x80) {
        out.chars[0] = static_cast<char32_t>(json::ascii_lower(static_cast<char>(c)));
        out.count = 1;
        return out;
    }
    // ICU lowers UTF-16 text, and a character above U+FFFF takes two units there, hence the room
    // for two.
    UChar source[2];
    int32_t source_length = 0;
    UBool unused = false;
    U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), unused);
    (void)unused;
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t const length = u_strToLower(lowered, 8, source, source_length, "", &status);
    // A character that cannot be lowered stands for itself, so it can still match an identical one
    // in the query.
    if (U_FAILURE(status) || length > 8) {
        out.chars[0] = c;
        out.count = 1;
        return out;
    }
    // U16_NEXT moves `i` on by one or two units itself, so the loop header has no increment.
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

// The first match of an ASCII query, in lower case, as ASCII lower-casing finds it: Horspool's
// skips over a table built once per search, so a line costs about its length over the query's.
class AsciiSearch {
public:
    // Keeps only a view of the query, whose bytes must outlive this object.
    explicit AsciiSearch(std::string_view query) : m_query(query) {
        std::size_t const length = query.size();
        m_skip.fill(length);
        // The last byte is left out so that no skip is 0 for a non-empty query, which would stall
        // the search. For "noon" the table gives n = 3 and o = 1 (the later o overwrites the 2 of
        // the first), and every other byte 4.
        for (std::size_t i = 0; i + 1 < length; ++i) {
            auto const c = static_cast<unsigned char>(query[i]);
            m_skip[c] = length - 1 - i;
            // The line's bytes index the table as they stand, so a capital needs the same skip as
            // its small letter; with the full length it could jump over a match.
            if (c >= 'a' && c <= 'z') m_skip[c - 'a' + 'A'] = length - 1 - i;
        }
    }

    [[nodiscard]] std::optional<std::size_t> find(std::string_view line) const {
        std::size_t const length = m_query.size();
        if (length == 0 || line.size() < length) return length == 0 ? std::optional<std::size_t>(0) : std::nullopt;
        for (std::size_t at = 0; at + length <= line.size();) {
            std::size_t i = length - 1;
            while (json::ascii_lower(line[at + i]) == m_query[i]) {
                if (i == 0) return at;
                --i;
            }
            // The skip depends on the window's last byte, wherever the comparison failed. With
            // "cart", a window ending in "a" moves on by 2, which puts that "a" under the query's
            // own.
            at += m_skip[static_cast<unsigned char>(line[at + length - 1])];
        }
        return std::nullopt;
    }

private:
    std::string_view m_query;
    std::array<std::size_t, 256> m_skip{};
};

// The byte offset of the first match of the (lower-case) query in the line.
std::optional<std::size_t> find_match(std::string_view line, std::vector<char32_t> const& query_chars,
                                      AsciiSearch const* ascii) {
    if (ascii != nullptr) return ascii->find(line);
    for (std::size_t at = 0; at < line.size(); at += decode_utf8(line, at).length) {
        std::size_t matched = 0;
        for (std::size_t p = at; p < line.size() && matched < query_chars.size();) {
            auto const c = decode_utf8(line, p);
            auto const lowered = lower_char(c.code_point);
            std::size_t k = 0;
            // One character of the line may use up several of the query: "İ" lowers to "i" and
            // U+0307, so it alone matches a query of those two. The query may also end partway
            // through such a group and still count as found.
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

// With a match 200 characters into the line and a query of 5, the first 50 characters are dropped,
// and the excerpt runs to character 355 or the line's end. Counting characters rather than bytes
// keeps a cut from falling inside a UTF-8 sequence.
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

// `message_at(i)` shows the i-th of `count` entries as a message, or none.
template <class MessageAt>
std::vector<FindHit> find_in(std::string_view session_id, std::size_t count, MessageAt const& message_at,
                             std::string_view query) {
    std::vector<FindHit> hits;
    if (query.empty()) return hits;
    std::optional<AsciiSearch> ascii;
    if (is_ascii(query)) ascii.emplace(query);
    // Filled for an ASCII query too, since the excerpt needs the query's length in characters.
    std::vector<char32_t> query_chars;
    for (std::size_t at = 0; at < query.size();) {
        auto const c = decode_utf8(query, at);
        query_chars.push_back(c.code_point);
        at += c.length;
    }
    // Indexed by the numeric value of the role, which must therefore be 0 or 1.
    bool role_found[2] = {false, false};

    for (std::size_t i = count; i-- > 0 && hits.size() < max_hits;) {
        std::optional<SearchedMessage> const message = message_at(i);
        if (!message) continue;
        // Skipped without marking the role as found, so an older message the person sent directly
        // can still be the hit.
        if (message->role == Role::Person && message->via) continue;
        auto const role = static_cast<std::size_t>(message->role);
        if (role_found[role]) continue;

        std::string_view const text = message->text;
        // A line that holds the query is in the text: most messages are passed over in one search.
        if (ascii && !ascii->find(text)) continue;
        for (std::size_t start = 0; start < text.size();) {
            auto const feed = text.find('\n', start);
            std::size_t const end = feed == std::string_view::npos ? text.size() : feed;
            std::string_view raw = text.substr(start, end - start);
            if (feed != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
            // Moved on before the search, because the `continue` for a line without a match relies
            // on it to reach the next line.
            start = feed == std::string_view::npos ? text.size() : feed + 1;
            std::string_view const line = trim_white_space(raw);
            auto const match = find_match(line, query_chars, ascii ? &*ascii : nullptr);
            if (!match) continue;
            // Everything is copied into the hit, as the message's views may end with the next call
            // of `message_at`.
            hits.push_back({.session_id = std::string(session_id),
                            .role = message->role,
                            .at = std::string(message->at),
                            .line = excerpt(line, *match, query_chars.size())});
            role_found[role] = true;
            break;
        }
    }
    return hits;
}

// The result views the entry's own strings, so it must be given an entry that stays in place, not
// a temporary copy.
[[nodiscard]] std::optional<SearchedMessage> searched(TranscriptEntry const& entry) {
    auto const* message = std::get_if<TranscriptEntry::Message>(&entry);
    if (message == nullptr) return std::nullopt;
    return SearchedMessage{message->role, message->via.has_value(), message->at, message->text};
}

}  // namespace

std::vector<FindHit> find_in_transcripts(std::string_view session_id, std::span<TranscriptEntry const> entries,
                                         std::string_view query) {
    return find_in(session_id, entries.size(), [&](std::size_t i) { return searched(entries[i]); }, query);
}

// Each pointer is dereferenced unchecked when its entry is reached, so none may be null.
std::vector<FindHit> find_in_transcripts(std::string_view session_id, std::span<TranscriptEntry const* const> entries,
                                         std::string_view query) {
    return find_in(session_id, entries.size(), [&](std::size_t i) { return searched(*entries[i]); }, query);
}

// `message_at` is called with falling indexes from `count - 1`, at most once for each, and not at
// all for an empty query.
std::vector<FindHit> find_in_messages(std::string_view session_id, std::size_t count,
                                      std::function<std::optional<SearchedMessage>(std::size_t)> const& message_at,
                                      std::string_view query) {
    return find_in(session_id, count, message_at, query);
}

}  // namespace corvane

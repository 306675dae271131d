/*
 * Reads JSON with comments and trailing commas by rewriting the text in two passes for the strict
 * parser, and edits such text through byte offsets. An edit first makes sure that the text parses,
 * then follows the key path with object_members, whose spans point into the original text, and
 * splices in a new value or a new nested entry. Finding where a value ends does not check that the
 * value is valid, which is why the parse has to come first.
 */
#include "agents/jsonc.hpp"

#include <utility>

#include "agents/version_probe.hpp"
#include "json/ascii.hpp"
#include "json/json.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_comment_start(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && text[at] == '/' && (text[at + 1] == '/' || text[at + 1] == '*');
}

// Past whitespace and comments; an unterminated comment runs to the end of the text.
std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        if (is_json_space(text[at])) {
            ++at;
        } else if (is_comment_start(text, at)) {
            if (text[at + 1] == '/') {
                auto const line_end = text.find('\n', at + 2);
                // Stops on the newline itself, which the next round passes as whitespace.
                at = line_end == std::string_view::npos ? text.size() : line_end;
            } else {
                auto const close = text.find("*/", at + 2);
                at = close == std::string_view::npos ? text.size() : close + 2;
            }
        } else {
            break;
        }
    }
    return at;
}

bool is_word_byte(char c) {
    return json::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

std::optional<std::string> without_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '"') {
            auto const end = skip_json_value(text, at);
            if (!end) return std::nullopt;
            out.append(text.substr(at, *end - at));
            at = *end;
        } else if (is_comment_start(text, at)) {
            out.push_back(' ');
            at = skip_space(text, at);
        } else {
            out.push_back(text[at++]);
        }
    }
    return out;
}

// Has to run after without_comments, because it looks past whitespace only when it searches for
// the bracket behind a comma. In [1,,] just the second comma goes, and the [1,] that is left still
// fails the strict parse.
std::optional<std::string> without_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '"') {
            auto const end = skip_json_value(text, at);
            if (!end) return std::nullopt;
            out.append(text.substr(at, *end - at));
            at = *end;
            continue;
        }
        if (text[at] == ',') {
            std::size_t next = at + 1;
            while (next < text.size() && is_json_space(text[next])) ++next;
            if (next < text.size() && (text[next] == ']' || text[next] == '}')) {
                ++at;
                continue;
            }
        }
        out.push_back(text[at++]);
    }
    return out;
}

std::string json_string(std::string_view key) { return json::dump(nlohmann::json(std::string(key))); }

}  // namespace

std::optional<nlohmann::json> parse_jsonc(std::string_view text) {
    auto const plain = without_comments(text);
    if (!plain) return std::nullopt;
    auto const strict = without_trailing_commas(*plain);
    if (!strict) return std::nullopt;
    auto value = json::parse_value(*strict);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<nlohmann::json> read_jsonc_file(std::filesystem::path const& path) {
    auto const bytes = read_whole_file(path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return parse_jsonc(*bytes);
}

std::optional<std::size_t> skip_json_value(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    char const first = text[at];
    if (first == '"') {
        for (std::size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                // The byte after a backslash is stepped over, so an escaped quote does not end the
                // string.
                ++i;
            } else if (text[i] == '"') {
                return i + 1;
            }
        }
        return std::nullopt;
    }
    if (first == '{' || first == '[') {
        char const closing = first == '{' ? '}' : ']';
        std::size_t i = skip_space(text, at + 1);
        while (true) {
            if (i >= text.size()) return std::nullopt;
            if (text[i] == closing) return i + 1;
            // Commas and colons are passed wherever they stand, so an object is walked as a flat
            // run of values: {"a":1} is "a" and then 1.
            if (text[i] == ',' || text[i] == ':') {
                i = skip_space(text, i + 1);
                continue;
            }
            auto const end = skip_json_value(text, i);
            if (!end) return std::nullopt;
            i = skip_space(text, *end);
        }
    }
    std::size_t i = at;
    while (i < text.size() && is_word_byte(text[i])) ++i;
    // A byte that can start no value, such as a mismatched closing bracket, ends the search here;
    // an empty run reported as a value would keep the container loop on the same spot for ever.
    if (i == at) return std::nullopt;
    return i;
}

// Merging {"a":{"y":2}} into {"a":{"x":1}} gives {"a":{"x":1,"y":2}}. A null in the source
// overwrites like any other value and does not remove the key.
void merge_json(nlohmann::json& target, nlohmann::json source) {
    if (target.is_object() && source.is_object()) {
        for (auto& [key, value] : source.items()) {
            auto const found = target.find(key);
            if (found != target.end())
                merge_json(*found, std::move(value));
            else
                target[key] = std::move(value);
        }
        return;
    }
    target = std::move(source);
}

// The offsets count from the start of the text, not from the brace, so a caller can cut and insert
// with them directly. Repeated keys are kept as separate members.
std::optional<ObjectMembers> object_members(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    ObjectMembers found;
    std::size_t i = skip_space(text, at + 1);
    while (true) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '}') {
            found.end = i + 1;
            return found;
        }
        if (text[i] != '"') return std::nullopt;
        auto const key_end = skip_json_value(text, i);
        if (!key_end) return std::nullopt;
        // Parsing the key decodes its escapes, so that a key written with them still compares
        // equal to the plain name.
        auto key = json::parse_value(text.substr(i, *key_end - i));
        if (!key || !key->is_string()) return std::nullopt;
        i = skip_space(text, *key_end);
        if (i >= text.size() || text[i] != ':') return std::nullopt;
        i = skip_space(text, i + 1);
        auto const value_end = skip_json_value(text, i);
        if (!value_end) return std::nullopt;
        found.members.push_back({.key = key->get<std::string>(), .value_start = i, .value_end = *value_end});
        i = skip_space(text, *value_end);
        if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
    }
}

// Needs at least one key. The caller writes the indent before the first key; keys a and b with
// value 1 at depth 1 put "b": 1 on its own line after four spaces and the closing brace after two.
std::string nested_entry_text(std::span<std::string const> keys, std::string_view value_text, std::size_t depth) {
    std::string out = json_string(keys.front());
    if (keys.size() == 1) {
        out += ": ";
        out += value_text;
        return out;
    }
    out += ": {\n";
    out += std::string(2 * (depth + 1), ' ');
    out += nested_entry_text(keys.subspan(1), value_text, depth + 1);
    out += '\n';
    out += std::string(2 * depth, ' ');
    out += '}';
    return out;
}

std::optional<std::string> write_opencode_config(std::string_view text, std::span<std::string const> keys,
                                                 nlohmann::json const& value) {
    if (keys.empty()) return std::nullopt;
    std::string const value_text = json::dump(value);
    // A text of comments alone is not blank: it goes on, fails the parse below and yields nothing.
    if (white_space_words(text).empty()) {
        return "{\n  \"$schema\": " + json_string(opencode_schema_address) + ",\n  " +
               nested_entry_text(keys, value_text, 1) + "\n}\n";
    }
    if (!parse_jsonc(text)) return std::nullopt;
    std::size_t const top_start = skip_space(text, 0);
    auto current = object_members(text, top_start);
    if (!current || skip_space(text, current->end) != text.size()) return std::nullopt;
    std::size_t object_start = top_start;
    for (std::size_t u = 0; u < keys.size(); ++u) {
        MemberSpan const* member = nullptr;
        // Searching from the back makes the last of several equal keys the one that is edited.
        for (auto it = current->members.rbegin(); it != current->members.rend(); ++it) {
            if (it->key == keys[u]) {
                member = &*it;
                break;
            }
        }
        if (member && u + 1 == keys.size()) {
            return std::string(text.substr(0, member->value_start)) + value_text +
                   std::string(text.substr(member->value_end));
        }
        if (member) {
            // The offset is taken before current is assigned again, because member points into the
            // list which that assignment replaces.
            object_start = member->value_start;
            current = object_members(text, object_start);
            if (!current) return std::nullopt;
            continue;
        }
        // The keys from u on do not exist yet and are written as one nested entry. Members at this
        // level are indented by 2 * (u + 1), so four spaces when u is 1.
        std::string const entry = nested_entry_text(keys.subspan(u), value_text, u + 1);
        std::string const indent(2 * (u + 1), ' ');
        std::string out(text);
        if (!current->members.empty()) {
            // Going in straight after the last value leaves a trailing comma or comment behind the
            // new entry: {"a":1,} gains a comma, a line break and "b": 2, and the old comma then
            // follows the 2.
            out.insert(current->members.back().value_end, ",\n" + indent + entry);
        } else {
            // The entry goes directly behind the opening brace, ahead of any comment in the empty
            // object, so a line comment there cannot swallow it. The closing brace gets the indent
            // of its own level.
            out.insert(object_start + 1, "\n" + indent + entry + "\n" + std::string(2 * u, ' '));
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace corvane

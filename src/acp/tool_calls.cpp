#include "acp/tool_calls.hpp"

#include <algorithm>

namespace corvane::acp {

namespace {

constexpr int nesting_limit = 128;

// A small pull reader over one line's text, for the second reading of a tool call's input. It keeps
// nothing of the values it passes over, so a large input text is scanned once and never copied.
class TextReader {
public:
    explicit TextReader(std::string_view text) : m_text(text) {}

    void skip_white_space() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' ||
                                        m_text[m_at] == '\r'))
            ++m_at;
    }
    [[nodiscard]] bool at_end() const { return m_at == m_text.size(); }
    // The next character after white space, or 0 at the end.
    char peek() {
        skip_white_space();
        return m_at < m_text.size() ? m_text[m_at] : '\0';
    }
    bool consume(char c) {
        if (peek() != c) return false;
        ++m_at;
        return true;
    }

    bool enter(char open) {
        if (!consume(open)) return false;
        return --m_depth_left > 0;
    }
    void leave() { ++m_depth_left; }

    // Reads a text; its decoded value goes to `out` when given.
    bool read_string(std::string* out) {
        if (!consume('"')) return false;
        for (;;) {
            if (m_at >= m_text.size()) return false;
            char c = m_text[m_at++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                if (out) out->push_back(c);
                continue;
            }
            if (m_at >= m_text.size()) return false;
            char e = m_text[m_at++];
            switch (e) {
            case '"': case '\\': case '/': if (out) out->push_back(e); break;
            case 'b': if (out) out->push_back('\b'); break;
            case 'f': if (out) out->push_back('\f'); break;
            case 'n': if (out) out->push_back('\n'); break;
            case 'r': if (out) out->push_back('\r'); break;
            case 't': if (out) out->push_back('\t'); break;
            case 'u': {
                std::uint32_t cp;
                if (!read_hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone trailing surrogate
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low;
                    if (m_text.substr(m_at, 2) != "\\u") return false;
                    m_at += 2;
                    if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, cp);
                break;
            }
            default:
                return false;
            }
        }
    }

    bool skip_number() {
        skip_white_space();
        std::size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') ++m_at;
        if (m_at < m_text.size() && m_text[m_at] == '0') {
            ++m_at;
        } else if (!skip_digits()) {
            return false;
        }
        if (m_at < m_text.size() && m_text[m_at] == '.') {
            ++m_at;
            if (!skip_digits()) return false;
        }
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-')) ++m_at;
            if (!skip_digits()) return false;
        }
        return m_at > start;
    }

    bool skip_literal() {
        skip_white_space();
        for (std::string_view word : {"true", "false", "null"}) {
            if (m_text.substr(m_at, word.size()) == word) {
                m_at += word.size();
                return true;
            }
        }
        return false;
    }

    // Reads and validates one value without keeping it.
    bool skip_value() {
        switch (peek()) {
        case '"': return read_string(nullptr);
        case '[': {
            if (!enter('[')) return false;
            if (!consume(']')) {
                do {
                    if (!skip_value()) return false;
                } while (consume(','));
                if (!consume(']')) return false;
            }
            leave();
            return true;
        }
        case '{': {
            if (!enter('{')) return false;
            if (!consume('}')) {
                do {
                    if (peek() != '"' || !read_string(nullptr) || !consume(':') || !skip_value()) return false;
                } while (consume(','));
                if (!consume('}')) return false;
            }
            leave();
            return true;
        }
        case 't': case 'f': case 'n': return skip_literal();
        default: return skip_number();
        }
    }

private:
    bool skip_digits() {
        std::size_t start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
        return m_at > start;
    }
    bool read_hex4(std::uint32_t& value) {
        if (m_at + 4 > m_text.size()) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_at++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    int m_depth_left = nesting_limit;
};

// The outline of the value at the reader: member names down to `budget` levels, no scalar.
std::optional<Json> read_json_value_bounded(TextReader& reader, std::uint8_t budget) {
    switch (reader.peek()) {
    case '[': {
        if (!reader.enter('[')) return std::nullopt;
        Json items = Json::array();
        bool shows = false;
        if (!reader.consume(']')) {
            do {
                if (budget >= 2) {
                    auto item = read_json_value_bounded(reader, static_cast<std::uint8_t>(budget - 1));
                    if (!item) return std::nullopt;
                    shows = shows || !item->is_null();
                    items.push_back(std::move(*item));
                } else if (!reader.skip_value()) {
                    return std::nullopt;
                }
            } while (reader.consume(','));
            if (!reader.consume(']')) return std::nullopt;
        }
        reader.leave();
        if (!shows) return Json(nullptr);
        return Json{{"items", std::move(items)}};
    }
    case '{': {
        if (!reader.enter('{')) return std::nullopt;
        Json members = Json::array();
        if (!reader.consume('}')) {
            do {
                std::string name;
                if (reader.peek() != '"' || !reader.read_string(&name) || !reader.consume(':')) return std::nullopt;
                Json value = nullptr;
                if (budget >= 2) {
                    auto outline = read_json_value_bounded(reader, static_cast<std::uint8_t>(budget - 1));
                    if (!outline) return std::nullopt;
                    value = std::move(*outline);
                } else if (!reader.skip_value()) {
                    return std::nullopt;
                }
                members.push_back(Json::array({std::move(name), std::move(value)}));
            } while (reader.consume(','));
            if (!reader.consume('}')) return std::nullopt;
        }
        reader.leave();
        return members;
    }
    default:
        if (!reader.skip_value()) return std::nullopt;
        return Json(nullptr);
    }
}

// The one-field records a "session/update" line nests: the line's "params", their "update", and
// the update's "rawInput". Each may come as an object (the field by name, other members skipped, a
// repeated or missing field an error) or as an array of exactly that one element.
std::optional<Json> read_record(TextReader& reader, std::span<std::string_view const> path, std::uint8_t budget) {
    if (path.empty()) return read_json_value_bounded(reader, budget);
    std::optional<Json> found;
    if (reader.peek() == '[') {
        if (!reader.enter('[')) return std::nullopt;
        found = read_record(reader, path.subspan(1), budget);
        if (!found || !reader.consume(']')) return std::nullopt;
        reader.leave();
        return found;
    }
    if (!reader.enter('{')) return std::nullopt;
    if (!reader.consume('}')) {
        do {
            std::string name;
            if (reader.peek() != '"' || !reader.read_string(&name) || !reader.consume(':')) return std::nullopt;
            if (name == path.front()) {
                if (found) return std::nullopt;  // a repeated field
                found = read_record(reader, path.subspan(1), budget);
                if (!found) return std::nullopt;
            } else if (!reader.skip_value()) {
                return std::nullopt;
            }
        } while (reader.consume(','));
        if (!reader.consume('}')) return std::nullopt;
    }
    reader.leave();
    return found;
}

std::optional<Json> read_input_order(std::string_view line, std::uint8_t budget) {
    static constexpr std::string_view path[] = {"params", "update", "rawInput"};
    TextReader reader(line);
    auto outline = read_record(reader, path, budget);
    reader.skip_white_space();
    if (!outline || !reader.at_end()) return std::nullopt;
    return outline;
}

Json const* member(Json const& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool is_text(Json const* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<std::string const&>() == text;
}

}  // namespace

std::optional<Json> outline_json_value(std::string_view text, std::uint8_t budget) {
    TextReader reader(text);
    auto outline = read_json_value_bounded(reader, budget);
    reader.skip_white_space();
    if (!outline || !reader.at_end()) return std::nullopt;
    return outline;
}

void note_tool_call_update(ToolCallTable& table, std::string_view line, Json& params) {
    if (!params.is_object()) return;
    auto update_it = params.find("update");
    if (update_it == params.end() || !update_it->is_object()) return;
    Json& update = *update_it;
    Json const* id_value = member(update, "toolCallId");
    if (!id_value || !id_value->is_string()) return;
    std::string const& id = id_value->get_ref<std::string const&>();

    Json const* raw_input = member(update, "rawInput");
    std::size_t count = raw_input && raw_input->is_object() ? raw_input->size() : 0;
    Json const* status = member(update, "status");
    bool finished = is_text(status, "failed") || is_text(status, "completed");

    bool read;
    if (is_text(member(update, "sessionUpdate"), "tool_call")) {
        read = count > 0;
    } else if (count == 0) {
        read = false;
    } else {
        auto known = table.member_counts.find(id);
        read = known == table.member_counts.end() || known->second != count;
    }

    std::string key = id;  // the update may change below
    if (read) {
        Json const* meta = member(update, "_meta");
        Json const* mcp = meta ? member(*meta, "is_mcp_tool_call") : nullptr;
        bool is_mcp = mcp && mcp->is_boolean() && mcp->get<bool>();
        if (auto order = read_input_order(line, is_mcp ? mcp_input_outline_budget : input_outline_budget))
            update["_corvaneInputOrder"] = std::move(*order);
        if (table.member_counts.size() >= tool_call_table_limit) table.member_counts.clear();
        table.member_counts[key] = count;
    }
    if (finished) table.member_counts.erase(key);
}

bool track_tool_call_update(ToolCallTracker& tracker, Json const& update, std::span<std::string const> allowed,
                            ToolNameReader const& tool_name) {
    Json const* kind = member(update, "sessionUpdate");
    bool is_new = is_text(kind, "tool_call");
    if (!is_new && !is_text(kind, "tool_call_update")) return false;

    Json const* id_value = member(update, "toolCallId");
    std::string id = id_value && id_value->is_string() ? id_value->get<std::string>() : std::string();

    if (tool_name) {
        if (auto name = tool_name(update)) tracker.tool_names[id] = std::move(*name);
    }
    if (Json const* input = member(update, "rawInput"); input && input->is_object() && !input->empty())
        tracker.inputs[id] = *input;

    if (!is_new) return false;
    auto known = tracker.tool_names.find(id);
    if (known == tracker.tool_names.end()) return true;
    return std::find(allowed.begin(), allowed.end(), known->second) == allowed.end();
}

}  // namespace corvane::acp

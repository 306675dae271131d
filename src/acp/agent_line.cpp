#include "acp/agent_line.hpp"

#include "acp/methods.hpp"
#include "json/json.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace corvane::acp {

bool is_blank_line(std::string_view line) {
    auto const* p = reinterpret_cast<unsigned char const*>(line.data());
    auto const* end = p + line.size();
    while (p < end) {
        std::uint32_t cp = *p;
        int length = 1;
        if (cp >= 0xF0) cp &= 0x07, length = 4;
        else if (cp >= 0xE0) cp &= 0x0F, length = 3;
        else if (cp >= 0xC0) cp &= 0x1F, length = 2;
        if (end - p < length) return false;
        for (int i = 1; i < length; ++i) cp = (cp << 6) | (p[i] & 0x3F);
        if (!is_white_space(cp)) return false;
        p += length;
    }
    return true;
}

std::optional<LineLook> look_at_agent_line(json::TextReader& reader, std::string_view line) {
    reader.reset(line);
    if (reader.peek_ws() != '{' || !reader.enter()) return std::nullopt;
    reader.eat();
    bool method = false;
    bool session_update = false;
    bool id = false;
    bool more = false;
    if (!reader.next_member(true, more)) return std::nullopt;
    while (more) {
        std::string_view key;
        if (!reader.string(key)) return std::nullopt;
        bool const is_method = key == "method";
        bool const is_id = !is_method && key == "id";
        if (!reader.colon()) return std::nullopt;
        int const next = reader.peek_ws();
        if (is_method && next == '"') {
            reader.eat();
            std::string_view value;
            if (!reader.string(value)) return std::nullopt;
            method = true;
            session_update = value == acp::method::session_update;
        } else {
            if (is_method) method = session_update = false;
            if (is_id) id = next != 'n';  // null, or a value that fails below
            if (!reader.skip_value()) return std::nullopt;
        }
        if (!reader.next_member(false, more)) return std::nullopt;
    }
    reader.leave();
    if (!reader.finish()) return std::nullopt;
    if (method) return LineLook{id ? LineLook::Kind::Request : LineLook::Kind::Notification, session_update};
    if (id) return LineLook{LineLook::Kind::Reply};
    return std::nullopt;
}

std::vector<AgentMessage> AgentBatch::messages() && {
    if (m_lines.empty() && m_read_taken == 0) return std::move(m_read);
    std::vector<AgentMessage> out;
    std::string_view const rest = std::string_view(m_lines).substr(std::min(m_taken, m_lines.size()));
    out.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + m_read.size() - m_read_taken);
    (void)take(static_cast<std::size_t>(-1), out);
    return out;
}

std::size_t AgentBatch::take(std::size_t max, std::vector<AgentMessage>& out) {
    std::size_t used = 0;
    for (; used < max && m_read_taken < m_read.size(); ++used) out.push_back(std::move(m_read[m_read_taken++]));
    if (used == max || m_taken >= m_lines.size()) return used;
    // One reader for the whole slice: its buffers are made once, not once per line.
    json::TextReader reader(std::string_view(), agent_lone_surrogate);
    for (; used < max; ++used) {
        auto const line = take_line();
        if (!line) break;
        if (auto message = read_agent_message(reader, *line)) out.push_back(std::move(*message));
    }
    if (m_taken >= m_lines.size()) {
        m_lines.clear();
        m_lines.shrink_to_fit();
        m_taken = 0;
    }
    return used;
}

std::optional<std::string_view> AgentBatch::take_line() {
    if (m_taken >= m_lines.size()) return std::nullopt;
    std::string_view const rest = std::string_view(m_lines).substr(m_taken);
    auto const end = rest.find('\n');
    m_taken += end + 1;
    return rest.substr(0, end);
}

std::optional<AgentMessage> read_agent_message(json::TextReader& reader, std::string_view line) {
    auto message = read_agent_line(reader, line);
    if (!message || !message->method) return std::nullopt;
    Json params = message->params ? std::move(*message->params) : Json(nullptr);
    if (message->id) return AgentRequest{std::move(*message->method), std::move(*message->id), std::move(params)};
    return AgentNotification{std::move(*message->method), std::move(params)};
}

namespace {

// The members of one object of a text chunk, each read by `member(key)` right after its colon (false:
// not this shape). A member seen twice is not this shape either: a repeated member keeps its last
// value when the line is read whole, and reading it whole is what such a rare line gets.
template <class Member>
bool read_chunk_object(json::TextReader& reader, Member&& member) {
    if (reader.peek_ws() != '{' || !reader.enter()) return false;
    reader.eat();
    bool more = false;
    if (!reader.next_member(true, more)) return false;
    while (more) {
        std::string_view key;
        if (!reader.string(key) || !reader.colon() || !member(key)) return false;
        if (!reader.next_member(false, more)) return false;
    }
    reader.leave();
    return true;
}

// A text value into `out`, once.
bool chunk_text(json::TextReader& reader, bool& seen, std::string& out) {
    if (std::exchange(seen, true) || reader.peek_ws() != '"') return false;
    reader.eat();
    return reader.string_into(out);
}

// A text value that must be `expected`, once.
bool chunk_word(json::TextReader& reader, bool& seen, std::string_view expected) {
    if (std::exchange(seen, true) || reader.peek_ws() != '"') return false;
    reader.eat();
    std::string_view value;
    return reader.string(value) && value == expected;
}

}  // namespace

std::optional<AgentTextChunk> read_text_chunk_line(json::TextReader& reader, std::string_view line) {
    reader.reset(line);
    AgentTextChunk out;
    bool jsonrpc = false, method = false, params = false;
    bool session = false, update = false;
    bool kind = false, content = false, message_id = false;
    bool type = false, text = false;
    auto const read_content = [&](std::string_view key) {
        if (key == "type") return chunk_word(reader, type, "text");
        if (key == "text") return chunk_text(reader, text, out.text);
        return false;
    };
    auto const read_update = [&](std::string_view key) {
        if (key == "sessionUpdate") return chunk_word(reader, kind, "agent_message_chunk");
        if (key == "content") return !std::exchange(content, true) && read_chunk_object(reader, read_content);
        if (key == "messageId") return chunk_text(reader, message_id, out.message_id.emplace());
        return false;
    };
    auto const read_params = [&](std::string_view key) {
        if (key == "sessionId") return chunk_text(reader, session, out.session_id.emplace());
        if (key == "update") return !std::exchange(update, true) && read_chunk_object(reader, read_update);
        return false;
    };
    auto const read_line = [&](std::string_view key) {
        if (key == "jsonrpc") {
            bool const plain = !jsonrpc && reader.peek_ws() == '"';
            jsonrpc = true;
            if (!plain) return false;
            reader.eat();
            return reader.skip_string();
        }
        if (key == "method") return chunk_word(reader, method, acp::method::session_update);
        if (key == "params") return !std::exchange(params, true) && read_chunk_object(reader, read_params);
        return false;
    };
    if (!read_chunk_object(reader, read_line) || !reader.finish()) return std::nullopt;
    if (!method || !params || !update || !kind || !content || !type || !text) return std::nullopt;
    return out;
}

std::optional<AgentLine> read_agent_line(std::string_view line) {
    json::TextReader reader(line, agent_lone_surrogate);
    return read_agent_line(reader, line);
}

std::optional<AgentLine> read_agent_line(json::TextReader& reader, std::string_view line) {
    // Reading the routed members straight from the text spares building (and freeing) the message's
    // outer object: most of an agent's output is this hot path.
    enum class Member { Method, Id, Params, Result, Error, Other };
    reader.reset(line);
    if (reader.peek_ws() != '{' || !reader.enter()) return std::nullopt;
    reader.eat();
    AgentLine out;
    bool more = false;
    if (!reader.next_member(true, more)) return std::nullopt;
    while (more) {
        std::string_view key;
        if (!reader.string(key)) return std::nullopt;
        Member member = key == "method" ? Member::Method
                        : key == "id"   ? Member::Id
                        : key == "params" ? Member::Params
                        : key == "result" ? Member::Result
                        : key == "error"  ? Member::Error
                                          : Member::Other;
        if (!reader.colon()) return std::nullopt;
        bool const text = reader.peek_ws() == '"';
        if ((member == Member::Method || member == Member::Other) && text) {
            reader.eat();
            std::string_view value;
            if (!reader.string(value)) return std::nullopt;
            if (member == Member::Method) out.method.emplace(value);
        } else {
            Json value;
            if (!json::Codec<Json>::read(reader, value)) return std::nullopt;
            switch (member) {
            case Member::Method: out.method.reset(); break;
            case Member::Id:
                if (value.is_null()) out.id.reset();
                else out.id = std::move(value);
                break;
            case Member::Params: out.params = std::move(value); break;
            case Member::Result: out.result = std::move(value); break;
            case Member::Error: out.error = std::move(value); break;
            case Member::Other: break;
            }
        }
        if (!reader.next_member(false, more)) return std::nullopt;
    }
    reader.leave();
    if (!reader.finish()) return std::nullopt;
    return out;
}

}  // namespace corvane::acp

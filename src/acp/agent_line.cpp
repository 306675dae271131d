#include "acp/agent_line.hpp"

#include "json/json.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>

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
            session_update = value == "session/update";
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
    std::string_view rest = std::string_view(m_lines).substr(m_taken);
    for (; used < max && !rest.empty(); ++used) {
        auto const end = rest.find('\n');
        auto message = read_agent_line(reader, rest.substr(0, end));
        rest.remove_prefix(end + 1);
        m_taken += end + 1;
        if (!message || !message->method) continue;
        Json params = message->params ? std::move(*message->params) : Json(nullptr);
        if (message->id) out.emplace_back(AgentRequest{std::move(*message->method), std::move(*message->id), std::move(params)});
        else out.emplace_back(AgentNotification{std::move(*message->method), std::move(params)});
    }
    if (m_taken >= m_lines.size()) {
        m_lines.clear();
        m_lines.shrink_to_fit();
        m_taken = 0;
    }
    return used;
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

#include "acp/agent_line.hpp"

#include "acp/methods.hpp"
#include "json/json.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

bool is_json_space(unsigned char c) {
    constexpr std::uint64_t spaces = (1ull << ' ') | (1ull << '\n') | (1ull << '\t') | (1ull << '\r');
    return c <= ' ' && ((spaces >> c) & 1) != 0;
}

// The first index at or after `i` holding '"' or '\\'; `n` when there is none. Sets `high` when a
// byte from 0x80 up was passed (or lies in a sixteen-byte block with the one found: a byte of the
// same line, so the line is checked as UTF-8 either way).
inline std::size_t find_quote(char const* p, std::size_t i, std::size_t n, bool& high) {
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i seen = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i));
        seen = _mm_or_si128(seen, v);
        auto const hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
        if (hit != 0) {
            high = high || _mm_movemask_epi8(seen) != 0;
            return i + static_cast<std::size_t>(__builtin_ctz(hit));
        }
    }
    high = high || _mm_movemask_epi8(seen) != 0;
#endif
    for (; i < n; ++i) {
        auto const c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\') return i;
        high = high || c >= 0x80;
    }
    return n;
}

// A forward skim over one line: objects walked member by member, every other value skipped by its
// brackets and quotes without being checked. Every byte is passed once; `high()` tells whether one
// of them was from 0x80 up. Each step is false where the skim cannot go on (the line is then looked
// at the slow way), including at any such byte outside a string.
class Skim {
public:
    explicit Skim(std::string_view line) : m_p(line.data()), m_n(line.size()) {}

    [[nodiscard]] bool high() const { return m_high; }
    int peek_ws() {
        // Compact text, as most agents write it, has no white space between tokens.
        while (m_i < m_n) {
            auto const c = static_cast<unsigned char>(m_p[m_i]);
            if (c > ' ' || !is_json_space(c)) return c;
            ++m_i;
        }
        return -1;
    }
    bool eat(char c) {
        if (peek_ws() != static_cast<unsigned char>(c)) return false;
        ++m_i;
        return true;
    }
    [[nodiscard]] bool at_end() { return peek_ws() < 0; }

    // A string whose opening quote was eaten, to past its closing quote; `out` its bytes, which are
    // the string itself when `escaped` is false.
    bool string(std::string_view& out, bool& escaped) {
        std::size_t const start = m_i;
        escaped = false;
        for (;;) {
            std::size_t const at = find_quote(m_p, m_i, m_n, m_high);
            if (at + 1 >= m_n) return false;  // no closing quote, or a line that ends in a backslash
            if (m_p[at] == '"') {
                out = std::string_view(m_p + start, at - start);
                m_i = at + 1;
                return true;
            }
            escaped = true;
            m_high = m_high || static_cast<unsigned char>(m_p[at + 1]) >= 0x80;
            m_i = at + 2;
        }
    }
    bool skip_string() {
        std::string_view ignored;
        bool escaped;
        return string(ignored, escaped);
    }

    // Skips the value at the next byte.
    bool value() {
        int const first = peek_ws();
        if (first == '"') {
            ++m_i;
            return skip_string();
        }
        if (first == '{' || first == '[') {
            std::size_t depth = 0;
            while (m_i < m_n) {
                auto const c = static_cast<unsigned char>(m_p[m_i++]);
                if (c == '"') {
                    if (!skip_string()) return false;
                } else if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) return true;
                } else if (c >= 0x80) {
                    return false;
                }
            }
            return false;
        }
        // A number or a literal: up to the byte that ends it.
        std::size_t const start = m_i;
        while (m_i < m_n) {
            auto const c = static_cast<unsigned char>(m_p[m_i]);
            if (c == ',' || c == '}' || c == ']' || is_json_space(c)) break;
            if (c >= 0x80) return false;
            ++m_i;
        }
        return m_i > start;
    }

    // The object at the next byte: `member(key)` takes each member's value (the skim stands before
    // it). A key with an escape could spell any name: the skim stops there.
    template <class Member>
    bool object(Member&& member) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        for (;;) {
            if (!eat('"')) return false;
            std::string_view key;
            bool escaped;
            if (!string(key, escaped) || escaped || !eat(':') || !member(key)) return false;
            if (eat(',')) continue;
            return eat('}');
        }
    }

private:
    char const* m_p;
    std::size_t m_n;
    std::size_t m_i = 0;
    bool m_high = false;
};

// The look in one skim; none when the skim cannot tell.
std::optional<LineLook> look_quickly(std::string_view line) {
    Skim skim(line);
    if (skim.peek_ws() != '{') return std::nullopt;
    bool method = false;
    bool session_update = false;
    bool id = false;
    bool tool_call = false;  // the last "params" → the last "update" → the last "toolCallId" is text
    auto const in_update = [&](std::string_view key) {
        if (key == "toolCallId") tool_call = skim.peek_ws() == '"';
        return skim.value();
    };
    auto const in_params = [&](std::string_view key) {
        if (key != "update") return skim.value();
        tool_call = false;
        return skim.peek_ws() == '{' ? skim.object(in_update) : skim.value();
    };
    auto const in_line = [&](std::string_view key) {
        if (key == "method") {
            if (skim.peek_ws() != '"') {
                method = session_update = false;
                return skim.value();
            }
            (void)skim.eat('"');
            std::string_view value;
            bool escaped;
            if (!skim.string(value, escaped) || escaped) return false;
            method = true;
            session_update = value == acp::method::session_update;
            return true;
        }
        if (key == "id") {
            id = skim.peek_ws() != 'n';  // null, or a value the line's reading refuses
            return skim.value();
        }
        if (key == "params") {
            tool_call = false;
            return skim.peek_ws() == '{' ? skim.object(in_params) : skim.value();
        }
        return skim.value();
    };
    if (!skim.object(in_line) || !skim.at_end()) return std::nullopt;
    // Only a line with a byte from 0x80 up can fail the check.
    if (skim.high() && !is_valid_utf8(line)) return LineLook{LineLook::Kind::NotUtf8};
    if (method)
        return LineLook{id ? LineLook::Kind::Request : LineLook::Kind::Notification, session_update,
                        session_update && tool_call};
    return LineLook{id ? LineLook::Kind::Reply : LineLook::Kind::Skip};
}

// Whether a "session/update" line may name a tool call, for a line looked at the slow way: an
// escape could spell the name any way, so a line with one may too.
bool may_name_tool_call(std::string_view line) {
    return line.find("toolCallId") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

LineLook look_slowly(json::TextReader& reader, std::string_view line) {
    if (!is_valid_utf8(line)) return LineLook{LineLook::Kind::NotUtf8};
    if (is_blank_line(line)) return {};
    reader.reset(line);
    if (reader.peek_ws() != '{' || !reader.enter()) return {};
    reader.eat();
    bool method = false;
    bool session_update = false;
    bool id = false;
    bool more = false;
    if (!reader.next_member(true, more)) return {};
    while (more) {
        std::string_view key;
        if (!reader.string(key)) return {};
        bool const is_method = key == "method";
        bool const is_id = !is_method && key == "id";
        if (!reader.colon()) return {};
        int const next = reader.peek_ws();
        if (is_method && next == '"') {
            reader.eat();
            std::string_view value;
            if (!reader.string(value)) return {};
            method = true;
            session_update = value == acp::method::session_update;
        } else {
            if (is_method) method = session_update = false;
            if (is_id) id = next != 'n';  // null, or a value that fails below
            if (!reader.skip_value()) return {};
        }
        if (!reader.next_member(false, more)) return {};
    }
    reader.leave();
    if (!reader.finish()) return {};
    if (method)
        return LineLook{id ? LineLook::Kind::Request : LineLook::Kind::Notification, session_update,
                        session_update && may_name_tool_call(line)};
    return LineLook{id ? LineLook::Kind::Reply : LineLook::Kind::Skip};
}

}  // namespace

LineLook look_at_agent_line(json::TextReader& reader, std::string_view line) {
    if (auto look = look_quickly(line)) return *look;
    return look_slowly(reader, line);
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
    auto reader = batch_line_reader();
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

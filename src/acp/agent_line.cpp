#include "acp/agent_line.hpp"

#include "acp/methods.hpp"
#include "json/json.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// The first byte at or after `p` holding '"' or '\\'; `end` when there is none. Sets `high` when a
// byte from 0x80 up was passed (or lies in a sixteen-byte block with the one found: a byte of the
// same line, so the line is checked as UTF-8 either way).
[[gnu::always_inline]] inline char const* find_quote(char const* p, char const* end, bool& high) {
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i seen = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        seen = _mm_or_si128(seen, v);
        auto const hit = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
        if (hit != 0) {
            high = high || _mm_movemask_epi8(seen) != 0;
            return p + __builtin_ctz(hit);
        }
    }
    high = high || _mm_movemask_epi8(seen) != 0;
#endif
    for (; p < end; ++p) {
        auto const c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') return p;
        high = high || c >= 0x80;
    }
    return end;
}

// Whether the bytes at `p` spell `name` (without its terminating zero), in a few word-sized loads:
// the length is known here, so no call to a general comparison is made.
template <std::size_t N>
[[gnu::always_inline]] inline bool spells(char const* p, char const (&name)[N]) {
    constexpr std::size_t n = N - 1;
    static_assert(n <= 24, "three words at most");
    auto const word = [](char const* at, auto& out) {
        std::memcpy(&out, at, sizeof out);
        return out;
    };
    if constexpr (n >= 8) {
        std::uint64_t a, b;
        std::uint64_t const head = word(p, a) ^ word(name, b);
        std::uint64_t const tail = word(p + n - 8, a) ^ word(name + n - 8, b);  // overlaps the head
        if constexpr (n > 16) {
            std::uint64_t const middle = word(p + 8, a) ^ word(name + 8, b);
            return (head | middle | tail) == 0;
        }
        return (head | tail) == 0;
    } else if constexpr (n >= 4) {
        std::uint32_t a, b;
        return ((word(p, a) ^ word(name, b)) | (word(p + n - 4, a) ^ word(name + n - 4, b))) == 0;
    } else {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] != name[i]) return false;
        return true;
    }
}

// Whether `text` is `name`.
template <std::size_t N>
[[gnu::always_inline]] inline bool is_word(std::string_view text, char const (&name)[N]) {
    return text.size() == N - 1 && spells(text.data(), name);
}

// A forward skim over one line: objects walked member by member, every other value skipped by its
// brackets and quotes without being checked. Every byte is passed once; `high()` tells whether one
// of them was from 0x80 up. Each step is false where the skim cannot go on (the line is then looked
// at the slow way), including at any such byte outside a string. Its steps are kept inline in the
// one function that skims, so the position stays in a register.
class Skim {
public:
    explicit Skim(std::string_view line) : m_at(line.data()), m_end(line.data() + line.size()) {}

    [[nodiscard]] bool high() const { return m_high; }
    // The bytes not passed yet.
    [[nodiscard]] std::string_view rest() const { return {m_at, static_cast<std::size_t>(m_end - m_at)}; }
    [[gnu::always_inline]] int peek_ws() {
        // Compact text, as most agents write it, has no white space between tokens.
        while (m_at < m_end) {
            auto const c = static_cast<unsigned char>(*m_at);
            if (c > ' ' || !is_json_space(c)) return c;
            ++m_at;
        }
        return -1;
    }
    [[gnu::always_inline]] bool eat(char c) {
        if (m_at < m_end && *m_at == c) {
            ++m_at;
            return true;
        }
        if (peek_ws() != static_cast<unsigned char>(c)) return false;
        ++m_at;
        return true;
    }
    [[nodiscard]] bool at_end() { return peek_ws() < 0; }

    // A string whose opening quote was eaten, to past its closing quote; `out` its bytes, which are
    // the string itself when `escaped` is false.
    [[gnu::always_inline]] bool string(std::string_view& out, bool& escaped) {
        char const* const start = m_at;
        escaped = false;
        for (;;) {
            char const* const at = find_quote(m_at, m_end, m_high);
            if (m_end - at <= 1) return false;  // no closing quote, or a line that ends in a backslash
            if (*at == '"') {
                out = std::string_view(start, static_cast<std::size_t>(at - start));
                m_at = at + 1;
                return true;
            }
            escaped = true;
            m_high = m_high || static_cast<unsigned char>(at[1]) >= 0x80;
            m_at = at + 2;
        }
    }
    [[gnu::always_inline]] bool skip_string() {
        std::string_view ignored;
        bool escaped;
        return string(ignored, escaped);
    }
    // After a key's opening quote: whether the key is `name` spelled plainly; the skim then stands
    // past its closing quote. Compared in place, before the key is searched for its end.
    template <std::size_t N>
    [[gnu::always_inline]] bool key_is(char const (&name)[N]) {
        // `name` with its closing quote in place of the terminating zero.
        if (static_cast<std::size_t>(m_end - m_at) < N || !spells(m_at, name) || m_at[N - 1] != '"')
            return false;
        m_at += N;
        return true;
    }

    // Skips the value at the next byte.
    [[gnu::always_inline]] bool value() {
        int const first = peek_ws();
        if (first == '"') {
            ++m_at;
            return skip_string();
        }
        if (first == '{' || first == '[') {
            std::size_t depth = 0;
            while (m_at < m_end) {
                auto const c = static_cast<unsigned char>(*m_at++);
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
        char const* const start = m_at;
        while (m_at < m_end) {
            auto const c = static_cast<unsigned char>(*m_at);
            if (c == ',' || c == '}' || c == ']' || is_json_space(c)) break;
            if (c >= 0x80) return false;
            ++m_at;
        }
        return m_at > start;
    }

    // The object at the next byte: `member()` takes each member, right after its key's opening
    // quote (its key first: `key_is` for the names it wants, `other_key` for any other); the skim
    // then stands before its value.
    template <class Member>
    [[gnu::always_inline]] bool object(Member&& member) {
        if (!eat('{')) return false;
        if (eat('}')) return true;
        for (;;) {
            if (!eat('"') || !member()) return false;
            if (eat(',')) continue;
            return eat('}');
        }
    }
    // A key that is none of the names wanted, to past its colon. A key with an escape could spell
    // any name: the skim stops there.
    [[gnu::always_inline]] bool other_key() {
        std::string_view key;
        bool escaped;
        return string(key, escaped) && !escaped && eat(':');
    }
    // The colon after a key `key_is` took.
    [[gnu::always_inline]] bool colon() { return eat(':'); }

private:
    char const* m_at;
    char const* m_end;
    bool m_high = false;
};

// Whether any byte of `line` from `from` on is from 0x80 up.
bool any_high_byte(std::string_view line, char const* from) {
    char const* p = from;
    char const* const end = line.data() + line.size();
#if defined(__SSE2__)
    auto const load = [](char const* at) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(at)); };
    if (line.size() >= 16) {
        __m128i seen = _mm_setzero_si128();
        for (; end - p >= 64; p += 64)
            seen = _mm_or_si128(seen, _mm_or_si128(_mm_or_si128(load(p), load(p + 16)), _mm_or_si128(load(p + 32), load(p + 48))));
        for (; end - p >= 16; p += 16) seen = _mm_or_si128(seen, load(p));
        // The last bytes in one block that ends with the line (it may look again at some before them).
        if (p < end) seen = _mm_or_si128(seen, load(end - 16));
        return _mm_movemask_epi8(seen) != 0;
    }
#endif
    for (; p < end; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return true;
    return false;
}

// The kinds of update that carry a piece of text and no tool call.
bool is_text_kind(std::string_view kind) {
    return is_word(kind, "agent_message_chunk") || is_word(kind, "agent_thought_chunk") ||
           is_word(kind, "user_message_chunk");
}

// The look in one skim; none when the skim cannot tell. When it stopped at a piece of text and
// every byte before the stop was ASCII, `head` is set to the bytes up to the stop. Kept inline in
// its callers.
[[gnu::always_inline]] inline std::optional<LineLook> look_quickly(std::string_view line, LookDepth depth,
                                                                   std::string_view* head = nullptr) {
    Skim skim(line);
    if (skim.peek_ws() != '{') return std::nullopt;
    bool method = false;
    bool session_update = false;
    bool id = false;
    bool tool_call = false;  // the last "params" → the last "update" → the last "toolCallId" is text
    bool text = false;       // stopped at the kind of a piece of text
    auto const in_update = [&] {
        if (skim.key_is("toolCallId")) {
            if (!skim.colon()) return false;
            tool_call = skim.peek_ws() == '"';
        } else if (depth == LookDepth::UntilText && session_update && !tool_call && skim.key_is("sessionUpdate")) {
            if (!skim.colon()) return false;
            if (skim.peek_ws() != '"') return skim.value();
            (void)skim.eat('"');
            std::string_view kind;
            bool escaped;
            if (!skim.string(kind, escaped)) return false;
            text = !escaped && is_text_kind(kind);
            return !text;  // a stop: the skim goes no further
        } else if (!skim.other_key()) {
            return false;
        }
        return skim.value();
    };
    auto const in_params = [&] {
        if (!skim.key_is("update")) return skim.other_key() && skim.value();
        if (!skim.colon()) return false;
        tool_call = false;
        return skim.peek_ws() == '{' ? skim.object(in_update) : skim.value();
    };
    auto const in_line = [&] {
        if (skim.key_is("method")) {
            if (!skim.colon()) return false;
            if (skim.peek_ws() != '"') {
                method = session_update = false;
                return skim.value();
            }
            (void)skim.eat('"');
            std::string_view value;
            bool escaped;
            if (!skim.string(value, escaped) || escaped) return false;
            method = true;
            static_assert(acp::method::session_update == "session/update");
            session_update = is_word(value, "session/update");
            return true;
        }
        if (skim.key_is("params")) {
            if (!skim.colon()) return false;
            tool_call = false;
            return skim.peek_ws() == '{' ? skim.object(in_params) : skim.value();
        }
        if (skim.key_is("id")) {
            if (!skim.colon()) return false;
            id = skim.peek_ws() != 'n';  // null, or a value the line's reading refuses
            return skim.value();
        }
        return skim.other_key() && skim.value();
    };
    bool const walked = skim.object(in_line);
    if (text) {
        if ((skim.high() || any_high_byte(line, skim.rest().data())) && !is_valid_utf8(line)) return LineLook{LineLook::Kind::NotUtf8};
        if (head && !skim.high()) *head = line.substr(0, static_cast<std::size_t>(skim.rest().data() - line.data()));
        return LineLook{id ? LineLook::Kind::Request : LineLook::Kind::Notification, true, false};
    }
    if (!walked || !skim.at_end()) return std::nullopt;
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

LineLook look_at_agent_line(json::TextReader& reader, std::string_view line, LookDepth depth) {
    if (auto look = look_quickly(line, depth)) return *look;
    return look_slowly(reader, line);
}

std::optional<LineLook> LastTextPiece::recall(std::string_view line) const {
    // A line that ends right at the head is not one: its look finds no closing quote for the kind.
    if (m_head.empty() || line.size() <= m_head.size() || std::memcmp(line.data(), m_head.data(), m_head.size()) != 0)
        return std::nullopt;
    // The head is ASCII: only the rest can fail the check.
    if (any_high_byte(line, line.data() + m_head.size()) && !is_valid_utf8(line)) return LineLook{LineLook::Kind::NotUtf8};
    return m_look;
}

void LastTextPiece::keep(std::string_view head, LineLook look) {
    if (head.size() > longest_kept) return;
    m_head.assign(head);
    m_look = look;
}

LineLook look_at_agent_line(json::TextReader& reader, std::string_view line, LookDepth depth, LastTextPiece& memory) {
    if (depth != LookDepth::UntilText) return look_at_agent_line(reader, line, depth);
    if (auto look = memory.recall(line)) return *look;
    std::string_view head;
    if (auto look = look_quickly(line, depth, &head)) {
        if (!head.empty()) memory.keep(head, *look);
        return *look;
    }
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
    if (m_taken >= m_lines.size()) give_back_lines();
    return used;
}

AgentBatch::AgentBatch(std::shared_ptr<LineBufferPool> pool) : m_pool(std::move(pool)) {}

AgentBatch::AgentBatch(AgentBatch&& other) noexcept
    : m_pool(std::move(other.m_pool)), m_lines(std::move(other.m_lines)), m_read(std::move(other.m_read)),
      m_read_bytes(std::exchange(other.m_read_bytes, 0)), m_line_count(std::exchange(other.m_line_count, 0)),
      m_taken(std::exchange(other.m_taken, 0)), m_read_taken(std::exchange(other.m_read_taken, 0)) {
    other.m_lines.clear();
    other.m_read.clear();
}

AgentBatch& AgentBatch::operator=(AgentBatch&& other) noexcept {
    if (this == &other) return *this;
    give_back_lines();
    m_pool = std::move(other.m_pool);
    m_lines = std::move(other.m_lines);
    m_read = std::move(other.m_read);
    m_read_bytes = std::exchange(other.m_read_bytes, 0);
    m_line_count = std::exchange(other.m_line_count, 0);
    m_taken = std::exchange(other.m_taken, 0);
    m_read_taken = std::exchange(other.m_read_taken, 0);
    other.m_lines.clear();
    other.m_read.clear();
    return *this;
}

AgentBatch::~AgentBatch() { give_back_lines(); }

// Every line is taken (or the batch goes): its buffer goes back to the reader, or is freed.
void AgentBatch::give_back_lines() {
    m_taken = 0;
    if (m_pool && m_lines.capacity() > std::string().capacity()) m_pool->give(std::move(m_lines));
    std::string().swap(m_lines);
}

std::string LineBufferPool::take() {
    std::lock_guard lock(m_mutex);
    if (m_buffers.empty()) return {};
    std::string buffer = std::move(m_buffers.back());
    m_buffers.pop_back();
    return buffer;
}

void LineBufferPool::give(std::string&& buffer) {
    buffer.clear();
    if (buffer.capacity() < smallest_kept || buffer.capacity() > largest_kept) return;
    std::string kept = std::move(buffer);
    std::lock_guard lock(m_mutex);
    if (m_buffers.size() < kept_buffers) m_buffers.push_back(std::move(kept));
}

void LineBufferPool::clear() {
    std::vector<std::string> buffers;
    std::lock_guard lock(m_mutex);
    buffers.swap(m_buffers);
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

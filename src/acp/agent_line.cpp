#include "acp/agent_line.hpp"

#include "json/json.hpp"

#include <cstdint>
#include <cstring>

namespace corvane::acp {

bool is_valid_utf8(std::string_view bytes) {
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
    auto const* end = p + bytes.size();
    while (p < end) {
        // Eight ASCII bytes at a time: agent lines are mostly ASCII.
        if (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t min;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

namespace {

bool is_unicode_white_space(std::uint32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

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
        if (!is_unicode_white_space(cp)) return false;
        p += length;
    }
    return true;
}

std::optional<AgentLine> read_agent_line(std::string_view line) {
    // Reading the routed members straight from the text spares building (and freeing) the message's
    // outer object: most of an agent's output is this hot path.
    enum class Member { Method, Id, Params, Result, Error, Other };
    json::TextReader reader(line);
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

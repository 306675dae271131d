#include "util/ansi.hpp"

#include <cstdint>

namespace corvane {

namespace {

constexpr char esc = '\x1b';
constexpr char bel = '\x07';

enum class State : std::uint8_t { Text, AfterEsc, Osc, OscEsc, Csi, Other };

bool within(unsigned char c, unsigned char low, unsigned char high) { return c >= low && c <= high; }

}  // namespace

// Every byte that matters here is ASCII, and every byte of a multi-byte character is 0x80 or
// above, so reading bytes gives the same result as reading characters.
std::string strip_ansi_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    State state = State::Text;
    for (std::size_t at = 0; at < text.size(); ++at) {
        auto const c = static_cast<unsigned char>(text[at]);
        switch (state) {
        case State::Text: {
            if (c == esc) {
                state = State::AfterEsc;
                break;
            }
            // Plain text runs are copied whole, up to the next ESC.
            auto const next = text.find(esc, at);
            auto const end = next == std::string_view::npos ? text.size() : next;
            out.append(text.substr(at, end - at));
            at = end - 1;
            break;
        }
        case State::AfterEsc:
            if (c == ']') state = State::Osc;
            else if (c == '[') state = State::Csi;
            else if (within(c, 0x20, 0x2F)) state = State::Other;
            else if (within(c, 0x30, 0x7E)) state = State::Text;
            else {
                state = State::Text;
                --at;  // read again as an ordinary character
            }
            break;
        case State::OscEsc:
            if (c == '\\') {
                state = State::Text;
                break;
            }
            state = State::Osc;
            [[fallthrough]];
        case State::Osc:
            if (c == bel) state = State::Text;
            else if (c == '\n') {
                state = State::Text;
                out.push_back('\n');
            } else if (c == esc) state = State::OscEsc;
            break;
        case State::Csi:
            if (within(c, 0x20, 0x3F)) break;
            state = State::Text;
            if (!within(c, 0x40, 0x7E)) --at;
            break;
        case State::Other:
            if (within(c, 0x20, 0x2F)) break;
            state = State::Text;
            if (!within(c, 0x30, 0x7E)) --at;
            break;
        }
    }
    return out;
}

}  // namespace corvane

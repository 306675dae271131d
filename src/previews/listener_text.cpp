#include <algorithm>
#include <array>

#include "json/ascii.hpp"
#include "previews/listeners.hpp"
#include "util/ansi.hpp"

namespace corvane::previews {

namespace {

using json::is_ascii_digit;
using json::is_ascii_letter;

bool is_scheme_char(char c) { return json::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Matched as prefixes, and no entry is a prefix of another, so their order does not matter.
constexpr std::array<std::string_view, 5> local_hosts{"localhost", "0.0.0.0", "127.0.0.1", "[::1]", "[::]"};

// The addresses of one line, in order, not merged.
void addresses_in(std::string_view line, std::vector<FoundPort>& out) {
    for (std::size_t mark = line.find("://"); mark != std::string_view::npos; mark = line.find("://", mark + 1)) {
        std::size_t start = mark;
        while (start > 0 && is_scheme_char(line[start - 1])) --start;
        std::string_view const scheme = line.substr(start, mark - start);
        if (scheme.empty() || !is_ascii_letter(scheme.front())) continue;
        std::string_view const rest = line.substr(mark + 3);
        std::optional<std::size_t> host_length;
        for (auto const host : local_hosts) {
            if (json::starts_with_ignoring_ascii_case(rest, host)) {
                host_length = host.size();
                break;
            }
        }
        // The colon must follow the host directly, which turns away both "localhost.example:80"
        // and an address without a port.
        if (!host_length || rest.size() <= *host_length || rest[*host_length] != ':') continue;
        auto const port = parse_port(rest.substr(*host_length + 1));
        if (!port) continue;
        bool const https = json::equals_ignoring_ascii_case(scheme, "https");
        bool const web = https || json::equals_ignoring_ascii_case(scheme, "http");
        out.push_back({*port, web ? ListenerKind::Web : ListenerKind::Service, https});
    }
}

}  // namespace

// Reads the leading digits and ignores what follows, so "3000/app" is 3000; no digits, 0 and
// anything above 65535 give none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::size_t end = 0;
    std::uint32_t value = 0;
    while (end < text.size() && is_ascii_digit(text[end])) {
        value = value * 10 + static_cast<std::uint32_t>(text[end] - '0');
        // Checked at each digit, so `value` never passes 655359 and cannot overflow on a long run
        // of digits.
        if (value > 65535) return std::nullopt;
        ++end;
    }
    if (end == 0 || value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Expects a line already in lower case. "on port 3000" counts; "support 80" fails on the letter
// before the word, and "ports 80" and "port: 80" on the missing blank after it.
std::vector<FoundPort> port_mentions(std::string_view lower_line) {
    std::vector<FoundPort> out;
    constexpr std::string_view word = "port";
    for (std::size_t at = lower_line.find(word); at != std::string_view::npos; at = lower_line.find(word, at + word.size())) {
        if (at > 0 && json::is_ascii_alnum(lower_line[at - 1])) continue;
        std::size_t after = at + word.size();
        std::size_t const blanks_from = after;
        while (after < lower_line.size() && (lower_line[after] == ' ' || lower_line[after] == '\t')) ++after;
        if (after == blanks_from || after == lower_line.size()) continue;
        if (auto const port = parse_port(lower_line.substr(after))) out.push_back({*port, ListenerKind::Service, false});
    }
    return out;
}

namespace {

// A list of found ports with where each port stands in it, so that merging one more entry costs
// the same however many ports the list holds: a short list is looked through, a longer one gets a
// map of all 65,536 ports to their places.
class PortMerge {
public:
    explicit PortMerge(std::vector<FoundPort>& list) : m_list(list) {}

    void add(FoundPort const& entry) {
        // A port already listed keeps its place: a web entry raises it to web, and `secure` once
        // set stays set. A service entry for a listed port changes nothing.
        FoundPort* const listed = find(entry.port);
        if (listed == nullptr) {
            m_list.push_back(entry);
            // The size after the push is the new entry's index plus one, which is the form `m_at`
            // stores.
            if (!m_at.empty()) m_at[entry.port] = static_cast<std::uint32_t>(m_list.size());
        } else if (entry.kind == ListenerKind::Web) {
            listed->kind = ListenerKind::Web;
            listed->secure = listed->secure || entry.secure;
        }
    }
    void add(std::vector<FoundPort> const& found) {
        for (auto const& entry : found) add(entry);
    }

private:
    static constexpr std::size_t map_from = 64;

    // The map is built at the first lookup that meets 64 or more entries and is kept up by `add`
    // from then on. The pointer returned holds until the list next grows.
    [[nodiscard]] FoundPort* find(std::uint16_t port) {
        if (m_at.empty() && m_list.size() < map_from) {
            auto const listed = std::ranges::find(m_list, port, &FoundPort::port);
            return listed == m_list.end() ? nullptr : &*listed;
        }
        if (m_at.empty()) {
            m_at.assign(std::size_t{1} << 16, 0);
            for (std::size_t i = 0; i < m_list.size(); ++i) m_at[m_list[i].port] = static_cast<std::uint32_t>(i + 1);
        }
        std::uint32_t const at = m_at[port];
        return at == 0 ? nullptr : &m_list[at - 1];
    }

    // While the map exists, nothing else may add to or reorder this list, or the stored places go
    // wrong.
    std::vector<FoundPort>& m_list;
    std::vector<std::uint32_t> m_at;  // port → its place in the list + 1, 0 when not listed
};

}  // namespace

void merge_found_ports(std::vector<FoundPort>& list, std::vector<FoundPort> const& found) {
    PortMerge(list).add(found);
}

std::vector<FoundPort> classify_listener(bool& in_banner, std::string_view text) {
    std::string const plain = strip_ansi_escapes(text);
    std::string_view const all = plain;
    std::vector<FoundPort> result;
    PortMerge merged(result);
    std::vector<FoundPort> addresses;
    std::string lowered;
    std::size_t start = 0;
    while (true) {
        // Splitting at carriage returns too treats a redrawn progress line as lines of its own;
        // "\r\n" just yields an extra empty line.
        std::size_t const end = all.find_first_of("\r\n", start);
        std::string_view const line = all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The same words open and close the banner, so each such line flips the state, and the
        // inspector's address in between is not taken for a server.
        if (line.find("Bun Inspector") != std::string_view::npos) {
            in_banner = !in_banner;
        } else if (!in_banner) {
            lowered.assign(line);
            for (char& c : lowered) c = json::ascii_lower(c);
            // Node prints its debugger's address on such a line, which would otherwise be listed
            // as a service.
            if (lowered.find("debugger listening on") == std::string::npos) {
                addresses.clear();
                addresses_in(line, addresses);
                merged.add(addresses);
                if (lowered.find("port") != std::string::npos) merged.add(port_mentions(lowered));
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

}  // namespace corvane::previews

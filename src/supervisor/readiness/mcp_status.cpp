#include "supervisor/readiness/mcp_status.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "json/members.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace {

using Json = nlohmann::json;

[[nodiscard]] std::string text_or_empty(Json const& value, char const* key) {
    return std::string(json_read::string_at(value, key).value_or(""));
}

[[nodiscard]] std::optional<McpServerState> state_named(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, McpServerState>, 5> names{{
        {"connected", McpServerState::Connected},
        {"pending", McpServerState::Pending},
        {"failed", McpServerState::Failed},
        {"needs-auth", McpServerState::NeedsAuth},
        {"disabled", McpServerState::Disabled},
    }};
    for (auto const& [name, state] : names)
        if (name == text) return state;
    return std::nullopt;
}

// One element of the answer's `servers`, or none when it has another shape.
[[nodiscard]] std::optional<McpServerStatus> read_server_status_entry(Json const& element,
                                                                      std::optional<std::string_view> own_name) {
    auto const name = json_read::string_at(element, "name");
    auto const status = json_read::string_at(element, "status");
    if (!name || !status) return std::nullopt;
    auto const state = state_named(*status);
    if (!state) return std::nullopt;
    McpServerStatus read;
    read.name = std::string(*name);
    read.status = *state;
    if (auto const error = element.find("error"); error != element.end() && !error->is_null()) {
        if (!error->is_string()) return std::nullopt;
        read.error = error->get<std::string>();
    }
    if (auto const tools = element.find("tools"); tools != element.end() && !tools->is_null()) {
        if (!tools->is_array()) return std::nullopt;
        read.tools = static_cast<std::uint32_t>(
            std::min<std::size_t>(tools->size(), std::numeric_limits<std::uint32_t>::max()));
    }
    read.corvane = own_name && *own_name == read.name;
    return read;
}

[[nodiscard]] bool has_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto const c = decode_utf8(text, at);
        if (is_white_space(c.code_point)) return true;
        at += c.length;
    }
    return false;
}

}  // namespace

std::vector<McpServerStatus> read_server_entries(Json const& reply, std::optional<std::string_view> own_name) {
    std::vector<McpServerStatus> entries;
    if (!reply.is_object()) return entries;
    auto const servers = reply.find("servers");
    if (servers == reply.end() || !servers->is_array()) return entries;
    entries.reserve(servers->size());
    for (auto const& element : *servers)
        if (auto read = read_server_status_entry(element, own_name)) entries.push_back(std::move(*read));
    std::ranges::stable_partition(entries, [](McpServerStatus const& entry) { return entry.corvane; });
    return entries;
}

std::optional<CorvaneCheck> read_mcp_status_reply(Json const& reply, Json const& entry) {
    std::string const name = text_or_empty(entry, "name");
    std::string const url = text_or_empty(entry, "url");
    // The element the state is read from, so that its description is never taken from another
    // element of the same name that did not read as a status.
    auto const servers = reply.is_object() ? reply.find("servers") : reply.end();
    if (servers == reply.end() || !servers->is_array()) return CorvaneCheck::NoAnswer{};
    for (auto const& element : *servers) {
        auto const read = read_server_status_entry(element, name);
        if (!read || !read->corvane) continue;
        switch (read->status) {
            case McpServerState::Pending:
                return std::nullopt;
            case McpServerState::Failed:
                return CorvaneCheck::NotReady{NotReady::CorvaneUnreachable{url}};
            case McpServerState::NeedsAuth:
                return CorvaneCheck::NotReady{NotReady::CorvaneSignedOut{name}};
            case McpServerState::Disabled:
                return CorvaneCheck::NotReady{NotReady::CorvaneOff{name}};
            case McpServerState::Connected:
                break;
        }
        if (auto const info = element.find("serverInfo"); info != element.end() && info->is_object())
            if (auto const description = info->find("description");
                description != info->end() && description->is_string())
                if (auto signed_in = read_signed_in_as(description->get_ref<std::string const&>()))
                    return CorvaneCheck{std::move(*signed_in)};
        return CorvaneCheck::Connected{};
    }
    return CorvaneCheck::NoAnswer{};
}

std::optional<CorvaneCheck::SignedIn> read_signed_in_as(std::string_view text) {
    constexpr std::string_view lead = "Signed in as ";
    if (text.size() < 14 || !text.starts_with(lead) || !text.ends_with('.')) return std::nullopt;
    std::string_view const middle = text.substr(lead.size(), text.size() - lead.size() - 1);
    auto const in = middle.rfind(" in ");
    if (in == std::string_view::npos) return std::nullopt;
    std::string_view const left = middle.substr(0, in);
    std::string_view const organisation = middle.substr(in + 4);
    if (left.empty()) return std::nullopt;
    CorvaneCheck::SignedIn signed_in;
    std::string_view account = left;
    if (left.ends_with(')')) {
        std::string_view const inner = left.substr(0, left.size() - 1);
        if (auto const open = inner.rfind(" ("); open != std::string_view::npos) {
            signed_in.person = std::string(inner.substr(0, open));
            account = inner.substr(open + 2);
            if (account.empty()) return std::nullopt;
        }
    }
    if (account.empty() || organisation.empty() || has_white_space(account) || has_white_space(organisation))
        return std::nullopt;
    signed_in.account = std::string(account);
    signed_in.organisation = std::string(organisation);
    return signed_in;
}

}  // namespace corvane

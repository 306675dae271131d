/*
 * Chooses the name and builds the entry under which an agent reaches the service's MCP server, and
 * reads tool calls back. own_mcp_url gives the address form that existing entries are compared
 * with, so an entry is recognised by where it points and not by its name alone. A name from
 * own_mcp_server_names can go to own_mcp_server_entry as name_to_use, which then takes over the
 * headers of a matching entry. For calls, one function joins server and tool into a full name and
 * another splits such a name to find the card action. The functions keep no state between calls.
 */
#include "util/mcp_names.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace corvane {

using Json = nlohmann::json;

namespace {

// The longest tool name of the service, and the limit agents put on a tool's full name.
constexpr std::string_view longest_tool = "corvane_erase_ontology_line";
constexpr std::size_t tool_name_limit = 64;

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool contains(std::vector<std::string> const& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_existing_name(std::vector<McpEntry> const& existing, std::string_view name) {
    return std::any_of(existing.begin(), existing.end(), [&](McpEntry const& e) { return e.first == name; });
}

// Counts from 2 until `is_free` accepts "{name}-{n}"; the list of names is endless, so one is free.
template <typename IsFree>
std::string numbered_free_name(std::string const& name, IsFree is_free) {
    for (std::size_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", name, n);
        if (is_free(candidate)) return candidate;
    }
}

// Keeps a-z and 0-9 of the lower-cased text and turns each run of other characters into one '-',
// then cuts the dashes at both ends: "Ann.Lee--Shop" gives "ann-lee-shop". The result is plain
// ASCII, so its bytes and characters count the same. Text with nothing to keep gives an empty
// slug, which callers must handle.
std::string slug_of(std::string_view text) {
    std::string const lower = to_lower_case(text);
    std::string slug;
    for (std::size_t at = 0; at < lower.size();) {
        auto const c = decode_utf8(lower, at);
        at += c.length;
        bool const keep = (c.code_point >= 'a' && c.code_point <= 'z') || (c.code_point >= '0' && c.code_point <= '9');
        if (keep) {
            slug += static_cast<char>(c.code_point);
        } else if (slug.empty() || slug.back() != '-') {
            slug += '-';
        }
    }
    auto const first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

}  // namespace

std::string own_server_entry_name(std::string_view address) {
    auto const scheme = address.find("://");
    std::string_view const host = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
    for (std::string_view local : {"localhost", "127.0.0.1", "[::1]"}) {
        if (!host.starts_with(local)) continue;
        // The host must end right after the match, or a name that merely begins with "localhost"
        // would count as this machine. The size test comes first so that the index stays in range.
        if (host.size() == local.size() || host[local.size()] == '/' || host[local.size()] == ':') return "corvane-dev";
    }
    return "corvane";
}

bool mcp_entry_points_at(Json const& entry, std::string_view url) {
    if (!entry.is_object()) return false;
    auto const found = entry.find("url");
    if (found == entry.end() || !found->is_string()) return false;
    // Only the entry's side is trimmed, so `url` must come without a trailing "/", as own_mcp_url
    // builds it; otherwise nothing matches.
    if (without_trailing_slashes(found->get_ref<std::string const&>()) != url) return false;
    auto const type = entry.find("type");
    return type == entry.end() || !type->is_string() || *type == "http";
}

std::string own_mcp_url(std::string_view address) { return std::string(without_trailing_slashes(address)) + "/mcp"; }

OwnMcpEntry own_mcp_server_entry(std::string_view address, std::vector<McpEntry> const& existing,
                                 std::optional<std::string_view> name_to_use, std::vector<std::string> const& taken) {
    std::string const url = own_mcp_url(address);
    // Points into `existing`, which must stay unchanged until the name and headers have been
    // copied out below.
    McpEntry const* reused = nullptr;
    std::string name;
    // A given name is kept whatever happens: an entry is reused only when both its name and its
    // address match, and `taken` is not consulted. Without a given name the address alone decides,
    // and the first matching entry whose name is not taken wins.
    if (name_to_use) {
        for (auto const& entry : existing) {
            if (entry.first == *name_to_use && mcp_entry_points_at(entry.second, url)) {
                reused = &entry;
                break;
            }
        }
        name = std::string(*name_to_use);  // without a reuse, the name as given (no free name is searched)
    } else {
        for (auto const& entry : existing) {
            if (contains(taken, entry.first)) continue;
            if (mcp_entry_points_at(entry.second, url)) {
                reused = &entry;
                break;
            }
        }
        if (reused == nullptr) {
            std::string const base = own_server_entry_name(address);
            // Here every existing name blocks, wherever its entry points: with "corvane" in use
            // elsewhere the new entry becomes "corvane-2".
            auto const is_free = [&](std::string const& candidate) {
                return !is_existing_name(existing, candidate) && !contains(taken, candidate);
            };
            name = is_free(base) ? base : numbered_free_name(base, is_free);
        }
    }
    // Starts as an array so that an entry without headers carries [] and not null.
    Json headers = Json::array();
    if (reused != nullptr) {
        name = reused->first;
        auto const found = reused->second.find("headers");
        if (found != reused->second.end() && found->is_object()) {
            // The agent's configuration maps header names to values, while the new entry lists
            // pairs: {"X-Team": "a"} becomes [{"name": "X-Team", "value": "a"}].
            for (auto const& [header, value] : found->items())  // in the order of the header names
                headers.push_back(Json{{"name", header}, {"value", value}});
        }
    }
    Json entry = Json::object();
    entry["type"] = "http";
    entry["name"] = name;
    entry["url"] = url;
    entry["headers"] = std::move(headers);
    return {std::move(entry), reused != nullptr};
}

std::string own_mcp_server_names(std::string_view address, std::string_view account,
                                 std::optional<std::string_view> organisation, std::vector<McpEntry> const& existing,
                                 std::vector<std::string> const& taken) {
    std::string const url = own_mcp_url(address);
    auto const at = account.find('@');
    std::string_view const local = account.substr(0, at);
    std::string_view const domain = at == std::string_view::npos ? std::string_view{} : account.substr(at + 1);
    std::string_view const organisation_part = organisation ? *organisation : domain.substr(0, domain.find('.'));
    std::string slug = slug_of(fmt::format("{}-{}", local, organisation_part));

    std::string const base = own_server_entry_name(address);
    // Room is kept for the dash before the slug, a number up to "-99" and the longest tool name.
    // For "corvane" that makes 5 + 7 + 6 + 27 = 45 characters and leaves 19 for the slug; for
    // "corvane-dev" it is 49 and 15.
    std::size_t const longest = char_count(fmt::format("mcp__{}--99__{}", base, longest_tool));
    // The sizes are unsigned, so a plain subtraction would wrap to a huge budget if the fixed
    // parts ever outgrew the limit.
    std::size_t const budget = longest > tool_name_limit ? 0 : tool_name_limit - longest;
    // The cut can fall right after a dash, which is then dropped so that a number does not follow
    // a double dash.
    slug = first_chars(slug, budget);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();

    std::string const name = slug.empty() ? fmt::format("{}-account", base) : fmt::format("{}-{}", base, slug);
    // Unlike in own_mcp_server_entry, an existing entry of this name that already points at the
    // service does not block it. The same account thus gets the same name again instead of a new
    // number each time, unless `taken` holds it.
    auto const is_free = [&](std::string const& candidate) {
        if (contains(taken, candidate)) return false;
        return std::none_of(existing.begin(), existing.end(), [&](McpEntry const& e) {
            return e.first == candidate && !mcp_entry_points_at(e.second, url);
        });
    };
    return is_free(name) ? name : numbered_free_name(name, is_free);
}

std::optional<McpToolCallName> mcp_tool_call_name(nlohmann::json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto const server = value.find("server");
    auto const tool = value.find("tool");
    auto const arguments = value.find("arguments");
    if (server == value.end() || !server->is_string() || server->get_ref<std::string const&>().empty())
        return std::nullopt;
    if (tool == value.end() || !tool->is_string() || tool->get_ref<std::string const&>().empty())
        return std::nullopt;
    if (arguments == value.end() || !arguments->is_object()) return std::nullopt;
    // The result points into `value`, so the caller must keep that object alive and unchanged
    // while using `arguments`.
    return McpToolCallName{fmt::format("mcp__{}__{}", server->get_ref<std::string const&>(),
                                       tool->get_ref<std::string const&>()),
                           &*arguments};
}

std::optional<CorvaneAct> own_card_tool_kind(std::string_view full_name) {
    constexpr std::string_view prefix = "mcp__";
    if (!full_name.starts_with(prefix)) return std::nullopt;
    auto const rest = full_name.substr(prefix.size());
    // The first "__" after the prefix ends the server name, and single underscores stay inside the
    // tool name: "mcp__corvane-dev__corvane_comment" leaves "corvane_comment", which gives
    // Commented. The tool name must match the table in full.
    auto const split = rest.find("__");
    if (split == std::string_view::npos) return std::nullopt;
    auto const tool = rest.substr(split + 2);
    static constexpr std::array<std::pair<std::string_view, CorvaneAct>, 6> tools{{
        {"corvane_claim_card", CorvaneAct::Claimed},
        {"corvane_release_card", CorvaneAct::Released},
        {"corvane_create_card", CorvaneAct::Filed},
        {"corvane_update_card", CorvaneAct::Updated},
        {"corvane_update_cards", CorvaneAct::Updated},
        {"corvane_comment", CorvaneAct::Commented},
    }};
    for (auto const& [name, act] : tools)
        if (tool == name) return act;
    return std::nullopt;
}

}  // namespace corvane

/*
 * Joins the server and tool of an MCP call into one "mcp__" name, and maps such a full name back
 * to the card action it stands for. Input of another shape gives none rather than an error.
 */
#include "shell/mcp_names.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane {

std::optional<McpToolCallName> mcp_tool_call_name(nlohmann::json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto const server = value.find("server");
    auto const tool = value.find("tool");
    auto const arguments = value.find("arguments");
    // The order of the tests matters: an absent key must not be dereferenced, and get_ref throws
    // when the value is not a string.
    if (server == value.end() || !server->is_string() || server->get_ref<std::string const&>().empty())
        return std::nullopt;
    if (tool == value.end() || !tool->is_string() || tool->get_ref<std::string const&>().empty())
        return std::nullopt;
    if (arguments == value.end() || !arguments->is_object()) return std::nullopt;
    // Points into `value` without copying, so the result must not outlive it.
    return McpToolCallName{fmt::format("mcp__{}__{}", server->get_ref<std::string const&>(),
                                       tool->get_ref<std::string const&>()),
                           &*arguments};
}

std::optional<CorvaneAct> own_card_tool_kind(std::string_view full_name) {
    constexpr std::string_view prefix = "mcp__";
    if (!full_name.starts_with(prefix)) return std::nullopt;
    auto const rest = full_name.substr(prefix.size());
    // The first "__" after the prefix ends the server: "mcp__srv__corvane_comment" gives the tool
    // "corvane_comment" and so Commented.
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
    // The whole tool name must match; a longer name that merely begins with an entry gives none.
    for (auto const& [name, act] : tools)
        if (tool == name) return act;
    return std::nullopt;
}

}  // namespace corvane

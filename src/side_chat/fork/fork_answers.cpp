/*
 * Answers what a forked agent asks of its client, and checks beforehand that Claude Code's
 * settings leave hooks on. A permission request is reduced to a tool name and an input, judged by
 * a ToolRule, and answered with one of the options the agent itself offered. Questions are
 * declined and other requests get an error, so no request waits for a person. The rule made here
 * allows file tools on a single path.
 */
#include "side_chat/fork/fork_answers.hpp"


#include <cerrno>
#include <utility>

#include "acp/agent_loop.hpp"
#include "agents/agent_adapter.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "util/checked_files.hpp"
#include "util/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A settings file larger than this is not one Claude Code wrote; it is treated as unreadable.
constexpr std::size_t settings_file_limit = std::size_t{4} << 20;

using json_read::member;

// Takes the first option whose kind starts with `wanted`. "reject" therefore matches both
// "reject_once" and "reject_always", while "allow_once" does not match "allow_always", so one
// approval never becomes a standing one. Without a match the outcome is "cancelled".
[[nodiscard]] acp::Json chosen_option(acp::Json const& params, std::string_view wanted) {
    acp::Json const cancelled{{"outcome", {{"outcome", "cancelled"}}}};
    auto const* options = member(params, "options");
    if (options == nullptr || !options->is_array()) return cancelled;
    for (auto const& option : *options) {
        auto const* kind = member(option, "kind");
        if (kind == nullptr || !kind->is_string() || !kind->get_ref<std::string const&>().starts_with(wanted)) continue;
        auto const* id = member(option, "optionId");
        if (id == nullptr || !id->is_string()) return cancelled;
        return acp::Json{{"outcome", {{"optionId", *id}, {"outcome", "selected"}}}};
    }
    return cancelled;
}

// The person's file as text: regular files only, opened without blocking on a pipe, bounded.
[[nodiscard]] std::string read_settings_file(fs::path const& path) {
    // Every failure becomes empty text, so the caller cannot tell a missing file from an
    // unreadable or oversized one.
    return read_checked_file(path, settings_file_limit).value_or(std::string{});
}

}  // namespace

void answer_fork_request(acp::AcpConnection& connection, acp::Json const& id, std::string_view method,
                         acp::Json const& params, ToolRule const& rule, ToolCallMemory const& memory) {
    // The handlers capture locals and parameters by reference, so they must run before this
    // function returns.
    acp::RequestSlots answers{
        .permission =
            [&] {
                auto const* found = member(params, "toolCall");
                acp::Json const tool_call = found != nullptr ? *found : acp::Json(nullptr);
                auto const* call_id_value = member(tool_call, "toolCallId");
                std::string const call_id = call_id_value != nullptr && call_id_value->is_string()
                                                ? call_id_value->get<std::string>()
                                                : std::string();

                // The request's own tool name wins; the name remembered under the same call id is
                // only a fallback. If neither exists, the rule is given no name.
                std::optional<std::string> tool = adapter_for(memory.agent).tool_name(tool_call);
                if (!tool) {
                    if (auto const known = memory.calls.tool_names.find(call_id);
                        known != memory.calls.tool_names.end())
                        tool = known->second;
                }
                acp::Json input(nullptr);
                // An empty object counts as no input: a request with `rawInput` {} is judged by
                // the input remembered for its call id, or by null if there is none.
                if (auto const* raw = member(tool_call, "rawInput");
                    raw != nullptr && raw->is_object() && !raw->empty()) {
                    input = *raw;
                } else if (auto const known = memory.calls.inputs.find(call_id); known != memory.calls.inputs.end()) {
                    input = known->second;
                }
                // An empty rule is tested before it is called, and rejects.
                std::string_view const wanted = rule && rule(tool, input) ? "allow_once" : "reject";
                (void)connection.respond(id, chosen_option(params, wanted));
            },
        .question = [&] { (void)connection.respond(id, acp::Json{{"action", "decline"}}); },
        .other = [&] { (void)connection.respond_error(id, acp::method_not_found_code, not_served_to_fork_text); },
    };
    acp::route_request(method, answers);
}

// Messages other than requests need no answer and are dropped. The empty rule means every
// permission request is turned down, so no remembered calls are needed.
void answer_fork_message(acp::AcpConnection& connection, acp::AgentMessage const& message, AgentId agent) {
    auto const* request = std::get_if<acp::AgentRequest>(&message);
    if (request == nullptr) return;
    answer_fork_request(connection, request->id, request->method, request->params, ToolRule{},
                        ToolCallMemory{.calls = {}, .agent = agent});
}

std::optional<std::string> check_hooks_enabled(RunnerSpec const& start, fs::path const& working_folder,
                                               fs::path const& home, fs::path const& managed_settings) {
    // The check matters only to a fork of nonzero kind that relies on a hook to stay read-only;
    // other runs may start whatever the settings say.
    if (!start.fork || start.fork_kind == 0 || !start.read_only_by_hook) return std::nullopt;
    static constexpr std::string_view organisation =
        "Hooks are turned off by your organisation's Claude Code settings, and this needs one to stay read-only. "
        "Ask your admin to turn them back on.";
    static constexpr std::string_view settings =
        "Hooks are turned off in Claude Code's settings, and this needs one to stay read-only. Turn them back on "
        "(disableAllHooks) to use it.";

    // The order is the precedence: the first file with a boolean `disableAllHooks` decides. With
    // false in settings.local.json and true in the home file, the run may start.
    fs::path const files[] = {managed_settings, working_folder / ".claude" / "settings.local.json",
                              working_folder / ".claude" / "settings.json", home / ".claude" / "settings.json"};
    bool first = true;
    for (auto const& file : files) {
        bool const managed = std::exchange(first, false);
        auto parsed = json::parse_value(read_settings_file(file));
        if (!parsed) continue;
        if (managed) {
            // Looked at before `disableAllHooks`, so a managed file that sets this to true stops
            // the run even if it also sets `disableAllHooks` to false.
            if (auto const* only = member(*parsed, "allowManagedHooksOnly"); only != nullptr && only->is_boolean() &&
                                                                             only->get<bool>())
                return std::string(organisation);
        }
        if (auto const* disable = member(*parsed, "disableAllHooks"); disable != nullptr && disable->is_boolean()) {
            if (!disable->get<bool>()) return std::nullopt;
            return std::string(managed ? organisation : settings);
        }
    }
    return std::nullopt;
}

bool fork_rule_allows(fs::path const& path, std::optional<std::string> const& tool, acp::Json const& input) {
    if (!tool || (*tool != "Read" && *tool != "Edit" && *tool != "Write")) return false;
    auto const* file = member(input, "file_path");
    if (file == nullptr || !file->is_string()) return false;
    std::string const& own = path.native();
    // The comparison is byte for byte with nothing normalised: for the path "/a/b", a request
    // naming "/a/./b" is refused. A path that is not valid UTF-8 matches nothing, as JSON text
    // could not carry it unchanged.
    return is_valid_utf8(own) && file->get_ref<std::string const&>() == own;
}

ToolRule fork_tool_allowed(fs::path path) {
    // The rule owns its path, so it can outlive the caller's.
    return [path = std::move(path)](std::optional<std::string> const& tool, acp::Json const& input) {
        return fork_rule_allows(path, tool, input);
    };
}

}  // namespace corvane

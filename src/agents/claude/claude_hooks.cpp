/*
 * Builds the shell commands that session_meta hands to Claude Code as PreToolUse hooks. The
 * scripts parse no JSON: they match patterns against the event's raw text, so they depend on its
 * having no space after a colon. Silence with exit 0 lets a call go on, printed JSON answers it,
 * and exit 2 refuses it.
 */
#include "agents/claude/claude_hooks.hpp"

#include <fmt/format.h>

#include "agents/adapter_utilities.hpp"
#include "json/json.hpp"
#include "util/launcher_script.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string side_chat_hook_command(fs::path const& executable, std::string_view side_chat_name) {
    return fmt::format("{} --side-chat-hook {} || true", shell_quoted(executable.string()),
                       shell_quoted(side_chat_name));
}

std::string side_chat_guard_script(fs::path const& name_file) {
    // The file's first line keeps its JSON quotes: with "review" there, the event must contain
    // "to":"review". The pattern quotes $n, so its characters match literally.
    return fmt::format(
        R"sh(i=$(cat); f={}; [ -s "$f" ] || exit 0; n=$(sed -n 1p "$f"); case "$i" in *{}*) exit 0;; esac; )sh"
        R"sh(case "$i" in *{}*) case "$i" in *"\"to\":$n"*) printf '%s' "$(sed -n 2p "$f")";; esac;; esac)sh",
        shell_quoted(name_file.string()), shell_quoted(R"("agent_id":)"), shell_quoted(R"("tool_name":"SendMessage")"));
}

std::string fork_rule_script(fs::path const& view_file, std::span<std::string const> allowed_tools) {
    // With no allowed tool the pattern is the empty text quoted: an empty case pattern would make
    // the whole script a syntax error, and no event is ever empty.
    std::string const allowed =
        allowed_tools.empty() ? std::string("''")
                              : fmt::format("{}", fmt::join(tool_name_patterns(allowed_tools), "|"));
    std::string const refuse = fmt::format("echo {} >&2; exit 2", shell_quoted(fork_rule_refusal));
    std::string const own_file =
        shell_quoted("\"file_path\":" + json::dump(nlohmann::json(view_file.string())));
    std::string const ask =
        shell_quoted(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask"}})");
    return fmt::format(
        R"sh(i=$(cat); case "$i" in {}) ;; *) {};; esac; case "$i" in *{}*) printf '%s' {};; *) {};; esac)sh",
        allowed, refuse, own_file, ask, refuse);
}

}  // namespace corvane

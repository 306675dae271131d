#pragma once
// What a message the person sends is, before it goes to the agent: one of the agent's slash
// commands, or the "/remote-control" command.
//
//   if (is_slash_command(text, supervisor.command_names(session_id))) ...
//   if (is_remote_control_command(text)) ...

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Telling a slash command from words: the first word is "/" and a command the session knows, or,
// with no names known, "/" and a word that looks like no path or file name.
[[nodiscard]] bool is_slash_command(std::string_view text, std::vector<std::string> const& names);

// "/remote-control" alone or followed by white space, white space around it ignored.
[[nodiscard]] bool is_remote_control_command(std::string_view text);

}  // namespace corvane

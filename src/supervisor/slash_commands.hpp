#pragma once
// Telling a slash command from words: the first word is "/" and a command the session knows, or,
// with no names known, "/" and a word that looks like no path or file name.
//
//   if (is_slash_command(text, supervisor.command_names(session_id))) ...

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

[[nodiscard]] bool is_slash_command(std::string_view text, std::vector<std::string> const& names);

}  // namespace corvane

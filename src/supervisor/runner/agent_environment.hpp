#pragma once
// Two reads and writes of an environment list (name, value pairs; names compared ignoring ASCII
// letter case, the last pair of a name winning):
//   Environment fresh = agent_path_env(env, "/usr/local/bin:/usr/bin");   // PATH moved last, new value
//   refreshed_path("/usr/bin:/b", "/a:/usr/bin") == "/usr/bin:/b:/a"      // a refresh keeps what was found
//   auto config = env_folder(env, "XDG_CONFIG_HOME", home, ".config");    // absolute value, or home/.config

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/run_captured.hpp"

namespace corvane {

// A copy of the environment whose PATH holds `value`: every other pair in order, then one pair
// under the spelling of the last "path" name (any letter case), "PATH" when there is none.
[[nodiscard]] Environment agent_path_env(Environment const& environment, std::string_view value);

// The PATH after a refresh: the fresh value's folders, then the folders of the PATH the program
// has now that the fresh value lacks, in their order. A login shell's PATH misses folders that only
// an interactive shell or the program's own starter added; replacing PATH with it would lose the
// agents found there, so a refresh only ever adds folders.
[[nodiscard]] std::string refreshed_path(std::string_view fresh, std::optional<std::string_view> current);

// The folder a variable names when its value is absolute (none when it is relative); when the
// variable is absent or empty, the home folder joined with the fallback (none without a home).
[[nodiscard]] std::optional<std::filesystem::path> env_folder(Environment const& environment, std::string_view name,
                                                              std::optional<std::filesystem::path> const& home,
                                                              std::filesystem::path const& fallback);

}  // namespace corvane

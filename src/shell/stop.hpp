#pragma once

#include <string_view>

namespace corvane::shell {

// The exit code of a run that stopped on a fault it cannot carry on after.
inline constexpr int stop_exit_code = 101;

// Writes `message` as one line on standard error and gives `stop_exit_code`. Only the
// application's run calls it, on its way out: nothing else ends the program.
[[nodiscard]] int stopped(std::string_view message);

} // namespace corvane::shell

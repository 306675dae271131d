#pragma once

#include <string_view>

namespace corvane::shell {

// The exit code of a run that stopped on a fault it cannot carry on after.
inline constexpr int stop_exit_code = 101;

// Writes `message` as one line on standard error and ends the process with `stop_exit_code`.
[[noreturn]] void stop_program(std::string_view message);

} // namespace corvane::shell

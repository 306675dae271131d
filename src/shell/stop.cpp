#include "shell/stop.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace corvane::shell {

void stop_program(std::string_view message) {
    fmt::print(stderr, "{}\n", message);
    std::fflush(stderr);
    std::exit(stop_exit_code);
}

} // namespace corvane::shell

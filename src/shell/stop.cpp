#include "shell/stop.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace corvane::shell {

int stopped(std::string_view message) {
    fmt::print(stderr, "{}\n", message);
    std::fflush(stderr);
    return stop_exit_code;
}

} // namespace corvane::shell

#include "shell/stop.hpp"

#include <string>

#include "util/log_lines.hpp"

namespace corvane::shell {

int stopped(std::string_view message) {
    log_line(std::string(message));
    return stop_exit_code;
}

} // namespace corvane::shell

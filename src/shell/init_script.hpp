#pragma once
// The script every shell window runs in each document it loads, before the document's own
// scripts (top frame only).

#include <string>

namespace corvane::shell {

struct InitScriptInputs {
    std::string target;   // the window's target address
    std::string label;
    std::string version;
    bool development = false;
};

// Built from a fixed template with each input written as a JSON literal.
[[nodiscard]] std::string build_init_script(InitScriptInputs const& inputs);

} // namespace corvane::shell

#pragma once

#include <string>
#include <utility>

namespace corvane::platform {

// A failure of the window framework (creating a window, reading its state, a dialog),
// with the framework's own text.
struct WindowError {
    std::string message;

    static WindowError because(std::string text) { return WindowError{std::move(text)}; }
};

} // namespace corvane::platform

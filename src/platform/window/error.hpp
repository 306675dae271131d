#pragma once

#include <string>
#include <utility>

namespace corvane::platform {

// A failure of the window framework (creating a window, reading its state, a dialog),
// with the framework's own text.
struct WindowError {
    std::string message;

    static WindowError because(std::string text) { return WindowError{std::move(text)}; }
    // The window was closed, or its native window destroyed, before the call.
    static WindowError window_gone() { return WindowError{"the window is gone"}; }
};

} // namespace corvane::platform

#pragma once
// The program's entry, shared by the shipped executable and the test build: the side-chat hook
// mode, or the guardian and the desktop application on GTK.

#include <functional>

#include "platform/gtk/gtk_framework.hpp"
#include "shell/setup.hpp"

namespace corvane::app {

struct EntryOptions {
    shell::RunOptions run;
    // The GTK framework's options, made once the context is known (the shipped program uses none).
    std::function<platform::gtk::FrameworkOptions()> framework_options;
};

[[nodiscard]] int run_entry(int argc, char** argv, EntryOptions const& options);

} // namespace corvane::app

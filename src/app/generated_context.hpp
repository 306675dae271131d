#pragma once
// The context settings an executable is built with: each executable compiles its own copy,
// generated from app_context.cpp.in by `corvane_app_context` (see CMakeLists.txt).

#include "shell/context.hpp"

namespace corvane::app {

[[nodiscard]] shell::ContextSettings generated_context_settings();

} // namespace corvane::app

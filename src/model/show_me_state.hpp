#pragma once

// The state a Show me fork keeps in its `state.json`: the renderer chosen and, per renderer, the
// turn its drawing was last made after.

#include <map>
#include <optional>
#include <string>

#include "model/enums.hpp"

namespace corvane::show_me {

struct State {
    std::optional<Renderer> renderer;
    std::map<Renderer, std::string> after_turn;  // written as an object keyed "views" / "page"

    bool operator==(State const&) const = default;
};

}  // namespace corvane::show_me

#pragma once

// The state a Show me fork keeps in its `state.json`: the renderer chosen and, per renderer, the
// turn its drawing was last made after.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "model/enums.hpp"

namespace corvane::show_me {

struct State {
    std::optional<Renderer> renderer;
    std::map<Renderer, std::string> after_turn;  // written as an object keyed "views" / "page"

    // Read from an object or an array of up to two elements; both keys may be missing.
    static constexpr std::string_view json_name = "State";
    static constexpr auto json_fields = std::tuple{
        json::field("renderer", &State::renderer, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("afterTurn", &State::after_turn, json::ReadAs::Defaulted),
    };

    bool operator==(State const&) const = default;
};

}  // namespace corvane::show_me

#pragma once

// A session's side chat as stored in its `state.json` and as answered to the page. The live
// parts (`working`, `continues`, `pending`) are written for the page and never read back.

#include <optional>
#include <string>
#include <vector>

#include "model/asks.hpp"
#include "model/enums.hpp"

namespace corvane {

struct SideChat {
    std::string name;
    std::string session;
    std::optional<std::string> forked_at;
    std::optional<std::string> conversation;
    std::optional<std::string> first_prompt;
    bool opened = false;
    bool told = false;
    std::optional<std::string> note;
    std::optional<std::string> opening;
    bool working = false;  // written only
    std::optional<StopReason> stop_reason;
    // `refusesCommands` is the constant true: written, never held.
    bool continues = false;                // written only
    std::vector<PendingRequest> pending;   // written only, left out when empty

    bool operator==(SideChat const&) const = default;
};

}  // namespace corvane

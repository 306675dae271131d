#pragma once

// A session's side chat as stored in its `state.json` and as answered to the page. The live
// parts (`working`, `continues`, `pending`) are written for the page and never read back.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "model/asks.hpp"
#include "model/enums.hpp"

namespace corvane {

// A key whose value is always `true`: it carries nothing of its own.
struct ConstantTrue {
    bool operator==(ConstantTrue const&) const = default;
};

}  // namespace corvane

template <>
struct corvane::json::Codec<corvane::ConstantTrue> {
    static void write(Writer& w, ConstantTrue) { w.boolean(true); }
    static nlohmann::json to_value(ConstantTrue) { return true; }
    static bool read(TextReader& r, ConstantTrue&) {
        bool ignored = false;
        return Codec<bool>::read(r, ignored);
    }
    static bool read(BufferedValue const& v, ConstantTrue&, ReadContext& cx) {
        bool ignored = false;
        return Codec<bool>::read(v, ignored, cx);
    }
    static bool read(nlohmann::json const& v, ConstantTrue&, ReadContext& cx) {
        bool ignored = false;
        return Codec<bool>::read(v, ignored, cx);
    }
};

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
    ConstantTrue refuses_commands;        // written only
    bool continues = false;               // written only
    std::vector<PendingRequest> pending;  // written only, left out when empty

    // Read back from the first ten keys; the live parts are skipped like unknown keys.
    static constexpr std::string_view json_name = "SideChat";
    static constexpr auto json_fields = std::tuple{
        json::field("name", &SideChat::name),
        json::field("session", &SideChat::session),
        json::field("forkedAt", &SideChat::forked_at, json::Presence::NullWhenAbsent),
        json::field("conversation", &SideChat::conversation, json::Presence::NullWhenAbsent),
        json::field("firstPrompt", &SideChat::first_prompt, json::Presence::NullWhenAbsent),
        json::field("opened", &SideChat::opened),
        json::field("told", &SideChat::told),
        json::field("note", &SideChat::note, json::Presence::NullWhenAbsent),
        json::field("opening", &SideChat::opening, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("working", &SideChat::working, json::ReadAs::Never),
        json::field("stopReason", &SideChat::stop_reason, json::Presence::NullWhenAbsent, json::ReadAs::Defaulted),
        json::field("refusesCommands", &SideChat::refuses_commands, json::ReadAs::Never),
        json::field("continues", &SideChat::continues, json::ReadAs::Never),
        json::field("pending", &SideChat::pending, json::Presence::OmitWhenEmpty, json::ReadAs::Never),
    };

    bool operator==(SideChat const&) const = default;
};

}  // namespace corvane

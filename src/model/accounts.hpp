#pragma once

// The service account a window is signed in with, its organisations, and the GitHub owner/name pair
// that pull requests and repositories name.

#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace corvane {

struct Organisation {
    std::string id{};
    std::string name{};

    bool operator==(Organisation const&) const = default;

    static constexpr std::string_view json_name = "Organisation";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Organisation::id),
        json::field("name", &Organisation::name),
    };
};

// `organisations` is read but never written: a stored account comes back with an empty list.
struct WindowAccount {
    std::string id{};
    std::string email{};
    std::optional<Organisation> organisation{};
    std::vector<Organisation> organisations{};

    bool operator==(WindowAccount const&) const = default;

    static constexpr std::string_view json_name = "WindowAccount";
    static constexpr auto json_fields = std::tuple{
        json::field("id", &WindowAccount::id),
        json::field("email", &WindowAccount::email),
        json::field("organisation", &WindowAccount::organisation, json::Presence::OmitWhenAbsent),
        json::field("organisations", &WindowAccount::organisations, json::read_only, json::ReadAs::Defaulted),
    };
};

struct GitHubName {
    std::string owner{};
    std::string name{};

    bool operator==(GitHubName const&) const = default;

    static constexpr std::string_view json_name = "GitHubName";
    static constexpr auto json_fields = std::tuple{
        json::field("owner", &GitHubName::owner),
        json::field("name", &GitHubName::name),
    };
};

// True when both lists have the same length and equal elements in order, compared byte for byte.
[[nodiscard]] bool string_pair_lists_equal(std::vector<Organisation> const& a, std::vector<Organisation> const& b);

}  // namespace corvane

#pragma once

// The service account a window is signed in with, its organisations, and the GitHub owner/name pair
// that pull requests and repositories name.

#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct Organisation {
    std::string id;
    std::string name;

    bool operator==(Organisation const&) const = default;
};

// `organisations` is read but never written: a stored account comes back with an empty list.
struct WindowAccount {
    std::string id;
    std::string email;
    std::optional<Organisation> organisation;
    std::vector<Organisation> organisations;

    bool operator==(WindowAccount const&) const = default;
};

struct GitHubName {
    std::string owner;
    std::string name;

    bool operator==(GitHubName const&) const = default;
};

// True when both lists have the same length and equal elements in order, compared byte for byte.
[[nodiscard]] bool string_pair_lists_equal(std::vector<Organisation> const& a, std::vector<Organisation> const& b);

}  // namespace corvane

#pragma once
// The application context: the fixed configuration the application is built from — its
// identity, the grants that decide which page may call which command, and its own assets.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/bridge.hpp"
#include "shell/updater/updater_download.hpp"

namespace corvane::shell {

inline constexpr std::string_view product_name = "Corvane";
inline constexpr std::string_view app_version = "0.1.64";
// An agent's remote-control address counts only when it begins with this; set by the build
// (CORVANE_REMOTE_CONTROL_PREFIX, checked there to be an https address ending in "/").
extern std::string_view const remote_control_prefix;
inline constexpr std::string_view release_identifier = "app.corvane.desktop";
inline constexpr std::string_view development_identifier = "app.corvane.desktop.dev";

// The window patterns every grant covers; look windows ("look-…") match none.
inline constexpr std::string_view granted_windows[] = {"main", "window-*"};

// What each build fixes at build time besides its identity: where its updates come from and
// the key they must be signed with. Never read from the environment.
struct ContextSettings {
    std::string update_endpoint;  // the manifest's address
    std::string update_pubkey;    // Base64 of the minisign public key file's text (152 characters)
    // Plain `http` packages on the loopback host: the test build only.
    PackageAddresses update_package_addresses = PackageAddresses::HttpsOnly;
};

struct AppContext {
    std::string identifier;
    std::string version;
    std::string deep_link_scheme;
    std::string update_endpoint;
    std::string update_pubkey;
    PackageAddresses update_package_addresses = PackageAddresses::HttpsOnly;

    // The application's own asset at `path` ("/offline.html"), none when it has no such asset.
    [[nodiscard]] std::optional<std::string_view> asset(std::string_view path) const;

    // The two grants: "remote" for pages of the site's origin (none when that origin is opaque),
    // "local" for the application's own pages (the app-asset origin).
    [[nodiscard]] std::vector<platform::Grant> grants(std::string const& site_origin) const;
};

// The context of this build (the identifier of a development build ends in ".desktop.dev").
[[nodiscard]] AppContext build_context(ContextSettings const& settings = {});

// Why the context could not be made; the run ends with its line.
struct ContextError {
    enum class Kind : std::uint8_t { NoThread, BuildFailed };
    Kind kind;

    [[nodiscard]] std::string_view message() const {
        return kind == Kind::NoThread ? "unable to create thread with 8MiB stack"
                                      : "the generated context failed during its creation";
    }
};

// Builds the context on a thread of its own with an 8 MiB stack, and waits for it.
[[nodiscard]] std::expected<AppContext, ContextError> make_context(ContextSettings const& settings);

// Whether the context is that of a development build.
[[nodiscard]] bool is_development(AppContext const& context);

} // namespace corvane::shell

#pragma once
// Self-update from the service's signed manifest. The manifest (`/desktop/latest.json`) names a
// version, the package's address and the package's minisign signature; a package is installed
// only when its signature checks against the public key of the build's settings, its trusted
// comment names the manifest's version, and that version is strictly greater than the running one.
//
// The concerns live apart: the manifest and versions (updater_manifest.hpp), the signature and
// what it binds (updater_signature.hpp), the download (updater_download.hpp) and the install
// (updater_install.hpp). This file holds the update state the page sees and the checks that
// move it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window/framework.hpp"
#include "shell/updater/updater_download.hpp"
#include "shell/updater/updater_install.hpp"
#include "shell/updater/updater_manifest.hpp"
#include "shell/updater/updater_signature.hpp"
#include "util/clock.hpp"

namespace corvane::shell {

inline constexpr std::chrono::seconds first_check_delay{3};
inline constexpr std::chrono::seconds check_interval{3600};
inline constexpr std::chrono::seconds min_check_spacing{900};
inline constexpr std::string_view update_manifest_path = "/desktop/latest.json";
inline constexpr std::string_view update_state_event = "updates:state";

struct UpdateSettings {
    std::string endpoint;       // the manifest's address
    std::string public_key;     // Base64 of the minisign public key's text (152 characters)
    std::string running_version;
    std::string service_host;   // named in the dialogs
    std::filesystem::path install_root;
    PackageAddresses package_addresses = PackageAddresses::HttpsOnly;
};

// What the page receives: {"version", "downloading"}, or null.
struct UpdateNotice {
    std::string version;
    bool downloading = false;
    bool operator==(UpdateNotice const&) const = default;
};
[[nodiscard]] std::string update_notice_json(std::optional<UpdateNotice> const& notice);

class Updater {
public:
    struct Hooks {
        std::function<void(std::optional<UpdateNotice> const&)> publish;  // the "updates:state" event
        // Shows a dialog without parent and gives the button pressed (the shell's DialogAsker).
        std::function<std::optional<std::string>(platform::MessageDialog)> ask;
        std::function<bool()> confirm_restart;                             // confirm_quit, restart kind
        std::function<void()> relaunch;                                    // does not return
    };

    Updater(UpdateSettings settings, std::unique_ptr<HttpClient> http, Hooks hooks, Clock const& clock = real_clock());

    // One complete check; `quiet` shows nothing.
    void check_and_download(bool quiet);
    // Starts a check on `spawn` when the last one is at least `minimum` old.
    void check_throttled(std::chrono::nanoseconds minimum, std::function<void(std::function<void()>)> const& spawn);
    [[nodiscard]] std::optional<UpdateNotice> notice() const;
    // `updates_restart`: confirm, install, relaunch.
    void install_and_relaunch();
    // At exit: a ready update is installed.
    void finish_at_exit();

private:
    // What the manifest offers: none when the running version is the latest.
    struct Offer {
        UpdateManifest manifest;
        SemVer running;
        MinisignKey key;
    };
    enum class CheckFailed : std::uint8_t { Settings, NoAnswer, Manifest };
    [[nodiscard]] std::expected<std::optional<Offer>, CheckFailed> check();
    void publish();
    void say(platform::MessageKind kind, std::string title, std::string message);

    UpdateSettings m_settings;
    std::unique_ptr<HttpClient> m_http;
    Hooks m_hooks;
    Clock const& m_clock;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_downloading;
    std::optional<VerifiedPackage> m_ready;
    std::optional<Clock::Instant> m_last_check;
    bool m_announce = false;
    bool m_installing = false;
};

}  // namespace corvane::shell

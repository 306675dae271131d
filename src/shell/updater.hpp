#pragma once
// Self-update from the service's signed manifest. The manifest (`/desktop/latest.json`) names a
// version, the package's address and the package's minisign signature; a package is installed
// only when its signature checks against the public key of the build's settings and its version
// is strictly greater than the running one.
//
// On Linux the package is a gzip tar archive of the installed application folder; it is unpacked
// under "{install root}/versions/{version}" and made current by replacing the "current" symbolic
// link in one rename, at restart or at exit.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dialog_asker.hpp"
#include "shell/quit_confirmation.hpp"
#include "util/clock.hpp"

namespace corvane::shell {

inline constexpr std::chrono::seconds first_check_delay{3};
inline constexpr std::chrono::seconds check_interval{3600};
inline constexpr std::chrono::seconds min_check_spacing{900};
inline constexpr std::string_view update_manifest_path = "/desktop/latest.json";
inline constexpr std::string_view update_state_event = "updates:state";

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], ordered by semantic-version precedence.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;
    [[nodiscard]] static std::optional<SemVer> parse(std::string_view text);
    friend std::strong_ordering operator<=>(SemVer const& a, SemVer const& b);
    friend bool operator==(SemVer const& a, SemVer const& b) { return (a <=> b) == 0; }
};

// A minisign public key: its id and its Ed25519 key.
struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
    // From the build's setting: Base64 of the public key file's text (comment line, key line).
    [[nodiscard]] static std::expected<MinisignKey, std::string> from_setting(std::string_view setting);
};

// Checks a minisign signature (the signature file's text) of `message`: the key id, the
// signature by its algorithm ("ED": over the BLAKE2b-512 of the message; "Ed": over the message),
// then the global signature over the signature and the trusted comment.
[[nodiscard]] std::expected<void, std::string> verify_minisign(MinisignKey const& key, std::string_view signature_file,
                                                               std::string_view message);

struct UpdateManifest {
    std::string version;
    std::string url;
    std::string signature;  // Base64 of the signature file's text
};
[[nodiscard]] std::expected<UpdateManifest, std::string> read_update_manifest(std::string_view text);

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// HTTP GETs; libcurl in the program, a double or a loopback server in tests.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    [[nodiscard]] virtual std::expected<HttpAnswer, std::string> get(std::string const& url,
                                                                     std::string const& accept) = 0;
};
[[nodiscard]] std::unique_ptr<HttpClient> make_curl_client();

struct UpdateSettings {
    std::string endpoint;       // the manifest's address
    std::string public_key;     // Base64 of the minisign public key's text (152 characters)
    std::string running_version;
    std::string service_host;   // named in the dialogs
    std::filesystem::path install_root;
};

struct AppContext;
// This build's settings, from its application context (made at build time; never read from the
// environment).
[[nodiscard]] UpdateSettings build_update_settings(AppContext const& context, std::filesystem::path install_root);

// Unpacks a package under the install root and makes it current in one atomic step.
[[nodiscard]] std::expected<void, std::string> install_package(std::filesystem::path const& install_root,
                                                               std::string const& version, std::string const& bytes);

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
        DialogAsker ask;                                                  // dialogs without parent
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
    struct Ready {
        std::string version;
        std::string bytes;
    };
    void publish();
    void say(platform::MessageKind kind, std::string title, std::string message);

    UpdateSettings m_settings;
    std::unique_ptr<HttpClient> m_http;
    Hooks m_hooks;
    Clock const& m_clock;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_downloading;
    std::optional<Ready> m_ready;
    std::optional<Clock::Instant> m_last_check;
    bool m_announce = false;
    bool m_installing = false;
};

}  // namespace corvane::shell

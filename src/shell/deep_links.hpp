#pragma once
// The build's deep-link scheme ("corvane", or "corvane-dev" in a development build): the links a
// launch carries, a second launch's hand-over, and the sign-in return.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/window/framework.hpp"
#include "url/url.hpp"

namespace corvane::shell {

inline constexpr std::string_view new_url_event = "deep-link://new-url";
inline constexpr std::string_view sign_in_return_path = "/console/desktop-sign-in/return";

// The site address with the sign-in return path and "ticket={}&state={}", when `link` is a sign-in
// link of `scheme` (host "auth"; last `ticket` and `state`, each non-empty of [A-Za-z0-9._-]).
[[nodiscard]] std::optional<Url> sign_in_return_url(Url const& link, std::string_view scheme, Url const& site);

// "a sign-in link" when there are exactly two arguments and the second begins with "{scheme}:",
// else "no link".
[[nodiscard]] std::string_view handover_kind(std::vector<std::string> const& arguments, std::string_view scheme);

// The deep-link facility: one configured scheme, the current link, and the listeners of
// "deep-link://new-url" (each given the event's payload, a JSON array of addresses).
class DeepLinks {
public:
    explicit DeepLinks(std::string scheme) : m_scheme(std::move(scheme)) {}

    [[nodiscard]] std::string const& scheme() const { return m_scheme; }
    // The links this process was started with (the arguments after the program's path).
    [[nodiscard]] std::vector<std::string> launch_links(std::vector<std::string> const& arguments) const;
    // Exactly two arguments whose second is an address of the scheme: it becomes the current
    // link and the listeners get the new-url payload.
    void handle_arguments(std::vector<std::string> const& arguments);
    void listen(std::function<void(std::string const& payload)> listener);
    [[nodiscard]] std::optional<std::string> current() const;

private:
    std::string m_scheme;
    mutable std::mutex m_mutex;
    std::optional<std::string> m_current;
    std::vector<std::function<void(std::string const&)>> m_listeners;
};

// A second launch handed its arguments over (main thread): the deep-link facility gets them, the
// diagnostic line is written (never the link itself), and the active window comes forward.
void on_second_launch(platform::WindowFramework& framework, DeepLinks* links, std::string_view scheme,
                      std::vector<std::string> const& arguments);

// The link listener: a new-url payload that carries a sign-in link sends the window named by its
// state (else the active window) to the return address, then focuses it.
void follow_sign_in_link(platform::WindowFramework& framework, std::string const& payload, std::string_view scheme,
                         Url const& site);

// The name of the application's `.desktop` entry (also its id for the desktop's docks):
// "{identifier}-{scheme}.desktop".
[[nodiscard]] std::string desktop_file_name(std::string_view identifier, std::string_view scheme);

// Why the scheme's links could not be claimed for the user; setup writes
// "[deep-link] could not claim the {}:// links: {}" with it and goes on.
struct ClaimError {
    std::string message;

    [[nodiscard]] static ClaimError home_unset() { return {"HOME is not set"}; }
    [[nodiscard]] static ClaimError home_relative() { return {"HOME is not an absolute path"}; }
    // "{action} {path}: {the system's text}", as "cannot write /x/mimeapps.list: Permission denied".
    [[nodiscard]] static ClaimError file(std::string_view action, std::filesystem::path const& path,
                                         std::error_code error);
};

// The line setup writes when the claim fails.
[[nodiscard]] std::string claim_failure_line(std::string_view scheme, ClaimError const& error);

// The `.desktop` entry that registers the scheme for the current user, under
// `{data_home}/applications`, and the scheme's default handler in `{config_home}/mimeapps.list`.
// Both files are written atomically in the folder of the file itself: when either name is a
// link (into a person's dotfiles), the link stays and its target gets the new text. In
// `mimeapps.list` only the scheme's line of "[Default Applications]" is added or changed; every
// other line stays byte for byte.
[[nodiscard]] std::string desktop_entry_text(std::string_view scheme, std::string_view executable);
[[nodiscard]] std::expected<void, ClaimError> register_scheme_for_user(std::string_view identifier,
                                                                       std::string_view scheme,
                                                                       std::filesystem::path const& executable,
                                                                       std::filesystem::path const& data_home,
                                                                       std::filesystem::path const& config_home);

// `mimeapps.list` with the scheme's default handler set to `desktop_file` (the text above).
[[nodiscard]] std::string with_default_handler(std::string_view list, std::string_view scheme,
                                               std::string_view desktop_file);

// The claim setup makes: the data and configuration homes from HOME, XDG_DATA_HOME and
// XDG_CONFIG_HOME (relative values are ignored, as the base-directory rules say), the program's
// own path, then `register_scheme_for_user`.
[[nodiscard]] std::expected<void, ClaimError> claim_scheme_for_user(std::string_view identifier,
                                                                    std::string_view scheme);
// The first step of setup: the claim, its failure written as one line (setup goes on).
void claim_scheme_links(std::string_view identifier, std::string_view scheme);

}  // namespace corvane::shell

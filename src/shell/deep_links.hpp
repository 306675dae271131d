#pragma once
// The build's deep-link scheme ("corvane", or "corvane-dev" in a development build): the links a
// launch carries, a second launch's hand-over, and the sign-in return.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/framework.hpp"
#include "shell/url.hpp"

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

// The `.desktop` entry that registers the scheme for the current user, under
// `{data_home}/applications`, and the scheme's default handler in `{config_home}/mimeapps.list`.
[[nodiscard]] std::string desktop_entry_text(std::string_view scheme, std::string_view executable);
[[nodiscard]] bool register_scheme_for_user(std::string_view identifier, std::string_view scheme,
                                            std::filesystem::path const& executable,
                                            std::filesystem::path const& data_home,
                                            std::filesystem::path const& config_home);

}  // namespace corvane::shell

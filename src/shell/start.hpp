#pragma once
// The site address windows aim at, and the address each window opens at.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace corvane::shell {

// The service's web address in a release build (a setting of the build).
[[nodiscard]] std::string release_site_address();
inline constexpr std::string_view development_site_address = "http://localhost:8787";

// The site address, as text without trailing "/" and parsed.
struct SiteAddress {
    std::string text;
    Url url;
};

// The deep-link scheme of the build.
[[nodiscard]] std::string scheme_name(bool development);

// An address of the start that does not parse; the program stops with `message()`.
struct StartError {
    enum class Kind : std::uint8_t { InvalidSiteAddress, InvalidStartAddress };
    Kind kind;
    std::string address;  // the text that did not parse
    UrlError reason;

    // "CORVANE_URL {} is not a valid URL: {}" (the site address), "computed start URL is invalid: {}"
    // (a window's start address), the second placeholder the parser's text.
    [[nodiscard]] std::string message() const;
};

// From `CORVANE_URL` (its value, when set and valid UTF-8), else the build's default.
[[nodiscard]] std::expected<SiteAddress, StartError> site_address(bool development,
                                                                   std::optional<std::string> const& env_value);

// The value of `CORVANE_URL`, none when unset.
[[nodiscard]] std::optional<std::string> corvane_url_from_environment();

// The path a window opens at, from its last project (the text of `last-project.txt` or the
// record's `lastProject`): the trimmed text when it is a project page ("/r/" and a non-empty
// project id), else "/console".
[[nodiscard]] std::string start_path(std::optional<std::string> const& project_text);

// The site address text followed by the path.
[[nodiscard]] std::expected<Url, StartError> start_address(std::string const& site_text,
                                                           std::optional<std::string> const& project_text);

// Which project each window shows (window label → project id).
class WindowProjects {
public:
    void set(std::string const& label, std::string project);
    void remove(std::string const& label);
    [[nodiscard]] std::optional<std::string> get(std::string const& label) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_projects;
};

// Records the project of a page address ("/r/{id}/…") for the window, or forgets it.
void note_window_project(WindowProjects& projects, std::string const& label, std::string const& address);


} // namespace corvane::shell

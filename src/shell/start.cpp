#include "shell/start.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace corvane::shell {

#ifndef CORVANE_SERVICE_HOST
#define CORVANE_SERVICE_HOST "corvane.app"
#endif

std::string release_site_address() { return std::string("https://") + CORVANE_SERVICE_HOST; }

std::string scheme_name(bool development) { return development ? "corvane-dev" : "corvane"; }

std::optional<std::string> corvane_url_from_environment() {
    char const* value = std::getenv("CORVANE_URL");
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::string StartError::message() const {
    if (kind == Kind::InvalidSiteAddress)
        return fmt::format("CORVANE_URL {} is not a valid URL: {}", address, reason.message());
    return fmt::format("computed start URL is invalid: {}", reason.message());
}

std::expected<SiteAddress, StartError> site_address(bool development, std::optional<std::string> const& env_value) {
    std::string candidate;
    if (env_value && is_valid_utf8(*env_value))
        candidate = *env_value;
    else
        candidate = development ? std::string(development_site_address) : release_site_address();
    while (!candidate.empty() && candidate.back() == '/')
        candidate.pop_back();
    auto parsed = Url::parse(candidate);
    if (!parsed)
        return std::unexpected(StartError{StartError::Kind::InvalidSiteAddress, candidate, parsed.error()});
    return SiteAddress{std::move(candidate), std::move(*parsed)};
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string start_path(std::optional<std::string> const& project_text) {
    if (!project_text)
        return "/console";
    auto project = trim(*project_text);
    // A project page names its project: "/r/" alone is no project (it would open outside).
    if (project.starts_with("/r/") && project.size() > 3 && project[3] != '/' && project[3] != '?' &&
        project[3] != '#')
        return std::string(project);
    return "/console";
}

std::expected<Url, StartError> start_address(std::string const& site_text,
                                             std::optional<std::string> const& project_text) {
    std::string address = site_text + start_path(project_text);
    auto parsed = Url::parse(address);
    if (!parsed)
        return std::unexpected(StartError{StartError::Kind::InvalidStartAddress, std::move(address), parsed.error()});
    return std::move(*parsed);
}

void WindowProjects::set(std::string const& label, std::string project) {
    std::lock_guard lock(m_mutex);
    m_projects[label] = std::move(project);
}

void WindowProjects::remove(std::string const& label) {
    std::lock_guard lock(m_mutex);
    m_projects.erase(label);
}

std::optional<std::string> WindowProjects::get(std::string const& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_projects.find(label);
    if (it == m_projects.end())
        return std::nullopt;
    return it->second;
}

void note_window_project(WindowProjects& projects, std::string const& label, std::string const& address) {
    if (auto url = Url::parse(address)) {
        if (auto segments = url->path_segments();
            segments && segments->size() >= 2 && (*segments)[0] == "r" && !(*segments)[1].empty()) {
            projects.set(label, std::string((*segments)[1]));
            return;
        }
    }
    projects.remove(label);
}

} // namespace corvane::shell

#include "shell/deep_links.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/window/reply.hpp"
#include "model/url_list.hpp"
#include "shell/windows.hpp"

namespace corvane::shell {

namespace {

bool is_sign_in_value(std::string const& value) {
    if (value.empty()) return false;
    for (char const c : value) {
        bool const ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<Url> sign_in_return_url(Url const& link, std::string_view scheme, Url const& site) {
    if (link.scheme() != scheme || link.host() != "auth") return std::nullopt;
    std::optional<std::string> ticket;
    std::optional<std::string> state;
    for (auto& [name, value] : link.query_pairs()) {
        if (name == "ticket") ticket = value;
        else if (name == "state") state = value;
    }
    if (!ticket || !is_sign_in_value(*ticket) || !state || !is_sign_in_value(*state)) return std::nullopt;
    Url out = site;
    out.set_path(sign_in_return_path);
    auto const query = fmt::format("ticket={}&state={}", *ticket, *state);
    out.set_query(query);
    return out;
}

std::string_view handover_kind(std::vector<std::string> const& arguments, std::string_view scheme) {
    if (arguments.size() == 2 && arguments[1].size() > scheme.size() && arguments[1].starts_with(scheme) &&
        arguments[1][scheme.size()] == ':')
        return "a sign-in link";
    return "no link";
}

std::vector<std::string> DeepLinks::launch_links(std::vector<std::string> const& arguments) const {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto parsed = parse_absolute_url(arguments[i]);
        if (parsed && parsed->scheme == m_scheme) links.push_back(parsed->href);
    }
    return links;
}

void DeepLinks::handle_arguments(std::vector<std::string> const& arguments) {
    if (arguments.size() != 2) return;
    auto parsed = parse_absolute_url(arguments[1]);
    if (!parsed || parsed->scheme != m_scheme) return;
    std::string payload = "[";
    payload += platform::json_quote(parsed->href);
    payload += "]";
    std::vector<std::function<void(std::string const&)>> listeners;
    {
        std::lock_guard lock(m_mutex);
        m_current = parsed->href;
        listeners = m_listeners;
    }
    for (auto const& listener : listeners) listener(payload);
}

void DeepLinks::listen(std::function<void(std::string const& payload)> listener) {
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
}

std::optional<std::string> DeepLinks::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

void on_second_launch(platform::WindowFramework& framework, DeepLinks* links, std::string_view scheme,
                      std::vector<std::string> const& arguments) {
    if (links != nullptr) links->handle_arguments(arguments);
    fmt::print(stderr, "[single-instance] a second launch handed over {}\n", handover_kind(arguments, scheme));
    if (auto* window = main_window(framework)) {
        window->unminimize();
        window->set_focus();
    }
}

void follow_sign_in_link(platform::WindowFramework& framework, std::string const& payload, std::string_view scheme,
                         Url const& site) {
    auto links = read_url_list(payload);
    if (!links) return;
    for (auto const& link : *links) {
        auto parsed = Url::parse(link.href);
        if (!parsed) continue;
        auto target = sign_in_return_url(*parsed, scheme, site);
        if (!target) continue;
        platform::Window* window = nullptr;
        if (auto label = window_label_from_state(*parsed)) window = framework.window(*label);
        if (window == nullptr) window = main_window(framework);
        if (window == nullptr) return;
        auto const shown = window->current_address();
        std::optional<Url> shown_url;
        if (shown) {
            if (auto u = Url::parse(*shown)) shown_url = std::move(*u);
        }
        if (shown_url && is_local_page(*shown_url, platform::app_asset_scheme))
            window->evaluate_script(fmt::format("window.__CORVANE_GO({})", platform::json_quote(target->text())));
        else
            window->navigate(target->text());
        window->unminimize();
        window->set_focus();
        return;
    }
}

std::string desktop_entry_text(std::string_view scheme, std::string_view executable) {
    // Exec arguments are quoted by the desktop-entry rules: inside double quotes, `"`, `` ` ``, `$`
    // and `\` are escaped with a backslash (and the backslash doubled once more for the file).
    std::string quoted = "\"";
    for (char const c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        quoted += c;
    }
    quoted += "\"";
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Corvane\n"
        "Exec={} %u\n"
        "NoDisplay=true\n"
        "Terminal=false\n"
        "MimeType=x-scheme-handler/{};\n",
        quoted, scheme);
}

std::string desktop_file_name(std::string_view identifier, std::string_view scheme) {
    return fmt::format("{}-{}.desktop", identifier, scheme);
}

bool register_scheme_for_user(std::string_view identifier, std::string_view scheme,
                              std::filesystem::path const& executable, std::filesystem::path const& data_home,
                              std::filesystem::path const& config_home) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path const applications = data_home / "applications";
    fs::create_directories(applications, error);
    if (error) return false;
    std::string const file_name = desktop_file_name(identifier, scheme);
    {
        std::ofstream out(applications / file_name, std::ios::binary | std::ios::trunc);
        out << desktop_entry_text(scheme, executable.string());
        if (!out) return false;
    }
    // The default handler: our line in "[Default Applications]", any earlier one for the scheme
    // replaced, everything else kept.
    fs::create_directories(config_home, error);
    if (error) return false;
    fs::path const list = config_home / "mimeapps.list";
    std::string const key = fmt::format("x-scheme-handler/{}=", scheme);
    std::vector<std::string> lines;
    {
        std::ifstream in(list, std::ios::binary);
        for (std::string line; std::getline(in, line);)
            if (!line.starts_with(key)) lines.push_back(line);
    }
    std::string const entry = key + file_name;
    bool placed = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "[Default Applications]") {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, entry);
            placed = true;
            break;
        }
    }
    if (!placed) {
        lines.push_back("[Default Applications]");
        lines.push_back(entry);
    }
    fs::path const temp = list.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        for (auto const& line : lines) out << line << '\n';
        if (!out) return false;
    }
    fs::rename(temp, list, error);
    return !error;
}

}  // namespace corvane::shell

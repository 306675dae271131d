/*
 * Handles the links of the build's own scheme, from claiming them on the desktop to acting on
 * them. When a second launch hands over its arguments, DeepLinks checks and stores the link and
 * gives its listeners a JSON payload; follow_sign_in_link reads such a payload and takes a window
 * to the site's return address. The claiming half runs from claim_scheme_links through
 * claim_scheme_for_user, which finds the folders, to register_scheme_for_user, which writes the
 * desktop entry and then the default handler. DeepLinks guards its current link and listener list
 * with one mutex.
 */
#include "shell/deep_links.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "json/ascii.hpp"
#include "platform/window/reply.hpp"
#include "model/url_list.hpp"
#include "shell/windows.hpp"
#include "store/store_files.hpp"
#include "util/log_lines.hpp"
#include "util/paths.hpp"

namespace corvane::shell {

namespace {

// The accepted characters need no escaping in a query, which is why sign_in_return_url can put the
// values in as they are: none can contain "&", "=", "%" or "#".
bool is_sign_in_value(std::string const& value) {
    if (value.empty()) return false;
    for (char const c : value) {
        bool const ok = json::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<Url> sign_in_return_url(Url const& link, std::string_view scheme, Url const& site) {
    if (link.scheme() != scheme || link.hostname() != "auth") return std::nullopt;
    std::optional<std::string> ticket;
    std::optional<std::string> state;
    for (auto& [name, value] : link.query_pairs()) {
        if (name == "ticket") ticket = value;
        else if (name == "state") state = value;
    }
    if (!ticket || !is_sign_in_value(*ticket) || !state || !is_sign_in_value(*state)) return std::nullopt;
    Url out = site;
    out.set_pathname(sign_in_return_path);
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
    // Index 0 is the program's path. Unlike handle_arguments, this accepts any number of arguments
    // and skips those that do not parse or have another scheme.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto parsed = Url::parse(arguments[i]);
        if (parsed && parsed->scheme() == m_scheme) links.push_back(parsed->href());
    }
    return links;
}

void DeepLinks::handle_arguments(std::vector<std::string> const& arguments) {
    if (arguments.size() != 2) return;
    auto parsed = Url::parse(arguments[1]);
    if (!parsed || parsed->scheme() != m_scheme) return;
    // The page gets the link as the URL Standard writes it ("corvane://auth?x=1" unchanged).
    std::string payload = "[";
    payload += platform::json_quote(parsed->href());
    payload += "]";
    // The listeners are copied under the lock and called after it is released. std::mutex is not
    // recursive, so a listener that called current() or listen() with the lock held would
    // deadlock. The current link is already stored by then.
    std::vector<std::function<void(std::string const&)>> listeners;
    {
        std::lock_guard lock(m_mutex);
        m_current = parsed->href();
        listeners = m_listeners;
    }
    for (auto const& listener : listeners) listener(payload);
}

void DeepLinks::listen(std::function<void(std::string const& payload)> listener) {
    std::lock_guard lock(m_mutex);
    // A new listener is not told of a link that arrived earlier; current() gives that one.
    m_listeners.push_back(std::move(listener));
}

std::optional<std::string> DeepLinks::current() const {
    std::lock_guard lock(m_mutex);
    // Only handle_arguments sets this, so the links found by launch_links do not show up here.
    return m_current;
}

void on_second_launch(platform::WindowFramework& framework, DeepLinks* links, std::string_view scheme,
                      std::vector<std::string> const& arguments) {
    // Without a link facility the launch is still logged and the window still comes forward.
    if (links != nullptr) links->handle_arguments(arguments);
    log_line(fmt::format("[single-instance] a second launch handed over {}", handover_kind(arguments, scheme)));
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
        auto target = sign_in_return_url(link, scheme, site);
        // Links that are not sign-in links are passed over; the first one that is decides the
        // window, and the rest of the payload is ignored.
        if (!target) continue;
        platform::Window* window = nullptr;
        // The label read from the link may name a window that no longer exists, so the lookup can
        // give null and the main window takes over.
        if (auto label = window_label_from_state(link)) window = framework.window(*label);
        if (window == nullptr) window = main_window(framework);
        if (window == nullptr) return;
        auto const shown = window->current_address();
        std::optional<Url> shown_url;
        if (shown) {
            if (auto u = Url::parse(*shown)) shown_url = std::move(*u);
        }
        // A window showing one of the application's own pages gets the address through that page's
        // script function, with JSON quoting making it a string literal. Any other window is
        // navigated directly, including one whose address is unknown or does not parse.
        if (shown_url && is_local_page(*shown_url, platform::app_asset_scheme))
            window->evaluate_script(fmt::format("window.__CORVANE_GO({})", platform::json_quote(target->href())));
        else
            window->navigate(target->href());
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
    // The desktop replaces "%u" with a single link, so the started program gets its path and one
    // argument, the two-argument form that handle_arguments and handover_kind expect.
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
    // The same name is used for the file and for the handler line in mimeapps.list, so both must
    // come from here. An example is "app.corvane.desktop-corvane.desktop".
    return fmt::format("{}-{}.desktop", identifier, scheme);
}

ClaimError ClaimError::file(std::string_view action, std::filesystem::path const& path, std::error_code error) {
    return {fmt::format("{} {}: {}", action, path.string(), error.message())};
}

std::string claim_failure_line(std::string_view scheme, ClaimError const& error) {
    return fmt::format("[deep-link] could not claim the {}:// links: {}", scheme, error.message);
}

namespace {

namespace fs = std::filesystem;

// The whole file, or empty when there is none yet.
std::expected<std::string, ClaimError> read_if_present(fs::path const& path) {
    auto text = posix_store_files()->read(path);
    if (text) return std::move(*text);
    // Only a missing file counts as empty. Any other failure stays an error; otherwise an
    // unreadable mimeapps.list would look empty and be rewritten with nothing but our entry.
    if (text.error() == std::errc::no_such_file_or_directory) return std::string();
    return std::unexpected(ClaimError::file("cannot read", path, text.error()));
}

// Writes `text` to the file `path` names: a link keeps pointing where it did.
std::expected<void, ClaimError> write_through_link(fs::path const& path, std::string_view text) {
    fs::path const target = link_target(path);
    if (auto written = write_file_atomically(*posix_store_files(), target, text); !written)
        return std::unexpected(ClaimError::file("cannot write", target, written.error()));
    return {};
}

std::string_view without_line_end(std::string_view line) {
    // The line feed must go first, since a carriage return is at the end only after that:
    // "a=b\r\n" becomes "a=b". with_default_handler uses the length of what is left to find the
    // line end again.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// "key=…", "key =…": the line sets `key`.
bool sets_key(std::string_view line, std::string_view key) {
    if (!line.starts_with(key)) return false;
    // Looking for "=" right after the key rejects longer keys. With "x-scheme-handler/corvane",
    // the line "x-scheme-handler/corvane-dev=x" leaves "-dev=x" and does not match.
    std::string_view const rest = trimmed(line.substr(key.size()));
    return rest.starts_with('=');
}

}  // namespace

// Copies the list line by line and ends in one of three ways: our line was replaced where it
// stood, it is inserted under the first "[Default Applications]" header, or a new group is
// appended. Running it on its own output changes nothing, which lets register_scheme_for_user skip
// the write.
std::string with_default_handler(std::string_view list, std::string_view scheme, std::string_view desktop_file) {
    std::string const key = fmt::format("x-scheme-handler/{}", scheme);
    std::string const entry = fmt::format("{}={}", key, desktop_file);
    std::string out;
    out.reserve(list.size() + entry.size() + 32);
    bool in_defaults = false;
    bool placed = false;
    std::optional<std::size_t> after_header;
    while (!list.empty()) {
        auto const end = list.find('\n');
        std::string_view const line = end == std::string_view::npos ? list : list.substr(0, end + 1);
        list.remove_prefix(line.size());
        std::string_view const content = without_line_end(line);
        if (trimmed(content).starts_with('[')) {
            in_defaults = trimmed(content) == "[Default Applications]";
            out += line;
            // The offset is a position in `out`, and stays valid because the loop only appends. A
            // header that ends the file without a line feed gets one, so that the entry starts on
            // its own line.
            if (in_defaults && !after_header) {
                if (!line.ends_with('\n')) out += '\n';
                after_header = out.size();
            }
            continue;
        }
        // `placed` is not reset at a header, so a repeat in a later group of the same name is
        // dropped too. The same key in other groups, such as added associations, is copied
        // untouched.
        if (in_defaults && sets_key(content, key)) {
            // Our line changes in place, with its own line end; a repeat of it in the group goes.
            if (!placed) {
                out += entry;
                out += line.substr(content.size());
                placed = true;
            }
            continue;
        }
        out += line;
    }
    if (placed) return out;
    if (after_header) {
        out.insert(*after_header, entry + "\n");
        return out;
    }
    // An empty list skips this and becomes just the header and the entry.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += "[Default Applications]\n" + entry + "\n";
    return out;
}

std::expected<void, ClaimError> register_scheme_for_user(std::string_view identifier, std::string_view scheme,
                                                         std::filesystem::path const& executable,
                                                         std::filesystem::path const& data_home,
                                                         std::filesystem::path const& config_home) {
    std::error_code error;
    fs::path const applications = data_home / "applications";
    fs::create_directories(applications, error);
    if (error) return std::unexpected(ClaimError::file("cannot create", applications, error));
    std::string const file_name = desktop_file_name(identifier, scheme);
    fs::path const entry = applications / file_name;
    std::string const entry_text = desktop_entry_text(scheme, executable.string());
    auto old_entry = read_if_present(link_target(entry));
    if (!old_entry) return std::unexpected(old_entry.error());
    // An entry that already has the right text is not written again. It is handled before the
    // list, so the list is not pointed at an entry that could not be written.
    if (*old_entry != entry_text) {
        if (auto written = write_through_link(entry, entry_text); !written) return written;
    }

    fs::create_directories(config_home, error);
    if (error) return std::unexpected(ClaimError::file("cannot create", config_home, error));
    fs::path const list = config_home / "mimeapps.list";
    auto text = read_if_present(link_target(list));
    if (!text) return std::unexpected(text.error());
    std::string const updated = with_default_handler(*text, scheme, file_name);
    if (updated == *text) return {};
    return write_through_link(list, updated);
}

std::expected<void, ClaimError> claim_scheme_for_user(std::string_view identifier, std::string_view scheme) {
    auto absolute = [](char const* name) -> std::optional<fs::path> {
        char const* value = std::getenv(name);
        // The test for "/" also turns away an empty value, whose first character is the
        // terminator.
        if (value == nullptr || value[0] != '/') return std::nullopt;
        return fs::path(value);
    };
    auto data_home = absolute("XDG_DATA_HOME");
    auto config_home = absolute("XDG_CONFIG_HOME");
    // HOME matters only when one of the two is missing. With XDG_DATA_HOME=/d and HOME=/home/u,
    // the folders are /d and /home/u/.config; with both set to absolute paths, HOME may be unset.
    if (!data_home || !config_home) {
        char const* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return std::unexpected(ClaimError::home_unset());
        if (home[0] != '/') return std::unexpected(ClaimError::home_relative());
        if (!data_home) data_home = fs::path(home) / ".local/share";
        if (!config_home) config_home = fs::path(home) / ".config";
    }
    std::error_code error;
    // This link names the running program itself, whatever name or relative path it was started
    // by, so the entry gets an absolute path.
    fs::path const executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(ClaimError::file("cannot read", "/proc/self/exe", error));
    return register_scheme_for_user(identifier, scheme, executable, *data_home, *config_home);
}

void claim_scheme_links(std::string_view identifier, std::string_view scheme) {
    if (auto claimed = claim_scheme_for_user(identifier, scheme); !claimed)
        log_line(claim_failure_line(scheme, claimed.error()));
}

}  // namespace corvane::shell

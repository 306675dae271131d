/*
 * Answers the shell's two URI schemes, one for made pages and one for kept images.
 * register_shell_schemes wraps serve_page and serve_image in a common handler that finds the
 * sessions folder, queues the work on the pool and sends the response from there. Both functions
 * reduce the address to a local path first, and an address or name they do not accept ends in a
 * 404. Pages go out under the content policy built by page_csp.
 */
#include "shell/uri_schemes.hpp"

#include <iterator>

#include "previews/show_me_store.hpp"
#include "store/kept_images.hpp"
#include "url/url.hpp"
#include "shell/windows.hpp"
#include "util/ids.hpp"

namespace corvane::shell {

namespace fs = std::filesystem;

namespace {

platform::SchemeResponse status_only(int status) {
    platform::SchemeResponse response;
    response.status = status;
    return response;
}

platform::SchemeResponse not_found() { return status_only(404); }

// The path of a request of our scheme at host "localhost", without its query; none otherwise.
std::optional<std::string> local_path(std::string const& address) {
    auto url = Url::parse(address);
    // Callers drop the first character of the result without a check, so a path that does not
    // begin with "/" must stop here.
    if (!url || url->hostname() != "localhost" || !url->pathname().starts_with("/")) return std::nullopt;
    return url->pathname();
}

// Two lower-case hex digits for each of a SHA-256's 32 bytes. The name later becomes part of a
// file path, and this form leaves no room for "/" or ".".
bool is_image_name(std::string_view name) {
    if (name.size() != 64) return false;
    for (char const c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// Does not check `id` itself; serve_page calls it with ids that passed is_store_id.
std::optional<std::string> StoreShowMeViews::read_view(fs::path const& sessions, std::string const& id) {
    return read_show_me_view_of(sessions, id);
}

std::string page_csp() {
    std::string sources;
    for (auto const source : page_script_sources) {
        if (!sources.empty()) sources += ' ';
        sources += source;
    }
    // The second entry holds a place for script-src, which the loop below builds from the joined
    // sources. The loop finds it by position, so a directive inserted before it must move the
    // index too.
    std::string_view const directives[] = {
        "default-src 'none'", "", "style-src 'unsafe-inline'", "img-src data: blob:", "font-src data:",
        "connect-src 'none'", "media-src data: blob:", "form-action 'none'", "base-uri 'none'",
        "sandbox allow-scripts",
    };
    std::string out;
    for (std::size_t i = 0; i < std::size(directives); ++i) {
        if (i > 0) out += "; ";
        if (i == 1) out += "script-src 'unsafe-inline' 'unsafe-eval' " + sources;
        else out += directives[i];
    }
    return out;
}

// The "look/" prefix cannot hide a "Show me" id, since a store id has no "/".
platform::SchemeResponse serve_page(fs::path const& sessions, std::string const& address, LookPages const& pages,
                                    ShowMeViews& views) {
    auto path = local_path(address);
    if (!path) return not_found();
    std::string_view const rest = std::string_view(*path).substr(1);
    std::optional<std::string> html;
    if (rest.size() >= 5 && rest.starts_with("look/")) {
        html = pages.page(percent_decode(rest.substr(5)));
    } else {
        // Only the store's id form reaches the reader: anything else (a "..%2F.." included) could
        // name a file outside the store.
        std::string const id = percent_decode(rest);
        // Checked after decoding: "a%2Fb" has become "a/b" by now and is refused.
        if (is_store_id(id)) html = views.read_view(sessions, id);
    }
    if (!html) return not_found();
    return platform::SchemeResponse{
        .status = 200,
        .content_type = "text/html; charset=utf-8",
        .body = std::move(*html),
        .headers = {{"Cache-Control", "no-store"},
                    {"Content-Security-Policy", page_csp()},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Referrer-Policy", "no-referrer"}},
    };
}

platform::SchemeResponse serve_image(fs::path const& sessions, std::string const& address) {
    auto path = local_path(address);
    if (!path) return not_found();
    // Taken without percent-decoding, so a name with an escape in it fails the hex test.
    std::string const name = path->substr(1);
    if (!is_image_name(name)) return not_found();
    // The store's own reader of kept images: a regular file only, opened without blocking (a FIFO
    // must not hold a scheme worker), within the store's limit, and never through a link (the
    // folder holds only files the store wrote, so a link there leads out of it).
    for (auto const& kind : image_types) {
        // The address carries no file type, so the kinds are tried in the order of image_types and
        // the first readable file decides the content type.
        auto found = read_kept_image_file(sessions / "images", name, kind);
        if (!found) continue;
        return platform::SchemeResponse{
            .status = 200,
            .content_type = std::string(found->second),
            .body = std::move(found->first),
            .headers = {{"Cache-Control", std::string(image_cache_control)}},
        };
    }
    return not_found();
}

void register_shell_schemes(platform::WindowFramework& framework, WorkerPool& pool, ShowMeViews& views) {
    // `build` is held by value because the handler runs long after this function has returned; the
    // framework and the pool are held by reference and must still exist then.
    auto serve = [&framework, &pool](auto build) {
        return [&framework, &pool, build](std::string const& address, platform::SchemeResponder respond) {
            auto data_dir = framework.app_data_dir();
            if (!data_dir) {
                respond(not_found());
                return;
            }
            fs::path const sessions = *data_dir / "sessions";
            // The task owns copies of the path, the address and the responder, as the handler
            // returns before a worker gets to it.
            bool const queued = pool.submit([sessions, address, respond, build] { respond(build(sessions, address)); });
            // A pool that takes no more work still gets the request an answer.
            if (!queued) respond(status_only(503));
        };
    };
    framework.register_async_uri_scheme(
        std::string(platform::page_scheme), serve([&views](fs::path const& sessions, std::string const& address) {
            return serve_page(sessions, address, look_pages(), views);
        }));
    framework.register_async_uri_scheme(std::string(image_scheme),
                                        serve([](fs::path const& sessions, std::string const& address) {
                                            return serve_image(sessions, address);
                                        }));
}

}  // namespace corvane::shell

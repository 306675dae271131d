#pragma once
// The program's own URI schemes: `corvane-page` serves the pages it makes (look pages, "Show me"
// views), `corvane-image` the images the store keeps under the SHA-256 of their bytes. On Linux
// their addresses are `{scheme}://localhost/{path}` (platform/window/uri_scheme.hpp).

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window/framework.hpp"
#include "previews/look_pages.hpp"
#include "shell/workers.hpp"
#include "store/session_store.hpp"

namespace corvane::shell {

inline constexpr std::string_view image_scheme = "corvane-image";
inline constexpr std::string_view image_cache_control = "public, max-age=31536000, immutable";

// The script libraries a made page may load (a setting of the build).
inline constexpr std::string_view page_script_sources[] = {
    "https://cdnjs.cloudflare.com",
    "https://cdn.jsdelivr.net/npm/",
    "https://unpkg.com",
};

// "Show me" views by id, read from the sessions folder. The previews provide the real reader.
class ShowMeViews {
public:
    virtual ~ShowMeViews() = default;
    [[nodiscard]] virtual std::optional<std::string> read_view(std::filesystem::path const& sessions,
                                                               std::string const& id) = 0;
};

// Answers no view (every "Show me" id is a 404) until the previews provide theirs.
class NoShowMeViews final : public ShowMeViews {
public:
    std::optional<std::string> read_view(std::filesystem::path const&, std::string const&) override {
        return std::nullopt;
    }
};

// The views the Show me store keeps: a session's page view.
class StoreShowMeViews final : public ShowMeViews {
public:
    std::optional<std::string> read_view(std::filesystem::path const& sessions, std::string const& id) override;
};

// A "Show me" id is a store id (1 to 128 of [A-Za-z0-9_-]): the store's own rule, so that the
// scheme and the Show me store cannot disagree.
using corvane::is_store_id;

[[nodiscard]] std::string page_csp();
[[nodiscard]] platform::SchemeResponse serve_page(std::filesystem::path const& sessions, std::string const& address,
                                                  LookPages const& pages, ShowMeViews& views);
[[nodiscard]] platform::SchemeResponse serve_image(std::filesystem::path const& sessions, std::string const& address);

// Registers both schemes with the framework; requests are answered on `pool`. `pool` and `views`
// outlive the framework's event loop.
void register_shell_schemes(platform::WindowFramework& framework, WorkerPool& pool, ShowMeViews& views);

}  // namespace corvane::shell

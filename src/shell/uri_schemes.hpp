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
#include "shell/workers.hpp"

namespace corvane::shell {

inline constexpr std::string_view image_scheme = "corvane-image";
inline constexpr std::string_view image_cache_control = "public, max-age=31536000, immutable";

// The script libraries a made page may load (a setting of the build).
inline constexpr std::string_view page_script_sources[] = {
    "https://cdnjs.cloudflare.com",
    "https://cdn.jsdelivr.net/npm/",
    "https://unpkg.com",
};

// The pages look windows load, by id (16 hexadecimal digits). Lives as long as the program.
class LookPages {
public:
    [[nodiscard]] std::string register_page(std::string html);
    void set(std::string const& id, std::string html);
    void remove(std::string const& id);
    [[nodiscard]] std::optional<std::string> page(std::string const& id) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_pages;
};

[[nodiscard]] LookPages& look_pages();
// Registers a page with the program's registry and gives its id.
[[nodiscard]] std::string register_look_page(std::string html);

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

// A "Show me" id: 1 to 128 of [A-Za-z0-9_-].
[[nodiscard]] bool is_store_id(std::string_view id);

[[nodiscard]] std::string page_csp();
[[nodiscard]] platform::SchemeResponse serve_page(std::filesystem::path const& sessions, std::string const& address,
                                                  LookPages const& pages, ShowMeViews& views);
[[nodiscard]] platform::SchemeResponse serve_image(std::filesystem::path const& sessions, std::string const& address);

// Registers both schemes with the framework; requests are answered on `pool`. `pool` and `views`
// outlive the framework's event loop.
void register_shell_schemes(platform::WindowFramework& framework, WorkerPool& pool, ShowMeViews& views);

}  // namespace corvane::shell

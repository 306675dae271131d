#pragma once
// The update manifest (`/desktop/latest.json` on the service) and the versions it names.
//
//   auto manifest = TRY(read_update_manifest(body));      // {"version", "url", "signature"}
//   if (*SemVer::parse(manifest.version) > running) ...

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], ordered by semantic-version precedence.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;
    [[nodiscard]] static std::optional<SemVer> parse(std::string_view text);
    friend std::strong_ordering operator<=>(SemVer const& a, SemVer const& b);
    friend bool operator==(SemVer const& a, SemVer const& b) { return (a <=> b) == 0; }
};

struct UpdateManifest {
    std::string version;
    std::string url;
    std::string signature;  // Base64 of the signature file's text
};

struct ManifestError {
    enum class Kind : std::uint8_t { Unreadable, BadVersion };
    Kind kind;
    [[nodiscard]] std::string_view message() const;
};

// The manifest's text; its version must be a semantic version (it also names a folder).
[[nodiscard]] std::expected<UpdateManifest, ManifestError> read_update_manifest(std::string_view text);

}  // namespace corvane::shell

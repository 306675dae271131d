/*
 * Reads the manifest's JSON, and parses and orders version texts. read_update_manifest maps the
 * JSON onto a private record, accepts it only if SemVer::parse takes the version, and hands the
 * three texts on unchanged; the address and the signature are not examined here. Parsing and
 * comparing share the same number function, so an all-digit identifier that was accepted also
 * compares as a number. Text that breaks a rule gives no value at all rather than a partly filled
 * one.
 */
#include "shell/updater/updater_manifest.hpp"

#include <charconv>
#include <tuple>

#include "json/ascii.hpp"
#include "json/json.hpp"

namespace corvane::shell {

namespace {

// Takes digits only and must use up the whole text: "0" and "10" pass, while "", "01", "+1" and
// "1a" do not. A value past 64 bits gives none instead of wrapping.
std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool identifier_ok(std::string_view id) {
    if (id.empty()) return false;
    for (char const c : id)
        if (!(json::is_ascii_alnum(c) || c == '-')) return false;
    return true;
}

// Gives at least one piece and keeps empty ones: "1..2" gives "1", "" and "2", which lets the
// callers refuse doubled or trailing dots. The pieces point into the text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto const at = text.find(sep);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

struct ManifestRecord {
    std::string version;
    std::string url;
    std::string signature;
    static constexpr std::string_view json_name = "UpdateManifest";
    static constexpr auto json_fields = std::tuple{
        json::field("version", &ManifestRecord::version),
        json::field("url", &ManifestRecord::url),
        json::field("signature", &ManifestRecord::signature),
    };
};

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
    // The build part is cut off first because it may hold a '-' itself: "1.0.0+a-b" has no
    // pre-release. It is checked but not stored, so it plays no part in the ordering.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer out;
    // The first '-' divides and later ones belong to the identifiers: "1.2.3-rc-x.1" gives 1.2.3
    // with "rc-x" and "1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_ok(id)) return std::nullopt;
            bool const numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
            // This also refuses digits too large for 64 bits, which the comparison would otherwise
            // order as text.
            if (numeric && !number(id)) return std::nullopt;  // no leading zeros
            out.prerelease.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto parts = split(text, '.');
    if (parts.size() != 3) return std::nullopt;
    auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    out.major = *major;
    out.minor = *minor;
    out.patch = *patch;
    return out;
}

std::strong_ordering operator<=>(SemVer const& a, SemVer const& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A version with a pre-release is lower than the same version without.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        if (a.prerelease.empty() == b.prerelease.empty()) return std::strong_ordering::equal;
        return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
        auto const& x = a.prerelease[i];
        auto const& y = b.prerelease[i];
        // Makes rc.2 lower than rc.10, although as text it would be higher.
        auto nx = number(x), ny = number(y);
        if (nx && ny) {
            if (auto c = *nx <=> *ny; c != 0) return c;
        } else if (nx || ny) {
            return nx ? std::strong_ordering::less : std::strong_ordering::greater;  // numeric ids are lower
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal here, so the longer list is higher: 1.0.0-rc is below
    // 1.0.0-rc.1.
    return a.prerelease.size() <=> b.prerelease.size();
}

std::string_view ManifestError::message() const {
    switch (kind) {
        case Kind::Unreadable: return "the manifest does not read";
        case Kind::BadVersion: return "the manifest's version is not a semantic version";
    }
    return "the manifest does not read";
}

std::expected<UpdateManifest, ManifestError> read_update_manifest(std::string_view text) {
    auto record = json::from_text<ManifestRecord>(text);
    if (!record) return std::unexpected(ManifestError{ManifestError::Kind::Unreadable});
    // An accepted version holds only ASCII letters, digits, '-', '.' and '+', so it cannot bring a
    // '/' into a path built from it.
    if (!SemVer::parse(record->version)) return std::unexpected(ManifestError{ManifestError::Kind::BadVersion});
    return UpdateManifest{std::move(record->version), std::move(record->url), std::move(record->signature)};
}

}  // namespace corvane::shell

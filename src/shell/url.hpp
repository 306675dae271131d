#pragma once
// Absolute addresses: parsing, the parts the shell looks at, and writing them back.
//
// Follows the WHATWG URL rules for the cases the shell meets (special schemes with an
// authority, other schemes with or without one, percent-encoding, dot segments, default
// ports); international domain names are refused rather than converted.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct UrlError {
    std::string message;
};

class Url {
public:
    [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view text);

    [[nodiscard]] std::string const& scheme() const { return m_scheme; }
    // The host as written in the address (lower case for special schemes); empty when none.
    [[nodiscard]] std::string const& host() const { return m_host; }
    [[nodiscard]] bool has_host() const { return m_has_host; }
    // The port written in the address, none when absent or equal to the scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port() const { return m_port; }
    // The port, else the scheme's default (80 http/ws, 443 https/wss, 21 ftp).
    [[nodiscard]] std::optional<std::uint16_t> port_or_known_default() const;
    [[nodiscard]] std::string const& path() const { return m_path; }
    [[nodiscard]] std::optional<std::string> const& query() const { return m_query; }
    [[nodiscard]] std::optional<std::string> const& fragment() const { return m_fragment; }

    // The path's segments after its leading "/"; none for an opaque path.
    [[nodiscard]] std::optional<std::vector<std::string_view>> path_segments() const;
    // The query's pairs, percent-decoded ("+" is a space), in order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> query_pairs() const;
    // "scheme://host[:port]".
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] bool same_origin(Url const& other) const;

    void set_path(std::string_view path);
    void set_query(std::optional<std::string_view> query);

    [[nodiscard]] std::string const& text() const { return m_text; }

private:
    void serialise();

    std::string m_text;
    std::string m_scheme;
    std::string m_userinfo;
    std::string m_host;
    bool m_has_host = false;
    bool m_opaque_path = false;
    std::optional<std::uint16_t> m_port;
    std::string m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space);

} // namespace corvane

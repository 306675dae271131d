#pragma once
// Asking the service's MCP server directly which account a token belongs to: one MCP "initialize"
// request over HTTP with the token as a bearer, and the server's "Signed in as …" description read
// from its answer (plain JSON or an event stream).
//
//   if (auto who = probe_mcp_server("https://corvane.app/mcp", token, 30s, "1.4.0")) ...who->account;
//
// The probe runs on the caller's thread and blocks for at most the limit. The token goes only to a
// secure address or to this machine; it is never written anywhere else.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agents/corvane_check.hpp"

namespace corvane {

// The answer may be at most this large; a larger one gives nothing.
inline constexpr std::size_t mcp_probe_body_cap = std::size_t{1} << 20;

// Whether a bearer token may be sent to the URL: an "https" URL, or an "http" one whose host is
// this machine ("localhost", "127.0.0.1", "[::1]"), as the URL parser reads it.
[[nodiscard]] bool bearer_token_may_go_to(std::string_view url);

// The account in an answer's body: one JSON response, or else its first event-stream "data:" line
// whose `result.serverInfo.description` reads as "Signed in as …".
[[nodiscard]] std::optional<CorvaneCheck::SignedIn> read_probe_reply(std::string_view body);

// POSTs the "initialize" request with the token; none on any failure, a refused URL (no request
// made), a status outside 200-299, no acceptable description, or when `limit` passes. No redirect
// is followed and no proxy used. An acceptable event-stream line ends the transfer at once.
[[nodiscard]] std::optional<CorvaneCheck::SignedIn> probe_mcp_server(std::string_view url, std::string_view token,
                                                                     std::chrono::milliseconds limit,
                                                                     std::string_view client_version);

}  // namespace corvane

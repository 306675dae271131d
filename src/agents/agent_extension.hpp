#pragma once
// An agent's own additions to the protocol (Kiro's "_kiro/..." messages), reached through
// `AgentAdapter::extension()`. An extension holds no state: it only builds and reads the JSON of
// these messages; what is done with them belongs to its callers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "model/enums.hpp"

namespace corvane {

// What an extension makes of an agent request.
namespace login_request {
struct Get {
    std::string key;
    bool operator==(Get const&) const = default;
};
struct Store {
    std::string key;
    nlohmann::json value;  // never null
    bool operator==(Store const&) const = default;
};
struct Delete {
    std::string key;
    bool operator==(Delete const&) const = default;
};
struct OpenUrl {
    std::string url;
    std::string server_name;
    bool operator==(OpenUrl const&) const = default;
};
// A login request with the wrong shape, or an unknown one under the secret prefix.
struct Malformed {
    bool operator==(Malformed const&) const = default;
};
// Another request of the agent's own prefix.
struct Other {
    bool operator==(Other const&) const = default;
};
}  // namespace login_request

using LoginRequest = std::variant<login_request::Get, login_request::Store, login_request::Delete,
                                  login_request::OpenUrl, login_request::Malformed, login_request::Other>;

// A request to send: its method and params.
struct ExtensionRequest {
    std::string method;
    nlohmann::json params;
};

class AgentExtension {
public:
    virtual ~AgentExtension() = default;

    // Members merged into `clientCapabilities._meta` of "initialize".
    [[nodiscard]] virtual nlohmann::json client_capabilities_meta(bool may_open_urls) const = 0;
    // None: the request is not the agent's own and goes on unchanged.
    [[nodiscard]] virtual std::optional<LoginRequest> parse_login_request(std::string_view method,
                                                                          nlohmann::json const& params) const = 0;
    [[nodiscard]] virtual ExtensionRequest mcp_reset_request(std::string_view session_id,
                                                             std::string_view server_name) const = 0;
    // The state of one server as a notification reports it (pending, connected, needs-auth, failed).
    [[nodiscard]] virtual std::optional<McpServerState> mcp_server_status(std::string_view method,
                                                                          nlohmann::json const& params,
                                                                          std::string_view server_name) const = 0;
    // The params of a "session/new" the sign-in sends, changed.
    [[nodiscard]] virtual nlohmann::json session_open_meta(nlohmann::json params) const = 0;
    // The access token stored in a login object for a server address.
    [[nodiscard]] virtual std::optional<std::string> mcp_access_token(nlohmann::json const& login,
                                                                      std::string_view address) const = 0;
};

}  // namespace corvane

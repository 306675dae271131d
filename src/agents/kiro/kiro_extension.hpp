#pragma once
// Kiro's own protocol messages ("_kiro/..."): the secrets it keeps through its client, the browser
// addresses it asks to open, the state of its MCP servers and the request that resets one.
//   AgentExtension const& kiro = kiro_extension();
//   if (auto request = kiro.parse_login_request(method, params)) answer(*request);
//   auto state = kiro.mcp_server_status(method, params, "corvane");

#include "agents/agent_extension.hpp"

namespace corvane {

// How long Kiro may take to open the sign-in's session, in milliseconds.
inline constexpr std::uint32_t kiro_sign_in_session_timeout_ms = 300000;

class KiroExtension final : public AgentExtension {
public:
    [[nodiscard]] nlohmann::json client_capabilities_meta(bool may_open_urls) const override;
    [[nodiscard]] std::optional<LoginRequest> parse_login_request(std::string_view method,
                                                                  nlohmann::json const& params) const override;
    [[nodiscard]] ExtensionRequest mcp_reset_request(std::string_view session_id,
                                                     std::string_view server_name) const override;
    [[nodiscard]] std::optional<McpServerState> mcp_server_status(std::string_view method,
                                                                  nlohmann::json const& params,
                                                                  std::string_view server_name) const override;
    [[nodiscard]] nlohmann::json session_open_meta(nlohmann::json params) const override;
    [[nodiscard]] std::optional<std::string> mcp_access_token(nlohmann::json const& login,
                                                              std::string_view address) const override;
};

// The one shared instance.
[[nodiscard]] KiroExtension const& kiro_extension();

}  // namespace corvane

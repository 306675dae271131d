/*
 * Translates between Kiro's own protocol messages and the program's neutral types for sign-in
 * requests, server states and extension requests. Nothing is remembered between calls: the stored
 * secrets that the token lookup searches come in as an argument. Bad parameters in a recognised
 * sign-in request are reported as Malformed, whereas a token lookup that meets missing or mistyped
 * data simply finds nothing.
 */
#include "agents/kiro/kiro_extension.hpp"

#include <algorithm>

#include "acp/methods.hpp"
#include "json/ascii.hpp"
#include "json/json.hpp"
#include "json/members.hpp"

namespace corvane {

namespace {

constexpr std::string_view secret_prefix = "_kiro/secret/";
constexpr std::string_view kiro_prefix = "_kiro/";
constexpr std::string_view discovery_start = "kiro.mcp.";
constexpr std::string_view discovery_end = ".discovery";

// The member's text when the params are an object holding text under the key.

using json_read::member;

// Only the JSON boolean true counts; a missing member, the number 1 or the text "true" does not.
bool is_true(nlohmann::json const* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

}  // namespace

nlohmann::json KiroExtension::client_capabilities_meta(bool may_open_urls) const {
    nlohmann::json kiro = nlohmann::json::object();
    kiro["secretStorage"] = true;
    // When URLs may not be opened the key is left out, not set to false.
    if (may_open_urls) kiro["openExternalUrl"] = true;
    nlohmann::json meta = nlohmann::json::object();
    meta["kiro"] = std::move(kiro);
    return meta;
}

std::optional<LoginRequest> KiroExtension::parse_login_request(std::string_view method,
                                                               nlohmann::json const& params) const {
    if (method == acp::method::kiro_secret_get) {
        if (auto key = json_read::owned_string_at(params, "key")) return login_request::Get{std::move(*key)};
        return login_request::Malformed{};
    }
    if (method == acp::method::kiro_secret_store) {
        auto key = json_read::owned_string_at(params, "key");
        // A missing value and a null value mean different things: {"key":"a"} is malformed, while
        // {"key":"a","value":null} is a deletion.
        nlohmann::json const* value = member(params, "value");
        if (!key || value == nullptr) return login_request::Malformed{};
        // Storing null is how Kiro deletes a secret.
        if (value->is_null()) return login_request::Delete{std::move(*key)};
        return login_request::Store{std::move(*key), *value};
    }
    if (method == acp::method::kiro_secret_delete) {
        if (auto key = json_read::owned_string_at(params, "key")) return login_request::Delete{std::move(*key)};
        return login_request::Malformed{};
    }
    if (method == acp::method::kiro_open_external_url) {
        auto url = json_read::owned_string_at(params, "url");
        auto server = json_read::owned_string_at(params, "serverName");
        if (url && server) return login_request::OpenUrl{std::move(*url), std::move(*server)};
        return login_request::Malformed{};
    }
    // The longer prefix has to be tested first, since each name that matches it also begins with
    // "_kiro/". A secret method not handled above is Malformed, another Kiro method is Other, and
    // a method outside the prefix gives nothing.
    if (method.starts_with(secret_prefix)) return login_request::Malformed{};
    if (method.starts_with(kiro_prefix)) return login_request::Other{};
    return std::nullopt;
}

ExtensionRequest KiroExtension::mcp_reset_request(std::string_view session_id, std::string_view server_name) const {
    nlohmann::json params = nlohmann::json::object();
    params["sessionId"] = std::string(session_id);
    params["serverName"] = std::string(server_name);
    params["startOAuth"] = true;
    return {.method = std::string(acp::method::kiro_mcp_reset_server), .params = std::move(params)};
}

std::optional<McpServerState> KiroExtension::mcp_server_status(std::string_view method, nlohmann::json const& params,
                                                               std::string_view server_name) const {
    if (method != acp::method::kiro_mcp_status) return std::nullopt;
    nlohmann::json const* servers = member(params, "servers");
    if (servers == nullptr || !servers->is_array() || servers->empty()) return std::nullopt;
    auto const server = std::ranges::find_if(*servers, [&](nlohmann::json const& item) {
        auto const name = json_read::owned_string_at(item, "name");
        return name && *name == server_name;
    });
    // A server that is not listed gives no state at all, which keeps it distinct from one that is
    // listed but still pending.
    if (server == servers->end()) return std::nullopt;
    bool const failed_authorization = is_true(member(*server, "failedAuthorization"));
    auto const status = json_read::owned_string_at(*server, "status");
    // The order of these tests decides. "connected" and "connecting" win over the authorization
    // flag, and the flag wins over "failed": a failed server with the flag set needs signing in,
    // without it it has Failed. A status not named here is Pending unless the flag is set.
    if (!status) return failed_authorization ? McpServerState::NeedsAuth : McpServerState::Pending;
    if (*status == "connected") return McpServerState::Connected;
    if (*status == "connecting") return McpServerState::Pending;
    if (failed_authorization) return McpServerState::NeedsAuth;
    if (*status == "disabled" || *status == "failed") return McpServerState::Failed;
    return McpServerState::Pending;
}

nlohmann::json KiroExtension::session_open_meta(nlohmann::json params) const {
    nlohmann::json kiro = nlohmann::json::object();
    kiro["timeout"] = kiro_sign_in_session_timeout_ms;
    nlohmann::json meta = nlohmann::json::object();
    meta["kiro"] = std::move(kiro);
    // Parameters that are not an object are replaced by an empty one. An existing _meta is
    // overwritten whole, not merged.
    if (!params.is_object()) params = nlohmann::json::object();
    params["_meta"] = std::move(meta);
    return params;
}

// Works in two steps: it finds the discovery record whose resource is the address, then uses the
// identifier from that record's key to read the matching tokens. Both records are JSON texts
// stored as strings, so each is parsed on its own.
std::optional<std::string> KiroExtension::mcp_access_token(nlohmann::json const& login,
                                                           std::string_view address) const {
    if (!login.is_object()) return std::nullopt;
    std::optional<std::string> identifier;
    for (auto const& [key, value] : login.items()) {
        // The prefix has 9 characters and the suffix 10. The length test shuts out
        // "kiro.mcp.discovery", 18 long, where the two share a dot and the length 18 - 9 - 10
        // computed below would wrap around.
        if (key.size() <= 18 || !key.starts_with(discovery_start) || !key.ends_with(discovery_end)) continue;
        if (!value.is_string()) continue;
        auto const record = json::parse_value(value.get_ref<std::string const&>());
        if (!record) continue;
        nlohmann::json const* at = &*record;
        for (std::string_view const step : {"discovery_state", "resourceMetadata", "resource"}) {
            // Once a step is missing the pointer stays null through the remaining steps.
            at = at != nullptr ? member(*at, step) : nullptr;
        }
        if (at == nullptr || !at->is_string() || at->get_ref<std::string const&>() != address) continue;
        // For "kiro.mcp.ab.discovery" this is 21 - 9 - 10 = 2 characters, "ab", and the tokens are
        // then looked up under "kiro.mcp.ab.tokens".
        identifier = key.substr(discovery_start.size(), key.size() - discovery_start.size() - discovery_end.size());
        // The first match settles it: if its tokens turn out unusable, no other record is tried.
        break;
    }
    if (!identifier) return std::nullopt;
    auto const tokens_text = json_read::owned_string_at(login, std::string(discovery_start) + *identifier + ".tokens");
    if (!tokens_text) return std::nullopt;
    auto const tokens = json::parse_value(*tokens_text);
    if (!tokens) return std::nullopt;
    auto const type = json_read::owned_string_at(*tokens, "token_type");
    auto token = json_read::owned_string_at(*tokens, "access_token");
    // The type is compared without regard to letter case, so "Bearer" passes; a missing type or an
    // empty token counts as no token.
    if (!type || !json::equals_ignoring_ascii_case(*type, "bearer") || !token || token->empty()) return std::nullopt;
    return token;
}

// Built on the first call and shared from then on, so the pointer that KiroAdapter::extension
// hands out stays valid after the call.
KiroExtension const& kiro_extension() {
    static KiroExtension const extension;
    return extension;
}

}  // namespace corvane

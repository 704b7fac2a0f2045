// Registered client applications, the access tokens they obtain by the client-credentials
// grant, their revocation and the applications' audit log. Stateless.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::accounts {

using json = nlohmann::json;

struct OAuthAppService {
    // The six known scopes, in order.
    static const std::vector<std::string>& OAUTH_SCOPES();
    static bool is_valid_scope(const std::string& scope);

    // The application row and its plain secret (shown once, never stored).
    static std::pair<json, std::string> create_app(const std::string& owner_id,
                                                   const std::string& name,
                                                   const json& allowed_bases = json::array(),
                                                   const json& scopes = nullptr,
                                                   const json& callback_url = nullptr,
                                                   bool is_active = true);
    // Applies the members given and not null: app_name, callback_url, allowed_bases, scopes,
    // is_active. Nothing when the id names no application.
    static std::optional<json> update_app(const std::string& app_id, const json& changes);
    static std::optional<json> get_app(const std::string& app_id);
    static std::optional<json> get_app_by_client_id(const std::string& client_id);
    static std::vector<json> list_apps(const std::optional<std::string>& owner_id = std::nullopt);
    static bool delete_app(const std::string& app_id);
    static std::optional<std::pair<json, std::string>> reset_secret(const std::string& app_id);
    // The application when it exists, is active and the secret verifies.
    static std::optional<json> verify_secret(const std::string& client_id,
                                             const std::string& secret);
    // The signed token and its stored record.
    static std::pair<std::string, json> issue_token(const json& app,
                                                    const std::vector<std::string>& requested = {});
    static std::optional<json> get_token_by_jti(const std::string& jti);
    static bool revoke_token_by_jti(const std::string& jti);
    static long long revoke_all_app_tokens(const std::string& app_id);
    static std::vector<json> list_app_tokens(const std::string& app_id,
                                             bool include_revoked = false);
    static json write_audit(const std::optional<std::string>& app_id, const std::string& action,
                            const std::string& detail, const std::optional<std::string>& ip);
    static std::vector<json> list_audit_logs(const std::optional<std::string>& app_id,
                                             int limit = 100);

    // Representations.
    static json app_to_dict(const json& app,
                            const std::optional<std::string>& secret = std::nullopt);
    static std::vector<json> apps_to_dicts(const std::vector<json>& apps);
    static json token_to_dict(const json& token);
    static json audit_to_dict(const json& entry);

    // The stored forms of the request's lists: known scopes, first appearance, blank-joined;
    // ids of existing bases, in the given text and order.
    static std::string normalise_scopes(const json& scopes);
    static json filter_bases(const json& bases);
};

// Salted scrypt hashes ("scrypt:N:r:p$salt$hex") of client secrets, and their check.
std::string hash_client_secret(const std::string& secret);
bool check_client_secret(const std::string& stored, const std::string& secret);

}  // namespace quorvel::accounts

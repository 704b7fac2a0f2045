// The account service: registration, credential checks, user tokens with revocation,
// password changes with an activity trail, and user look-ups. Refusals are thrown as
// web::Refusal with the status and error word the client reads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "store/database.h"

namespace quorvel::accounts {

using store::Value;

struct AuthService {
    static constexpr long long DEFAULT_REFRESH_TOKEN_EXPIRES = 2592000;

    static long long get_access_token_expires();
    // The new user; a taken address is refused with 409 (email_already_exists), a weak
    // password or a failed write with 500.
    static Value register_user(const std::string& email, const std::string& password,
                               const std::string& name);
    // The registration notice's in-app texts and its template data; with the user's fresh
    // verification token the data also holds `verification_link`, which reaches the mail only.
    static nlohmann::json _build_registration_message(const Value& user,
                                                      const std::string& verification_token = "");
    // Stores the registration notice built for `user` and mails it.
    static void send_registration_notice(const Value& user, const nlohmann::json& message);
    // The user; wrong credentials or a disabled account are refused with 401
    // (authentication_failed).
    static Value authenticate_user(const std::string& email, const std::string& password);
    static nlohmann::json generate_tokens(const std::string& user_id);
    // A fresh access token; an unknown or disabled user is refused with 401 (unauthorized).
    static std::string refresh_access_token(const std::string& user_id);
    static bool revoke_token(const std::string& jti, const std::string& user_id,
                             const std::string& token_type = "access",
                             std::optional<long long> expires_at_epoch = std::nullopt);
    static bool revoke_all_user_tokens(const std::string& user_id);
    static bool is_token_revoked(const std::string& jti);
    static bool validate_token_version(const std::string& user_id, long long token_version);
    // Revokes the token; a failed write is refused with 500.
    static void logout_user(const std::string& jti, const std::string& user_id,
                            const std::string& token_type = "access");
    // Refuses an unknown user with 404 "user" (not_found), a wrong old password with 400
    // (invalid_old_password), a weak password or a failed write with 500.
    static void change_password(const std::string& user_id, const std::string& old_password,
                                const std::string& new_password, const std::string& ip_address = "",
                                const std::string& user_agent = "");
    static std::optional<Value> get_current_user(const std::string& user_id);
    static bool update_last_login(const std::string& user_id);
    static bool check_email_exists(const std::string& email);
    static std::optional<Value> get_user_by_email(const std::string& email);
    static int cleanup_expired_tokens();
};

}  // namespace quorvel::accounts

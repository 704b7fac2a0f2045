// In-app notifications with optional e-mail, and the front end's base URL for mail links.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::mail {

struct NotificationRequest {
    std::optional<std::string> recipient_email;
    std::optional<std::string> recipient_user_id;
    std::string template_key;  // empty: none
    nlohmann::json template_data = nlohmann::json::object();
    std::string source = "system";     // "system", "auth", "admin", "approval", "workflow"
    std::optional<std::string> title;  // take the place of the template's subject, HTML and text
    std::optional<std::string> content;
    std::optional<std::string> content_text;
    bool send_email = true;
};

struct NotificationService {
    // Never raises. Answers success, notification_id, email_sent, email_error and, on failure,
    // error.
    static nlohmann::json send_notification(const NotificationRequest& request);
};

// Fills "{{name}}" placeholders (word characters only) from `data`, with `year` and `app_name`
// always available; a missing or null value renders empty.
std::string render_placeholders(const std::string& text, const nlohmann::json& data);

struct EmailConfigService {
    // system_domain, else frontend_url (trimmed, "https://" added without a scheme, no trailing
    // "/"), else the local development address.
    static std::string get_frontend_url();
    // The Fernet token of the SMTP password under the key derived from `secret_key` (the
    // serving configuration's SECRET_KEY when none is given); any failure, a missing secret
    // key included, throws std::invalid_argument("failed_encrypt_password_try_again_later").
    static std::string encrypt_password(
        const std::string& password, const std::optional<std::string>& secret_key = std::nullopt);
    // The reverse: the plain password, or nothing when the text is no token made under that
    // key (the readers then use the stored text as it is).
    static std::optional<std::string> decrypt_password(
        const std::string& token, const std::optional<std::string>& secret_key = std::nullopt);
};

}  // namespace quorvel::mail

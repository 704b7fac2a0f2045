// In-app notifications with optional e-mail, and the front end's base URL for mail links.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mail/email_config.h"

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

}  // namespace quorvel::mail

// In-app notifications with optional e-mail: `send_notification` stores the notification for
// a user recipient and mails the recipient at once; the users' list, unread count, read marks
// and deletion; the administrator's statistics.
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

struct NotificationQuery {
    int page = 1;
    int per_page = 20;
    std::optional<bool> is_read;
    std::optional<std::string> status;  // lower-case status value
    std::optional<std::string> source;
};

struct NotificationService {
    // Never raises. Answers success, notification_id, email_sent, email_error and, on failure,
    // error. Links that act for the user (reset and verification links) reach the mail only;
    // the stored notification is rendered without them.
    static nlohmann::json send_notification(const NotificationRequest& request);

    static nlohmann::json get_notifications(const std::string& user_id, const NotificationQuery& q);
    static nlohmann::json get_unread_count(const std::string& user_id);
    static nlohmann::json get_notification(const std::string& notification_id,
                                           const std::optional<std::string>& user_id);
    static nlohmann::json mark_as_read(const std::string& notification_id,
                                       const std::string& user_id);
    static nlohmann::json mark_all_as_read(const std::string& user_id);
    static nlohmann::json delete_notification(const std::string& notification_id,
                                              const std::string& user_id);
    static nlohmann::json get_stats();
    static nlohmann::json to_dict(const nlohmann::json& row);
};

// Template data keys whose values are live links; they are never stored.
bool is_secret_link_key(const std::string& key);

}  // namespace quorvel::mail

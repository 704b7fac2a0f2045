#include "mail/notifications.h"

#include "core/settings.h"
#include "core/users.h"
#include "mail/services.h"
#include "mail/templates.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::mail {

namespace {

std::string value_text(const nlohmann::json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

}  // namespace

nlohmann::json NotificationService::send_notification(const NotificationRequest& req) {
    nlohmann::json result = {{"success", false},
                             {"notification_id", nullptr},
                             {"email_sent", false},
                             {"email_error", nullptr}};
    auto& s = store::session();
    try {
        std::optional<store::Value> user;
        if (req.recipient_user_id && util::is_uuid(*req.recipient_user_id))
            user = core::find_user(s, *req.recipient_user_id);
        if (!user && req.recipient_email) user = core::find_user_by_email(s, *req.recipient_email);

        // Subject, HTML and text: the caller's own, else the stored template rendered; without a
        // stored template the notification carries the template key and its data as text.
        std::string title, content, content_text;
        store::Value tmpl;
        if (!req.template_key.empty()) {
            auto rows = store::select_rows(s, "email_templates", "template_key = ?",
                                           {req.template_key}, "", 1);
            if (!rows.empty()) tmpl = rows.front();
        }
        if (tmpl.is_object()) {
            title =
                EmailTemplateService::render_template(tmpl.value("subject", ""), req.template_data);
            content = EmailTemplateService::render_template(tmpl.value("content_html", ""),
                                                            req.template_data);
            content_text = EmailTemplateService::render_template(
                tmpl["content_text"].is_string() ? tmpl["content_text"].get<std::string>() : "",
                req.template_data);
        } else {
            title = req.template_key.empty() ? "notification" : req.template_key;
            std::string lines;
            if (req.template_data.is_object())
                for (auto it = req.template_data.begin(); it != req.template_data.end(); ++it)
                    lines += it.key() + ": " + value_text(it.value()) + "\n";
            content = lines;
            content_text = lines;
        }
        if (req.title) title = *req.title;
        if (req.content) content = *req.content;
        if (req.content_text) content_text = *req.content_text;

        if (user) {
            s.begin();
            store::Value row = store::insert_row(
                s, "notifications",
                {{"recipient_user_id", (*user)["id"]},
                 {"recipient_email",
                  req.recipient_email ? store::Value(*req.recipient_email) : (*user)["email"]},
                 {"title", title.substr(0, 500)},
                 {"content", content},
                 {"content_text", content_text},
                 {"template_key",
                  req.template_key.empty() ? store::Value() : store::Value(req.template_key)},
                 {"source", req.source},
                 {"status", "SENT"},
                 {"sent_at", util::db_time(util::now_utc())},
                 {"extra_metadata", req.template_data}});
            s.commit();
            result["notification_id"] = row["id"];
            result["success"] = true;
        }
        if (req.send_email) {
            // Mail delivery belongs to the e-mail subsystem, which this build does not carry yet.
            result["email_sent"] = false;
            result["email_error"] =
                is_email_enabled() ? "email_sending_unavailable" : "email_not_enabled";
        }
    } catch (const std::exception& e) {
        try {
            s.rollback();
        } catch (...) {
        }
        QV_ERROR(std::string("发送通知失败：") + e.what());
        result["success"] = false;
        result["error"] = e.what();
    }
    return result;
}

}  // namespace quorvel::mail

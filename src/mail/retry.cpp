#include "mail/retry.h"

#include "core/model.h"
#include "i18n/i18n.h"
#include "mail/email_config.h"
#include "mail/sender.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::mail {

nlohmann::json NotificationRetryService::retry_failed_notification(
    const std::string& notification_id) {
    auto& s = store::session();
    std::string id;
    try {
        nlohmann::json row = util::is_uuid(notification_id)
                                 ? store::find_row(s, "notifications", notification_id)
                                 : nlohmann::json();
        if (!row.is_object()) return {{"success", false}, {"error", "notification_does_not_exist"}};
        id = core::text_of(row["id"]);
        std::string status = core::string_or_empty(row["status"]);
        for (auto& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (status != "failed" && status != "retrying")
            return {{"success", false},
                    {"error", i18n::translate("notification_status_not_retriable", {status})}};
        const int count =
            row["retry_count"].is_number_integer() ? row["retry_count"].get<int>() : 0;
        if (count >= MAX_RETRY_COUNT)
            return {{"success", false}, {"error", "maximum_retry_count_reached"}};
        s.begin();
        store::update_row(s, "notifications", id, {{"retry_count", count + 1}});
        s.commit();

        const std::string address = core::string_or_empty(row["recipient_email"]);
        if (!address.empty() && EmailConfigService::is_email_enabled()) {
            // No transaction is open while the mail goes out.
            const std::string key = core::string_or_empty(row["template_key"]);
            const nlohmann::json data = row["extra_metadata"].is_object()
                                            ? row["extra_metadata"]
                                            : nlohmann::json::object();
            SendResult sent = EmailSenderService::send_email_quick(
                address, std::nullopt, core::string_or_empty(row["title"]),
                core::string_or_empty(row["content"]), core::string_or_empty(row["content_text"]),
                key.empty() ? std::nullopt : std::optional<std::string>(key), data);
            if (!sent.first) {
                const std::string error = sent.second.value_or("sending_failed_try_again_later");
                s.begin();
                store::update_row(s, "notifications", id,
                                  {{"status", "FAILED"}, {"error_message", error}});
                s.commit();
                return {{"success", false}, {"error", error}};
            }
        }
        s.begin();
        store::update_row(s, "notifications", id,
                          {{"status", "SENT"}, {"sent_at", util::db_time(util::now_utc())}});
        s.commit();
        return {{"success", true}, {"message", "notification_retry_processed_successfully"}};
    } catch (const std::exception& e) {
        try {
            s.rollback();
        } catch (...) {
        }
        QV_ERROR(std::string("[NotificationRetryService] Retry failed: ") + e.what());
        if (!id.empty()) {
            try {
                s.begin();
                store::update_row(s, "notifications", id,
                                  {{"status", "FAILED"}, {"error_message", "重试处理失败"}});
                s.commit();
            } catch (...) {
                try {
                    s.rollback();
                } catch (...) {
                }
            }
        }
        return {{"success", false}, {"error", "failed_retry_try_again_later"}};
    }
}

}  // namespace quorvel::mail

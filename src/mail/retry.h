// Retries of mails (e-mail log rows) and notifications that did not go out: classification of
// an error text, scheduling by marking the entry, a batch pass over pending and due failed
// entries, a retry on demand, counts by retry state and cancellation. Every operation answers
// a result map with `success` (and `error` on failure) and never raises.
//
//   NotificationRetryService::should_retry("SMTPRecipientsRefused: ...");   // false
//   EmailRetryService::process_pending_emails(50, true);  // {success, results, message}
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvel::mail {

struct EmailRetryService {
    static constexpr int MAX_RETRY_COUNT = 3;
    static constexpr std::array<int, 3> RETRY_DELAYS{60, 300, 1800};
    static const std::vector<std::string>& RETRYABLE_ERRORS();
    static const std::vector<std::string>& NON_RETRYABLE_ERRORS();

    // False when the text holds a non-retryable entry (any letter case); true otherwise.
    static bool should_retry(const std::string& error);
    static nlohmann::json schedule_retry(const std::string& log_id, int retry_count);
    static nlohmann::json process_pending_emails(int batch_size = 50, bool include_failed = true);
    static nlohmann::json retry_failed_email(const std::string& log_id);
    static nlohmann::json get_retry_stats();
    static nlohmann::json cancel_retry(const std::string& log_id);
};

struct NotificationRetryService {
    static constexpr int MAX_RETRY_COUNT = 3;
    static constexpr std::array<int, 3> RETRY_DELAYS{60, 300, 1800};
    static const std::vector<std::string>& RETRYABLE_ERRORS();
    static const std::vector<std::string>& NON_RETRYABLE_ERRORS();

    static bool should_retry(const std::string& error);
    static nlohmann::json schedule_retry(const std::string& notification_id, int retry_count);
    // Mails each taken notification (when it has an address and e-mail is on) and marks it sent
    // only once the mail went out or there was nothing to mail.
    static nlohmann::json process_pending_notifications(int batch_size = 50,
                                                        bool include_failed = true);
    // One more attempt at a `failed` or `retrying` notification's mail: counts the attempt,
    // marks it sent once the mail went out (or when there is nothing to mail), else failed with
    // the sender's text, which is then answered as `error`.
    static nlohmann::json retry_failed_notification(const std::string& notification_id);
    static nlohmann::json get_retry_stats();
    static nlohmann::json cancel_retry(const std::string& notification_id);
};

}  // namespace quorvel::mail

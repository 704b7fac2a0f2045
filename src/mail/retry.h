// Retries of notifications whose mail did not go out.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::mail {

struct NotificationRetryService {
    static constexpr int MAX_RETRY_COUNT = 3;
    // One more attempt at a `failed` or `retrying` notification's mail: counts the attempt,
    // marks it sent once the mail went out (or when there is nothing to mail), else failed with
    // the sender's text, which is then answered as `error`.
    static nlohmann::json retry_failed_notification(const std::string& notification_id);
};

}  // namespace quorvel::mail

// The e-mail log: one row per logged send, written pending before the message is handed over
// and marked sent or failed afterwards; the administrators' listing and statistics.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::mail {

// The first `max` code points of a UTF-8 text (column widths count characters).
std::string cut_code_points(const std::string& text, std::size_t max);

struct EmailLogQuery {
    int page = 1;
    int per_page = 20;
    std::optional<std::string> status;  // lower-case status value
    std::optional<std::string> template_key;
    std::optional<std::string> recipient_email;  // substring, LIKE wildcards kept
    std::optional<std::string> start_date;       // database time text
    std::optional<std::string> end_date;
};

struct EmailLogService {
    // Writers: each commits through the calling thread's session and never raises.
    static nlohmann::json log_email(const std::string& recipient_email,
                                    const std::optional<std::string>& recipient_name = std::nullopt,
                                    const std::string& template_key = "",
                                    const std::string& subject = "");
    static nlohmann::json mark_as_sent(const std::string& log_id);
    static nlohmann::json mark_as_failed(const std::string& log_id, const std::string& error);
    static nlohmann::json mark_as_retrying(const std::string& log_id);

    // {items, total} of one page, newest first.
    static nlohmann::json list_logs(const EmailLogQuery& query);
    // total, sent, failed, pending, retrying, success_rate, by_template, by_status.
    static nlohmann::json stats();
    static nlohmann::json to_dict(const nlohmann::json& row);
};

}  // namespace quorvel::mail

/*
 * Records mail sends in the email_logs table and reports on them. log_email inserts a PENDING row
 * and returns its id, which the mark_ functions need to move that row to its next status through
 * the shared update helper. Statuses are stored in upper case and leave in lower case, in to_dict
 * as well as in stats. The writers answer a failed write with an error map, while list_logs and
 * stats let exceptions reach their caller.
 */
#include "mail/email_log.h"

#include <cmath>

#include "core/model.h"
#include "i18n/i18n.h"
#include "mail/statuses.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::mail {

namespace {

using util::trim;

// Applies `changes` to the row `log_id`; answers `message` or the failure.
nlohmann::json update(const std::string& log_id, const nlohmann::json& changes, const char* message,
                      bool add_retry = false) {
    auto& s = store::session();
    const nlohmann::json not_found = {{"success", false},
                                      {"error", i18n::translate("email_log_not_found", {log_id})}};
    try {
        // A malformed id gets the same answer as an unknown one, without a query.
        if (!util::is_uuid(log_id)) return not_found;
        // A copy, because retry_count may be added and the caller's map is const.
        nlohmann::json c = changes;
        if (add_retry) {
            // The new count needs the stored one.
            nlohmann::json row = store::find_row(s, "email_logs", log_id);
            if (!row.is_object()) return not_found;
            // A stored count of 2 is written back as 3; a row without the field counts from 0.
            c["retry_count"] = row.value("retry_count", 0) + 1;
        }
        return store::write_unit(
            [&]() -> nlohmann::json {
                // No row changed: there is none with this id.
                if (store::update_row(s, "email_logs", log_id, c) == 0) {
                    // Nothing was changed, so the unit is rolled back before the lambda answers
                    // with the failure.
                    store::rollback_quietly(s);
                    return not_found;
                }
                return {{"success", true}, {"message", message}};
            },
            store::Retry::OnConflict, store::Begin::Deferred);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[EmailLogService] Status update failed: ") + e.what());
        return {{"success", false}, {"error", "failed_update_status_try_again_later"}};
    }
}

}  // namespace

// Cuts on character boundaries, so a multi-byte character is kept whole or dropped whole. The
// length is in code points, not bytes, and a text within the limit comes back unchanged, which
// update_template uses as its length test.
std::string cut_code_points(const std::string& text, std::size_t max) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character
        // counts once, at its first byte. With max 2, "aéb" (4 bytes) is cut at index 3, where "b"
        // would be the third character, and yields the 3 bytes of "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == max) return text.substr(0, i);
        ++count;
    }
    return text;
}

nlohmann::json EmailLogService::to_dict(const nlohmann::json& row) {
    nlohmann::json d = nlohmann::json::object();
    for (const char* k : {"id", "recipient_email", "recipient_name", "template_key", "subject"})
        d[k] = core::member(row, k);
    // Callers compare and filter with lower-case statuses, while the column holds upper-case ones.
    d["status"] = lower_status(core::member(row, "status"));
    d["retry_count"] = core::member(row, "retry_count");
    d["error_message"] = core::member(row, "error_message");
    d["sent_at"] = core::iso_time(core::member(row, "sent_at"));
    d["created_at"] = core::iso_time(core::member(row, "created_at"));
    return d;
}

nlohmann::json EmailLogService::log_email(const std::string& recipient_email,
                                          const std::optional<std::string>& recipient_name,
                                          const std::string& template_key,
                                          const std::string& subject) {
    auto& s = store::session();
    try {
        std::string address = trim(recipient_email);
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes above 127 become where char is signed.
        for (auto& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        nlohmann::json row = store::write_unit(
            [&] {
                // Over-long texts are shortened to these limits instead of being refused. A
                // recipient without a name is stored as null, not as empty text.
                return store::insert_row(
                    s, "email_logs",
                    {{"recipient_email", cut_code_points(address, 255)},
                     {"recipient_name", recipient_name
                                            ? nlohmann::json(cut_code_points(*recipient_name, 100))
                                            : nlohmann::json()},
                     {"template_key", cut_code_points(template_key, 100)},
                     {"subject", cut_code_points(subject, 500)},
                     {"status", "PENDING"},
                     {"retry_count", 0}});
            },
            store::Retry::OnConflict, store::Begin::Deferred);
        // The id comes from the inserted row; the caller keeps it for the later mark_ call.
        return {{"success", true}, {"log_id", row["id"]}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[EmailLogService] Writing the log row failed: ") + e.what());
        return {{"success", false}, {"error", "failed_log_record_try_again_later"}};
    }
}

nlohmann::json EmailLogService::mark_as_sent(const std::string& log_id) {
    // An error_message left by an earlier failed attempt is not cleared here.
    return update(log_id, {{"status", "SENT"}, {"sent_at", util::db_time(util::now_utc())}},
                  "marked_sent_successfully");
}

nlohmann::json EmailLogService::mark_as_failed(const std::string& log_id,
                                               const std::string& error) {
    return update(log_id, {{"status", "FAILED"}, {"error_message", error}},
                  "marked_sending_failed");
}

nlohmann::json EmailLogService::mark_as_retrying(const std::string& log_id) {
    // The last argument makes update read the row and raise its retry_count; the other two marks
    // leave the count alone.
    return update(log_id, {{"status", "RETRYING"}}, "marked_retrying", true);
}

nlohmann::json EmailLogService::list_logs(const EmailLogQuery& q) {
    auto& s = store::session();
    // The neutral first condition lets each filter start with AND. Placeholders and params must
    // grow in the same order, since values are bound by position.
    std::string where = "1 = 1";
    store::Params params;
    if (q.status) {
        where += " AND status = ?";
        params.push_back(upper(*q.status));
    }
    if (q.template_key) {
        where += " AND template_key = ?";
        params.push_back(*q.template_key);
    }
    if (q.recipient_email) {
        where += " AND LOWER(recipient_email) LIKE ?";
        // Both sides are lower-cased, so "Ann" also finds "joanne" in an address.
        params.push_back("%" + core::lower(*q.recipient_email) + "%");
    }
    if (q.start_date) {
        where += " AND created_at >= ?";
        params.push_back(*q.start_date);
    }
    if (q.end_date) {
        where += " AND created_at <= ?";
        params.push_back(*q.end_date);
    }
    // Counted with the same conditions but without LIMIT, so total covers all matching rows and
    // not just this page.
    auto counted = s.execute("SELECT COUNT(*) AS n FROM email_logs WHERE " + where, params);
    const std::int64_t total = counted.rows.empty() ? 0 : counted.rows.front().integer("n");
    const int per_page = q.per_page;
    // Pages start at 1: page 3 with 20 per page skips 40 rows. Page 0 would give a negative
    // offset, so callers must pass at least 1. The cast comes before the multiplication, which
    // keeps large page numbers from overflowing an int.
    const std::int64_t offset = static_cast<std::int64_t>(q.page - 1) * per_page;
    auto rows =
        store::select_rows(s, "email_logs",
                           where + " ORDER BY created_at DESC LIMIT " + std::to_string(per_page) +
                               " OFFSET " + std::to_string(offset),
                           params);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& r : rows) items.push_back(to_dict(r));
    return {{"items", items}, {"total", total}};
}

nlohmann::json EmailLogService::stats() {
    auto& s = store::session();
    auto grouped = s.execute(
        "SELECT template_key, status, COUNT(*) AS n FROM email_logs GROUP BY template_key, status");
    // Seeded with zeros so that a status without rows still appears in the answer.
    nlohmann::json by_status = {{"pending", 0}, {"sent", 0}, {"failed", 0}, {"retrying", 0}};
    nlohmann::json by_template = nlohmann::json::object();
    std::int64_t total = 0;
    for (const auto& r : grouped.rows) {
        const std::string key = r.text("template_key");
        const std::string status = lower_status(r.text("status"));
        const std::int64_t n = r.integer("n");
        if (!by_template.contains(key)) {
            by_template[key] = {
                {"total", 0}, {"sent", 0}, {"failed", 0}, {"pending", 0}, {"retrying", 0}};
        }
        by_template[key]["total"] = by_template[key]["total"].get<std::int64_t>() + n;
        // A status outside the four known ones adds to the totals but to no bucket, so the buckets
        // can sum to less than total.
        if (by_status.contains(status)) {
            by_status[status] = by_status[status].get<std::int64_t>() + n;
            by_template[key][status] = by_template[key][status].get<std::int64_t>() + n;
        }
        total += n;
    }
    const std::int64_t sent = by_status["sent"];
    // A percentage with two decimals, taken over all rows, pending ones included: 2 sent of 3
    // gives 6666.67, rounded to 6667, then 66.67. An empty table gives 0 instead of dividing by
    // zero.
    const double rate =
        total == 0
            ? 0.0
            : std::round(static_cast<double>(sent) / static_cast<double>(total) * 10000.0) / 100.0;
    nlohmann::json out = {{"total", total}};
    for (const char* st : kStatuses) out[st] = by_status[st];
    out["success_rate"] = rate;
    out["by_template"] = by_template;
    out["by_status"] = by_status;
    return out;
}

}  // namespace quorvel::mail

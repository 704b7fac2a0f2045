/*
 * Sends logged mails and notifications again, after a failure or while they are still pending, and
 * keeps the outcome in each row's status and retry_count. Both services run the same helpers: a
 * Kind value supplies the table, texts and error list, and a send function does the mailing. A
 * single retry goes through retry_entry; a batch pass goes through take_batch, run_batch and, for
 * an attempt that fails, settle_failure. Nothing is remembered in memory between calls, so a
 * failed entry's count is raised in its row before the mail goes out and its status is settled
 * afterwards. Errors met on the way are logged and answered as JSON with `success` false.
 */
#include "mail/retry.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "core/model.h"
#include "i18n/i18n.h"
#include "mail/email_config.h"
#include "mail/sender.h"
#include "mail/templates.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::mail {

namespace {

using json = nlohmann::json;

// Shared by the checks before a retry, the query for failed entries, the size of the statistics
// table and the value a cancelled entry is given, so all of these move together when it changes.
constexpr int kMaxRetries = 3;
// Seconds to wait, indexed by the retry count. delay_for clamps its index to 0..2, so a change in
// the number of entries needs the same change there.
constexpr std::array<int, 3> kDelays{60, 300, 1800};
// The pause between two entries of a batch pass.
constexpr std::chrono::milliseconds kEntryPause{100};

// What tells the two services apart: their table, texts and error lists.
struct Kind {
    // Joined straight into the statistics SQL as well as passed to the store helpers, so it must
    // stay a fixed table name and never come from input.
    const char* table;
    const char* log_tag;
    const char* id_member;  // the member naming an entry in `errors`
    const char* not_retriable;
    const char* not_cancellable;
    // Points at one of the lists below, which live as long as the process; classify reads it for
    // each failed attempt in a batch.
    const std::vector<std::string>* non_retryable;
    // Builds the answer for an entry that was not found. The id is passed to both versions, though
    // only the mail one puts it in its text.
    json (*missing)(const std::string& id);
};

json missing_log(const std::string& id) {
    return {{"success", false}, {"error", i18n::translate("email_log_not_found", {id})}};
}

json missing_notification(const std::string&) {
    return {{"success", false}, {"error", "notification_does_not_exist"}};
}

// Reached only through RETRYABLE_ERRORS(). Adding an entry here does not change what classify
// decides, since that goes by the non-retryable list alone.
const std::vector<std::string> kEmailRetryable = {
    "ConnectionError",        "SMTPConnectError",     "SMTPServerDisconnected",
    "SMTPDataError",          "Temporary failure",    "Service unavailable",
    "Network is unreachable", "Connection timed out", "Temporary authentication failure"};
// Fragments rather than whole messages: classify looks for each one anywhere in the error text,
// ignoring case. A very short entry would therefore rule out retries for unrelated errors.
const std::vector<std::string> kEmailNonRetryable = {
    "SMTPRecipientsRefused", "SMTPSenderRefused", "SMTPAuthenticationError",
    "Invalid email address", "Domain not found",  "Mailbox does not exist"};
const std::vector<std::string> kNotificationRetryable = {
    "ConnectionError",        "OperationalError",
    "Temporary failure",      "Service unavailable",
    "Network is unreachable", "Connection timed out",
    "Database is locked",     "数据库连接失败",
    "数据库临时错误",         "临时错误"};
const std::vector<std::string> kNotificationNonRetryable = {
    "IntegrityError",        "DataError", "ProgrammingError",
    "Invalid email address", "参数错误",  "数据格式错误"};

const Kind kEmail{"email_logs",
                  "EmailRetryService",
                  "log_id",
                  "email_status_not_retriable",
                  "email_status_not_cancellable",
                  &kEmailNonRetryable,
                  missing_log};
const Kind kNotification{"notifications",
                         "NotificationRetryService",
                         "notification_id",
                         "notification_status_not_retriable",
                         "notification_status_not_cancellable",
                         &kNotificationNonRetryable,
                         missing_notification};

// Rows are written with upper-case statuses such as "FAILED" while the checks compare lower-case
// words, so a status goes through here first. A value that is not text should end up matching none
// of them.
std::string unicode_lower_status(const json& v) {
    return core::lower(core::string_or_empty(v));
}

int count_of(const json& row) {
    // The row is const, and nlohmann's const operator[] requires the key to exist, so a row passed
    // here must carry the column. A null or non-integer value counts as no retries yet.
    const json& v = row["retry_count"];
    return v.is_number_integer() ? v.get<int>() : 0;
}

int delay_for(int retry_count) {
    // Count 0 gives 60 s, 1 gives 300 s, and 2 or more gives 1800 s. The clamp also keeps a
    // negative count from indexing outside the array.
    return kDelays[static_cast<std::size_t>(std::clamp(retry_count, 0, 2))];
}

bool classify(const Kind& kind, const std::string& error) {
    // Both sides are lower-cased before the substring search, so "550 MAILBOX DOES NOT EXIST"
    // matches "Mailbox does not exist" and is not retried.
    const std::string text = core::lower(error);
    for (const auto& entry : *kind.non_retryable)
        if (text.find(core::lower(entry)) != std::string::npos) return false;
    // An error that matches nothing is worth a retry, so unknown texts and an empty one are
    // retried until the count runs out.
    return true;
}

json find_entry(const Kind& kind, const std::string& id) {
    // An id that is not a UUID never reaches the database. The null JSON returned here fails the
    // callers' is_object() test and is answered as a missing entry.
    if (!util::is_uuid(id)) return json();
    return store::find_row(store::session(), kind.table, id);
}

// One committed change of an entry.
void write(const Kind& kind, const std::string& id, const json& changes) {
    // Each call is a unit of work of its own. Two writes around a send are therefore not atomic
    // together, but no transaction stays open while the mail server is being waited for.
    store::write_unit([&](store::Session& s) { store::update_row(s, kind.table, id, changes); },
                      store::Retry::OnConflict, store::Begin::Deferred);
}

// Marks the entry failed with `error`, ignoring a failure of the write itself.
void mark_failed_quietly(const Kind& kind, const std::string& id, const std::string& error) {
    try {
        write(kind, id, {{"status", "FAILED"}, {"error_message", error}});
    } catch (const std::exception& e) {
        // Swallowed after logging because the callers are already handling a failure; a second
        // exception from here would replace the answer they are about to give or end a batch
        // early.
        QV_ERROR(std::string("[") + kind.log_tag + "] Marking " + id + " failed: " + e.what());
    }
}

json schedule(const Kind& kind, const std::string& id, int retry_count) {
    try {
        json row = find_entry(kind, id);
        if (!row.is_object()) return kind.missing(id);
        // Tested before anything is written, so a refusal leaves the row as it was. settle_failure
        // relies on the missing success and then marks the entry failed itself.
        if (retry_count >= kMaxRetries)
            return {{"success", false},
                    {"should_retry", false},
                    {"error", "maximum_retry_count_reached"}};
        // The limit and the delay follow the count given by the caller. With retry_count 1 the
        // delay is 300 s and the answer carries retry_count 2.
        const int delay = delay_for(retry_count);
        write(kind, core::text_of(row["id"]),
              {{"status", "RETRYING"}, {"retry_count", count_of(row) + 1}});
        // Worked out only for the answer; the row receives the status and the count, not this
        // time.
        const util::TimePoint at = util::now_utc() + std::chrono::seconds(delay);
        return {{"success", true},
                {"should_retry", true},
                {"scheduled_at", util::iso_utc(at)},
                {"delay_seconds", delay},
                {"retry_count", retry_count + 1}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[") + kind.log_tag + "] Scheduling failed: " + e.what());
        return {{"success", false}, {"error", "failed_schedule_retry_try_again_later"}};
    }
}

json retry_stats(const Kind& kind) {
    auto& s = store::session();
    try {
        // Grouping by status and count lets one query feed all the figures: each result row stands
        // for n entries that share both values.
        auto counted = s.execute(std::string("SELECT status, retry_count, COUNT(*) AS n FROM ") +
                                 kind.table + " GROUP BY status, retry_count");
        std::int64_t pending = 0, retrying = 0, retryable = 0, spent = 0;
        // One slot for each count from 0 to the maximum, both included, hence the extra element.
        std::int64_t by_count[kMaxRetries + 1] = {0, 0, 0, 0};
        for (const auto& r : counted.rows) {
            const std::string status = core::lower(r.text("status"));
            const std::int64_t count = r.integer("retry_count");
            const std::int64_t n = r.integer("n");
            if (status == "pending") pending += n;
            if (status == "retrying") retrying += n;
            // The conditional picks which total to add to. Five failed entries at count 2 go to
            // retryable, and five at count 3 go to spent.
            if (status == "failed") (count < kMaxRetries ? retryable : spent) += n;
            // The range test protects by_count from a stored count outside 0..3. Such entries
            // still enter the totals above but not the distribution, and pending entries are left
            // out of it as well.
            if ((status == "failed" || status == "retrying") && count >= 0 && count <= kMaxRetries)
                by_count[count] += n;
        }
        json distribution = json::array();
        for (int c = 0; c <= kMaxRetries; ++c)
            distribution.push_back({{"retry_count", c}, {"count", by_count[c]}});
        return {{"success", true},
                {"stats",
                 {{"pending", pending},
                  {"retrying", retrying},
                  {"retryable_failed", retryable},
                  {"non_retryable_failed", spent},
                  {"total_to_process", pending + retrying + retryable},
                  {"retry_distribution", distribution},
                  {"max_retries", kMaxRetries},
                  {"retry_delays", kDelays}}}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[") + kind.log_tag + "] Statistics failed: " + e.what());
        return {{"success", false}, {"error", "failed_fetch_statistics_try_again_later"}};
    }
}

json cancel(const Kind& kind, const std::string& id) {
    try {
        json row = find_entry(kind, id);
        if (!row.is_object()) return kind.missing(id);
        const std::string status = unicode_lower_status(row["status"]);
        // Only an entry still waiting can be cancelled. A sent or already failed one is refused
        // with its lower-cased status in the message, and its row is not touched.
        if (status != "pending" && status != "retrying")
            return {{"success", false}, {"error", i18n::translate(kind.not_cancellable, {status})}};
        // A count at the maximum keeps every later pass away from it.
        write(kind, core::text_of(row["id"]),
              {{"status", "FAILED"},
               {"error_message", "用户取消重试"},
               {"retry_count", kMaxRetries}});
        return {{"success", true}, {"message", "retry_cancelled"}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[") + kind.log_tag + "] Cancelling failed: " + e.what());
        return {{"success", false}, {"error", "cancellation_failed_try_again_later"}};
    }
}

// The pending entries, then (when wanted) the failed entries with retries left, oldest first.
std::vector<json> take_batch(const Kind& kind, int batch_size, bool include_failed) {
    auto& s = store::session();
    // A negative size is treated as zero and answers an empty batch without running a query.
    const int limit = std::max(batch_size, 0);
    if (limit == 0) return {};
    std::vector<json> rows =
        store::select_rows(s, kind.table, "status = ?", {"PENDING"}, "created_at ASC", limit);
    if (include_failed) {
        // The limit applies to each query separately, so a batch_size of 10 can yield up to 20
        // entries. Failed entries follow the pending ones even when they are older, and those at
        // the maximum count are filtered out here.
        auto failed = store::select_rows(s, kind.table, "status = ? AND retry_count < ?",
                                         {"FAILED", kMaxRetries}, "created_at ASC", limit);
        rows.insert(rows.end(), failed.begin(), failed.end());
    }
    return rows;
}

// A failed entry is due once its pause after creation has passed.
bool is_due(const json& row) {
    auto created = util::parse_time(core::string_or_empty(row["created_at"]));
    // Without a readable creation time there is no pause to measure, so the entry is due at once
    // instead of being skipped on every pass.
    if (!created) return true;
    // The pause runs from creation, not from the last attempt. An entry created at 12:00 with
    // count 1 is due from 12:05, and one with count 2 from 12:30.
    return *created + std::chrono::seconds(delay_for(count_of(row))) <= util::now_utc();
}

json empty_results() {
    return {
        {"processed", 0}, {"sent", 0}, {"failed", 0}, {"skipped", 0}, {"errors", json::array()}};
}

void bump(json& results, const char* key) {
    // The key must already hold a number, which empty_results provides; get<int>() throws on the
    // null that a new key would have.
    results[key] = results[key].get<int>() + 1;
}

std::string done_message(const json& results) {
    return "处理完成：成功 " + std::to_string(results["sent"].get<int>()) + "，失败 " +
           std::to_string(results["failed"].get<int>()) + "，跳过 " +
           std::to_string(results["skipped"].get<int>());
}

// A failed attempt at an entry of a batch: scheduled again when the error is worth it (counted
// as skipped), else marked failed. `resent_risk` marks a failure after the whole message was
// handed over, which is never sent again.
void settle_failure(const Kind& kind, const json& row, const std::string& error, bool resent_risk,
                    json& results, bool note_error) {
    const std::string id = core::text_of(row["id"]);
    // The hand-over test comes first, so a message the server may already have accepted is not
    // repeated, whatever the error says.
    if (!resent_risk && classify(kind, error)) {
        // The entry was marked retrying (one more attempt counted) before this attempt.
        json current = find_entry(kind, id);
        // Read again because `row` is a snapshot from before the pass raised the count. A failed
        // entry taken at count 2 now stands at 3, so schedule refuses it and it ends FAILED; a
        // pending one at count 0 is scheduled with a delay of 60 s. The snapshot serves only if
        // the row has gone.
        const int count = current.is_object() ? count_of(current) : count_of(row);
        json scheduled = schedule(kind, id, count);
        if (scheduled.value("success", false)) {
            bump(results, "skipped");
        } else {
            mark_failed_quietly(kind, id, error);
            bump(results, "failed");
        }
        // Reached whether or not the scheduling worked, so with note_error set an entry counted as
        // skipped can also appear in the errors.
        if (note_error) results["errors"].push_back({{kind.id_member, id}, {"error", error}});
        return;
    }
    mark_failed_quietly(kind, id, error);
    bump(results, "failed");
    // Listed regardless of note_error, with a reason, because no further attempt is scheduled. A
    // failure after the message was handed over lands here too, even when its error text alone
    // would allow a retry.
    results["errors"].push_back(
        {{kind.id_member, id}, {"error", error}, {"reason", "不可重试的错误"}});
}

// The logged mail again: the template's contents when the row's template exists (its
// placeholders filled from nothing, since the log keeps no data), else the logged subject
// without a body. No new log row is written.
SendResult resend_logged(EmailSenderService& sender, const json& row) {
    const std::string key = core::string_or_empty(row["template_key"]);
    const std::string address = core::string_or_empty(row["recipient_email"]);
    // Tested before the conversion because turning a JSON null into a std::string would throw; a
    // missing name is passed on as absent.
    const std::optional<std::string> name = row["recipient_name"].is_string()
                                                ? std::optional<std::string>(row["recipient_name"])
                                                : std::nullopt;
    auto found =
        store::select_rows(store::session(), "email_templates", "template_key = ?", {key}, "", 1);
    // Both bodies are passed as absent here, since the log row offers only the subject to fall
    // back on.
    if (found.empty())
        return sender.send_email(address, name, core::string_or_empty(row["subject"]), std::nullopt,
                                 std::nullopt, false, key);
    const json& t = found.front();
    const json data = json::object();
    const std::string subject =
        EmailTemplateService::render_template(core::string_or_empty(t["subject"]), data);
    const std::string html =
        EmailTemplateService::render_template(core::string_or_empty(t["content_html"]), data, true);
    const std::string text =
        EmailTemplateService::render_template(core::string_or_empty(t["content_text"]), data);
    return sender.send_email(address, name, subject, html, text, false, key);
}

// The notification's mail, when it has an address and e-mail is on; nothing to mail counts as
// sent. A templated notification is rendered again from its stored data.
SendResult mail_notification(const json& row, bool email_enabled) {
    const std::string address = core::string_or_empty(row["recipient_email"]);
    // Success without an error makes the caller store SENT, so these entries leave the queue and
    // later passes do not pick them up again.
    if (address.empty() || !email_enabled) return {true, std::nullopt};
    const std::string key = core::string_or_empty(row["template_key"]);
    // Anything but an object, null included, becomes an empty object, so rendering always receives
    // a JSON object to look names up in.
    const json data = row["extra_metadata"].is_object() ? row["extra_metadata"] : json::object();
    return EmailSenderService::send_email_quick(
        address, std::nullopt, core::string_or_empty(row["title"]),
        core::string_or_empty(row["content"]), core::string_or_empty(row["content_text"]),
        key.empty() ? std::nullopt : std::optional<std::string>(key), data);
}

json refuse_retry(const Kind& kind, const json& row, const std::string& id) {
    // The checks run from general to specific, since the later ones read columns and need an
    // actual row. A null result means the retry may go ahead, which is what retry_entry tests for.
    if (!row.is_object()) return kind.missing(id);
    const std::string status = unicode_lower_status(row["status"]);
    if (status != "failed" && status != "retrying")
        return {{"success", false}, {"error", i18n::translate(kind.not_retriable, {status})}};
    if (count_of(row) >= kMaxRetries)
        return {{"success", false}, {"error", "maximum_retry_count_reached"}};
    return json();
}

// What a single retry answers and stores, which differs between mail and notifications.
struct RetryTexts {
    const char* sent;           // the success message
    const char* unknown_error;  // stored when the sender names no error
    const char* refused;        // answered when the sender names no error
    const char* crashed;        // stored when the attempt itself failed
};

// Retries one failed or retrying entry now: the attempt counts before the mail goes out (so the
// maximum bounds the retries); the outcome is stored after it, with no transaction open while
// the mail is sent.
json retry_entry(const Kind& kind, const std::string& given_id, const RetryTexts& texts,
                 const std::function<SendResult(const json&)>& send) {
    // Stays empty until the entry has been found and accepted. The catch block uses that to tell
    // whether there is a row it may mark failed.
    std::string id;
    try {
        json row = find_entry(kind, given_id);
        if (json refused = refuse_retry(kind, row, given_id); !refused.is_null()) return refused;
        id = core::text_of(row["id"]);
        // Written before the send so that an attempt that crashes still counts. An entry at count
        // 2 goes to 3 here; if this attempt fails too, refuse_retry turns the next one away.
        write(kind, id, {{"retry_count", count_of(row) + 1}});
        SendResult sent = send(row);
        if (sent.first) {
            write(kind, id, {{"status", "SENT"}, {"sent_at", util::db_time(util::now_utc())}});
            return {{"success", true}, {"message", texts.sent}};
        }
        // The stored text and the answered one have separate fallbacks, used only when the sender
        // gives no error of its own.
        write(kind, id,
              {{"status", "FAILED"}, {"error_message", sent.second.value_or(texts.unknown_error)}});
        return {{"success", false}, {"error", sent.second.value_or(texts.refused)}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[") + kind.log_tag + "] Retry failed: " + e.what());
        // The row receives the fixed text, while the exception's own message goes only to the log.
        if (!id.empty()) mark_failed_quietly(kind, id, texts.crashed);
        return {{"success", false}, {"error", "failed_retry_try_again_later"}};
    }
}

// One pass over a batch: a failed entry waits until it is due and is marked retrying (one more
// attempt counted) before its mail goes out; each outcome is settled in `results`. `resent_risk`
// tells after a refused send whether the whole message was already handed over; `note_error`
// whether a refused send is listed in the errors.
void run_batch(const Kind& kind, const std::vector<json>& rows, json& results,
               const std::function<SendResult(const json&)>& send,
               const std::function<bool()>& resent_risk, bool note_error,
               const char* unknown_error) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        const std::string id = core::text_of(row["id"]);
        // Counted before the due check, so skipped entries are included: in a completed pass,
        // processed equals sent plus failed plus skipped.
        bump(results, "processed");
        try {
            // Only failed entries have a pause to wait out and a count to raise. A pending one is
            // on its first attempt and goes straight to the send.
            if (unicode_lower_status(row["status"]) == "failed") {
                if (!is_due(row)) {
                    bump(results, "skipped");
                    // Also jumps over the pause at the end of the loop, so entries that are not
                    // due cost no waiting time.
                    continue;
                }
                write(kind, id, {{"status", "RETRYING"}, {"retry_count", count_of(row) + 1}});
            }
            SendResult sent = send(row);
            if (sent.first) {
                write(kind, id, {{"status", "SENT"}, {"sent_at", util::db_time(util::now_utc())}});
                bump(results, "sent");
            } else {
                // resent_risk() is asked right after the refused send, while the sender's last
                // outcome still belongs to this entry. Asking later could return the result of
                // another mail.
                settle_failure(kind, row, sent.second.value_or(unknown_error), resent_risk(),
                               results, note_error);
            }
        } catch (const std::exception& e) {
            // A std::exception from one entry is settled for that entry and the loop goes on to
            // the next. If settling throws in turn, the pass ends and the service method answers
            // with the results gathered so far.
            settle_failure(kind, row, e.what(), false, results, true);
        }
        // Spaces out the attempts by 100 ms; the last entry needs no pause after it.
        if (i + 1 < rows.size()) std::this_thread::sleep_for(kEntryPause);
    }
}

}  // namespace

// ---- e-mail log ----

const std::vector<std::string>& EmailRetryService::RETRYABLE_ERRORS() {
    return kEmailRetryable;
}
const std::vector<std::string>& EmailRetryService::NON_RETRYABLE_ERRORS() {
    return kEmailNonRetryable;
}

bool EmailRetryService::should_retry(const std::string& error) {
    return classify(kEmail, error);
}

json EmailRetryService::schedule_retry(const std::string& log_id, int retry_count) {
    return schedule(kEmail, log_id, retry_count);
}

json EmailRetryService::get_retry_stats() {
    return retry_stats(kEmail);
}

json EmailRetryService::cancel_retry(const std::string& log_id) {
    return cancel(kEmail, log_id);
}

json EmailRetryService::retry_failed_email(const std::string& log_id) {
    return retry_entry(kEmail, log_id,
                       {"email_retry_sent_successfully", "未知错误", "发送失败", "重试发送失败"},
                       [](const json& row) {
                           // A single retry uses a sender of its own and closes it before the
                           // outcome is stored, so no mail session is kept between calls.
                           EmailSenderService sender;
                           SendResult sent = resend_logged(sender, row);
                           sender.close();
                           return sent;
                       });
}

json EmailRetryService::process_pending_emails(int batch_size, bool include_failed) {
    // Declared outside the try so that the catch can still report the entries handled before the
    // error.
    json results = empty_results();
    try {
        if (!EmailConfigService::is_email_enabled())
            return {{"success", false}, {"error", "email_service_not_enabled"}};
        std::vector<json> rows = take_batch(kEmail, batch_size, include_failed);
        if (rows.empty())
            return {{"success", true}, {"results", results}, {"message", "no_pending_emails"}};
        EmailSenderService sender;
        try {
            // Connecting before the loop means an unreachable server ends the pass with no row
            // changed and no attempt counted. The same sender then serves the whole batch.
            sender.connect();
        } catch (const SmtpConnectionError& e) {
            QV_ERROR(std::string("[EmailRetryService] Connection failed: ") + e.what());
            return {{"success", false},
                    {"error", "processing_failed_try_again_later"},
                    {"results", results}};
        }
        // With note_error false, a refused send that may be retried shows up only in the skipped
        // count. Errors that rule out a retry, and exceptions, are still listed.
        run_batch(
            kEmail, rows, results, [&](const json& row) { return resend_logged(sender, row); },
            [&] { return sender.last_outcome().after_data; }, false, "未知错误");
        sender.close();
        return {{"success", true}, {"results", results}, {"message", done_message(results)}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[EmailRetryService] Batch pass failed: ") + e.what());
        return {{"success", false},
                {"error", "processing_failed_try_again_later"},
                {"results", results}};
    }
}

// ---- notifications ----

const std::vector<std::string>& NotificationRetryService::RETRYABLE_ERRORS() {
    return kNotificationRetryable;
}
const std::vector<std::string>& NotificationRetryService::NON_RETRYABLE_ERRORS() {
    return kNotificationNonRetryable;
}

bool NotificationRetryService::should_retry(const std::string& error) {
    return classify(kNotification, error);
}

json NotificationRetryService::schedule_retry(const std::string& notification_id, int retry_count) {
    return schedule(kNotification, notification_id, retry_count);
}

json NotificationRetryService::get_retry_stats() {
    return retry_stats(kNotification);
}

json NotificationRetryService::cancel_retry(const std::string& notification_id) {
    return cancel(kNotification, notification_id);
}

json NotificationRetryService::retry_failed_notification(const std::string& notification_id) {
    return retry_entry(
        kNotification, notification_id,
        {"notification_retry_processed_successfully", "sending_failed_try_again_later",
         "sending_failed_try_again_later", "重试处理失败"},
        [](const json& row) {
            return mail_notification(row, EmailConfigService::is_email_enabled());
        });
}

json NotificationRetryService::process_pending_notifications(int batch_size, bool include_failed) {
    json results = empty_results();
    try {
        // Read once so that every entry of the pass sees the same setting. Unlike the mail pass,
        // this one still runs when e-mail is off, and mail_notification then reports success
        // without mailing.
        const bool enabled = EmailConfigService::is_email_enabled();
        std::vector<json> rows = take_batch(kNotification, batch_size, include_failed);
        if (rows.empty())
            return {
                {"success", true}, {"results", results}, {"message", "no_pending_notifications"}};
        // The risk is a constant false here, so the error text alone decides whether a refused
        // notification is scheduled again, and every refusal is listed in the errors.
        run_batch(
            kNotification, rows, results,
            [&](const json& row) { return mail_notification(row, enabled); }, [] { return false; },
            true, "sending_failed_try_again_later");
        return {{"success", true}, {"results", results}, {"message", done_message(results)}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[NotificationRetryService] Batch pass failed: ") + e.what());
        return {{"success", false},
                {"error", "processing_failed_try_again_later"},
                {"results", results}};
    }
}

}  // namespace quorvel::mail

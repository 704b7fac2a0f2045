/*
 * Keeps users' notifications in the `notifications` table, mails them on request, and lists,
 * counts, marks, deletes and summarises the stored rows. A send settles the recipient first, then
 * the title and content, then writes the row as SENT, and mails last; a mail that fails turns the
 * row to FAILED. Calls on a single notification go through one lookup that checks existence and
 * ownership before anything is changed. The database work runs on `store::session()`, and a
 * std::exception raised during it comes back as a JSON answer with `success` false and an `error`
 * text.
 */
#include "mail/notifications.h"

#include "core/model.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "mail/email_log.h"
#include "mail/sender.h"
#include "mail/services.h"
#include "mail/statuses.h"
#include "mail/templates.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::mail {

namespace {

// An empty string counts as absent, so leaving an optional field out and sending it empty give the
// same result.
bool given(const std::optional<std::string>& v) {
    return v && !v->empty();
}

struct Rendered {
    std::string title, content, content_text;
};

// The notification's title, HTML and text from the template and `data` (HTML values escaped).
Rendered render(const nlohmann::json& tmpl, const nlohmann::json& data) {
    Rendered r;
    // `tmpl` is const, and operator[] on a const json requires the key to exist, so a template
    // must carry all three fields even where a value is null.
    r.title = EmailTemplateService::render_template(core::string_or_empty(tmpl["subject"]), data);
    r.content = EmailTemplateService::render_template(core::string_or_empty(tmpl["content_html"]),
                                                      data, true);
    r.content_text =
        EmailTemplateService::render_template(core::string_or_empty(tmpl["content_text"]), data);
    return r;
}

// The row of `id` when it exists and (with a user) belongs to that user; else the failure.
std::pair<nlohmann::json, nlohmann::json> owned_row(store::Session& s, const std::string& id,
                                                    const std::optional<std::string>& user_id,
                                                    const char* not_yours) {
    // A malformed id throws instead of filling the failure half of the pair. Each caller's catch
    // block then answers with its general failure text, not with `notification_does_not_exist`.
    if (!util::is_uuid(id)) throw std::invalid_argument("not a UUID");
    nlohmann::json row = store::find_row(s, "notifications", id);
    if (!row.is_object())
        return {nullptr, {{"success", false}, {"error", "notification_does_not_exist"}}};
    // Without a `user_id` the ownership test is skipped. The two ids are compared as text, so they
    // must agree character for character.
    if (user_id && core::text_of(row["recipient_user_id"]) != *user_id)
        return {nullptr, {{"success", false}, {"error", not_yours}}};
    // One half of the pair is always null. Callers test `second` first and use `first` only when
    // `second` is null.
    return {row, nullptr};
}

}  // namespace

// Matches the whole key and its case exactly. A template that brings in a new key for a live link
// needs that key added here, or `send_notification` will keep its value in `extra_metadata` and in
// the stored text.
bool is_secret_link_key(const std::string& key) {
    return key == "reset_link" || key == "reset_url" || key == "verification_link";
}

// Builds the JSON form that the list and the single lookup share, so a field added here shows up
// in both. Only the fields named here reach the caller, whatever other columns the row has.
nlohmann::json NotificationService::to_dict(const nlohmann::json& row) {
    nlohmann::json d = nlohmann::json::object();
    d["id"] = core::member(row, "id");
    d["recipient_user_id"] = core::text_of(core::member(row, "recipient_user_id"));
    for (const char* k :
         {"recipient_email", "title", "content", "content_text", "template_key", "source"})
        d[k] = core::member(row, k);
    // Rows hold the status in upper case, as in SENT, while callers see and filter by the
    // lower-case form.
    d["status"] = lower_status(core::member(row, "status"));
    d["is_read"] = core::member(row, "is_read");
    d["read_at"] = core::iso_time(core::member(row, "read_at"));
    d["sent_at"] = core::iso_time(core::member(row, "sent_at"));
    d["created_at"] = core::iso_time(core::member(row, "created_at"));
    d["retry_count"] = core::member(row, "retry_count");
    d["error_message"] = core::member(row, "error_message");
    // The column is called `extra_metadata`, but callers receive it as `metadata`.
    d["metadata"] = core::member(row, "extra_metadata");
    return d;
}

nlohmann::json NotificationService::send_notification(const NotificationRequest& req) {
    // Every answer starts from this object, so callers find the same four keys whether the send
    // worked or not. It stands outside the try block because the last catch also answers through
    // `fail`.
    const nlohmann::json failure = {{"success", false},
                                    {"notification_id", nullptr},
                                    {"email_sent", false},
                                    {"email_error", nullptr}};
    auto fail = [&](const std::string& error) {
        nlohmann::json r = failure;
        r["error"] = error;
        return r;
    };
    auto& s = store::session();
    try {
        const nlohmann::json data =
            req.template_data.is_object() ? req.template_data : nlohmann::json::object();
        // Stored data never holds a live link; only the mail gets one.
        nlohmann::json stored_data = data;
        // The loop walks `data` and erases from the copy, so the iterator stays valid. `data`
        // keeps its links for the mail call further down.
        for (auto it = data.begin(); it != data.end(); ++it)
            if (is_secret_link_key(it.key())) stored_data.erase(it.key());

        std::optional<std::string> user_id;
        std::optional<store::Value> user;
        // A given user id wins over the e-mail address for finding the account. The address is
        // looked up only when no id came with the request, and if it matches an account, the
        // notification is stored for that user as well as mailed. An id that is not a UUID skips
        // the lookup, which leaves `user` empty and so gives no name and no fallback address.
        if (given(req.recipient_user_id)) {
            user_id = *req.recipient_user_id;
            if (util::is_uuid(*user_id)) user = core::find_user(s, *user_id);
        } else if (given(req.recipient_email)) {
            user = core::find_user_by_email(s, *req.recipient_email);
            if (user) user_id = core::text_of((*user)["id"]);
        }
        std::optional<std::string> name;
        if (user && (*user)["name"].is_string()) name = (*user)["name"].get<std::string>();
        // The address in the request is preferred to the one on the account, so a mail can go to
        // another address than the user's own.
        std::optional<std::string> address = req.recipient_email;
        if (!given(address) && user && (*user)["email"].is_string())
            address = (*user)["email"].get<std::string>();
        // After this line a set `address` is also a non-empty one, which is why the code below
        // tests only whether it is set.
        if (!given(address)) address.reset();

        Rendered stored;
        if (!req.template_key.empty()) {
            nlohmann::json found = EmailTemplateService::get_template(req.template_key);
            if (!found.value("success", false)) return fail(core::string_or_empty(found["error"]));
            try {
                // Rendering uses `stored_data`, so a placeholder for a removed link finds no value
                // in the stored text. Only std::invalid_argument is reported as a template format
                // error; other exceptions go to the outer catch.
                stored = render(found["template"], stored_data);
            } catch (const std::invalid_argument&) {
                return fail("failed_render_template_check_template_format");
            }
            // Each override works alone: a request with only a title replaces the template's
            // subject and keeps its HTML and text.
            if (given(req.title)) stored.title = *req.title;
            if (given(req.content)) stored.content = *req.content;
            if (given(req.content_text)) stored.content_text = *req.content_text;
        } else {
            // Without a template there is nothing to fall back on, so title and content are both
            // required. The plain text is optional and becomes an empty string. The values are
            // taken as they stand, with no rendering.
            if (!given(req.title) || !given(req.content)) return fail("title_content_empty");
            stored = {*req.title, *req.content, req.content_text.value_or("")};
        }

        nlohmann::json result = failure;
        std::optional<std::string> notification_id;
        // Only a recipient with a user id gets a row. An address that matches no account is mailed
        // without a trace in this table, and `notification_id` stays null.
        if (user_id) {
            try {
                // The row is written as SENT with `sent_at` set before any mail is tried. It
                // therefore stays SENT when no mail is wanted or possible, and changes to FAILED
                // only after a failed mail. The text columns are cut to fixed numbers of code
                // points, while `content` and `content_text` are stored whole.
                nlohmann::json row = store::write_unit(
                    [&] {
                        return store::insert_row(
                            s, "notifications",
                            {{"recipient_user_id", *user_id},
                             {"recipient_email",
                              address ? nlohmann::json(cut_code_points(*address, 255))
                                      : nlohmann::json()},
                             {"title", cut_code_points(stored.title, 500)},
                             {"content", stored.content},
                             {"content_text", stored.content_text},
                             {"template_key",
                              req.template_key.empty()
                                  ? nlohmann::json()
                                  : nlohmann::json(cut_code_points(req.template_key, 100))},
                             {"source", cut_code_points(req.source, 50)},
                             {"status", "SENT"},
                             {"sent_at", util::db_time(util::now_utc())},
                             {"extra_metadata", stored_data}});
                    },
                    store::Retry::OnConflict, store::Begin::Deferred);
                notification_id = core::text_of(row["id"]);
            } catch (const std::exception& e) {
                QV_ERROR(std::string("[NotificationService] Storing the notification failed: ") +
                         e.what());
                // Returning here means that no mail goes out for a notification that could not be
                // stored.
                return fail(i18n::translate("notification_write_failed", {std::string(e.what())}));
            }
            result["notification_id"] = *notification_id;
        }

        // When one of these conditions is not met, the answer keeps `email_sent` false and
        // `email_error` null. That pair means no mail was tried, whereas a failed mail always
        // brings an error text.
        if (req.send_email && address && EmailConfigService::is_email_enabled()) {
            // No transaction is open here: the mail never holds a lock.
            SendResult sent;
            // The inner try turns an exception from the sender into an ordinary failed result.
            // Without it the outer catch would answer, and the stored row would stay SENT with no
            // error message.
            try {
                sent = EmailSenderService::send_email_quick(
                    *address, name, stored.title, stored.content, stored.content_text,
                    req.template_key.empty() ? std::nullopt
                                             : std::optional<std::string>(req.template_key),
                    data);
            } catch (const std::exception& e) {
                sent = {false, std::string(e.what())};
            }
            result["email_sent"] = sent.first;
            if (!sent.first) {
                const std::string error = sent.second.value_or("sending_failed_try_again_later");
                result["email_error"] = error;
                // A recipient known only by address has no row to mark, so the failure is reported
                // in the answer alone.
                if (notification_id) {
                    store::write_unit(
                        [&] {
                            store::update_row(s, "notifications", *notification_id,
                                              {{"status", "FAILED"}, {"error_message", error}});
                        },
                        store::Retry::OnConflict, store::Begin::Deferred);
                }
            }
        }
        // For a user, success means that the notification was stored, even if its mail failed;
        // `email_error` then tells about the mail. For a bare address the mail is all there is, so
        // success equals `email_sent`.
        result["success"] = user_id ? true : result["email_sent"].get<bool>();
        return result;
    } catch (const std::exception& e) {
        // Never raises: what a failure left open is rolled back here.
        store::rollback_quietly(s);
        QV_ERROR(std::string("[NotificationService] Sending the notification failed: ") + e.what());
        return fail("failed_send_notification_try_again_later");
    }
}

nlohmann::json NotificationService::get_notifications(const std::string& user_id,
                                                      const NotificationQuery& q) {
    auto& s = store::session();
    try {
        std::string where = "recipient_user_id = ?";
        // `where` and `params` grow together, and each added condition must push its value in the
        // same order as its question mark. The count and the page query share both, so the total
        // always belongs to the same filter.
        store::Params params = {user_id};
        if (q.is_read) {
            where += " AND is_read = ?";
            params.push_back(*q.is_read);
        }
        if (q.status) {
            bool known = false;
            for (const char* st : kStatuses) known = known || *q.status == st;
            if (known) {
                where += " AND status = ?";
                // The filter arrives in lower case and the column holds upper case, so the value
                // is converted before it is bound.
                params.push_back(upper(*q.status));
            } else {
                // An unknown status adds no condition: the list comes back as if no status had
                // been asked for, and only the log tells.
                QV_WARNING("[NotificationService] Unknown status filter ignored: " + *q.status);
            }
        }
        if (q.source) {
            where += " AND source = ?";
            params.push_back(*q.source);
        }
        // A malformed user id is thrown into the catch below before any query runs, so the caller
        // gets the general failure and not an empty list.
        if (!util::is_uuid(user_id)) throw std::invalid_argument("not a UUID");
        auto counted = s.execute("SELECT COUNT(*) AS n FROM notifications WHERE " + where, params);
        const std::int64_t total = counted.rows.empty() ? 0 : counted.rows.front().integer("n");
        const std::int64_t offset = core::page_offset(q.page, q.per_page);
        auto rows =
            store::select_rows(s, "notifications",
                               where + " ORDER BY created_at DESC LIMIT " +
                                   std::to_string(q.per_page) + " OFFSET " + std::to_string(offset),
                               params);
        nlohmann::json items = nlohmann::json::array();
        for (const auto& r : rows) items.push_back(to_dict(r));
        // Rounds up without floating point: 41 rows at 20 per page give (41 + 19) / 20 = 3 pages,
        // and 40 rows give 59 / 20 = 2. The test avoids a division by zero and answers 0 pages.
        const std::int64_t pages = q.per_page > 0 ? (total + q.per_page - 1) / q.per_page : 0;
        return {{"success", true},
                {"notifications", items},
                {"pagination",
                 {{"total", total},
                  {"pages", pages},
                  {"current_page", q.page},
                  {"per_page", q.per_page}}}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[NotificationService] Listing failed: ") + e.what());
        return {{"success", false}, {"error", "failed_fetch_notification_list_try_again_later"}};
    }
}

nlohmann::json NotificationService::get_unread_count(const std::string& user_id) {
    auto& s = store::session();
    try {
        if (!util::is_uuid(user_id)) throw std::invalid_argument("not a UUID");
        auto r = s.execute(
            "SELECT COUNT(*) AS n FROM notifications WHERE recipient_user_id = ? AND is_read = ?",
            {user_id, false});
        return {{"success", true}, {"count", r.rows.empty() ? 0 : r.rows.front().integer("n")}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[NotificationService] Unread count failed: ") + e.what());
        return {{"success", false}, {"error", "failed_fetch_unread_count_try_again_later"}};
    }
}

// With a `user_id` only that user's own notification is returned; without one, the row is returned
// whoever its recipient is.
nlohmann::json NotificationService::get_notification(const std::string& notification_id,
                                                     const std::optional<std::string>& user_id) {
    auto& s = store::session();
    try {
        auto row = owned_row(s, notification_id, user_id, "no_permission_access_notification");
        if (!row.second.is_null()) return row.second;
        return {{"success", true}, {"notification", to_dict(row.first)}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[NotificationService] Lookup failed: ") + e.what());
        return {{"success", false}, {"error", "failed_fetch_notification_details_try_again_later"}};
    }
}

nlohmann::json NotificationService::mark_as_read(const std::string& notification_id,
                                                 const std::string& user_id) {
    auto& s = store::session();
    try {
        auto row = owned_row(s, notification_id, user_id, "no_permission_operate_notification");
        if (!row.second.is_null()) return row.second;
        store::write_unit(
            [&] {
                // The update does not look at the present state, so marking a read notification
                // again succeeds and moves `read_at` to the new time.
                store::update_row(s, "notifications", row.first["id"],
                                  {{"is_read", true}, {"read_at", util::db_time(util::now_utc())}});
            },
            store::Retry::OnConflict, store::Begin::Deferred);
        return {{"success", true}, {"message", "marked_read"}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[NotificationService] Read mark failed: ") + e.what());
        return {{"success", false}, {"error", "failed_update_status_try_again_later"}};
    }
}

nlohmann::json NotificationService::mark_all_as_read(const std::string& user_id) {
    auto& s = store::session();
    try {
        if (!util::is_uuid(user_id)) throw std::invalid_argument("not a UUID");
        const auto updated = store::write_unit(
            [&] {
                // The condition on `is_read` leaves rows that were read earlier alone, so they
                // keep their first `read_at`. It also makes `updated_count` the number of rows
                // newly marked: with 5 rows of which 2 are read, the answer is 3, and a repeat
                // gives 0.
                return s
                    .execute(
                        "UPDATE notifications SET is_read = ?, read_at = ? WHERE "
                        "recipient_user_id = ? AND is_read = ?",
                        {true, util::db_time(util::now_utc()), user_id, false})
                    .affected;
            },
            store::Retry::OnConflict, store::Begin::Deferred);
        return {{"success", true}, {"updated_count", updated}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[NotificationService] Read marks failed: ") + e.what());
        return {{"success", false}, {"error", "failed_update_status_try_again_later"}};
    }
}

nlohmann::json NotificationService::delete_notification(const std::string& notification_id,
                                                        const std::string& user_id) {
    auto& s = store::session();
    try {
        auto row = owned_row(s, notification_id, user_id, "no_permission_delete_notification");
        if (!row.second.is_null()) return row.second;
        // The statement names only the id, so it relies on the ownership check just above. The row
        // is removed outright, and a later lookup of the id answers `notification_does_not_exist`.
        store::write_unit(
            [&] { s.execute("DELETE FROM notifications WHERE id = ?", {row.first["id"]}); },
            store::Retry::OnConflict, store::Begin::Deferred);
        return {{"success", true}, {"message", "notification_deleted"}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[NotificationService] Deletion failed: ") + e.what());
        return {{"success", false}, {"error", "failed_delete_notification_try_again_later"}};
    }
}

nlohmann::json NotificationService::get_stats() {
    auto& s = store::session();
    try {
        nlohmann::json by_status = nlohmann::json::object();
        // Each known status starts at 0, so it appears in the answer even when no row has it.
        for (const char* st : kStatuses) by_status[st] = 0;
        std::int64_t total = 0, read = 0;
        for (const auto& r :
             s.execute("SELECT status, is_read, COUNT(*) AS n FROM notifications GROUP BY status, "
                       "is_read")
                 .rows) {
            // A status can come back in two groups, read and unread, so the counts are added up.
            // With SENT unread 5, SENT read 3 and FAILED unread 2, `total` is 10, `read` is 3 and
            // `unread` is 7.
            const std::int64_t n = r.integer("n");
            const std::string st = lower_status(r.text("status"));
            // A status outside the known list is left out of `by_status` but still counts in
            // `total`, so the parts may add up to less than the whole.
            if (by_status.contains(st)) by_status[st] = by_status[st].get<std::int64_t>() + n;
            const std::string flag = r.text("is_read");
            // The flag is compared as text, and these three spellings of true are accepted;
            // anything else counts as unread.
            if (flag == "1" || flag == "t" || flag == "true") read += n;
            total += n;
        }
        nlohmann::json by_source = nlohmann::json::array();
        for (const auto& r :
             s.execute("SELECT source, COUNT(*) AS n FROM notifications GROUP BY source").rows)
            by_source.push_back({{"source", r.text("source")}, {"count", r.integer("n")}});
        nlohmann::json by_template = nlohmann::json::array();
        // Notifications written without a template have a null key and are left out here, so these
        // counts need not add up to `total`.
        for (const auto& r : s.execute("SELECT template_key, COUNT(*) AS n FROM notifications "
                                       "WHERE template_key IS NOT NULL GROUP BY template_key")
                                 .rows)
            by_template.push_back(
                {{"template_key", r.text("template_key")}, {"count", r.integer("n")}});
        return {{"success", true},
                {"stats",
                 {{"total", total},
                  {"by_status", by_status},
                  {"read", read},
                  {"unread", total - read},
                  {"by_source", by_source},
                  {"by_template", by_template}}}};
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[NotificationService] Statistics failed: ") + e.what());
        return {{"success", false}, {"error", "failed_fetch_statistics_try_again_later"}};
    }
}

}  // namespace quorvel::mail

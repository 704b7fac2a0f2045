/*
 * Serves the notification endpoints for signed-in users and administrators. Each handler reads its
 * arguments, calls a service that answers a result map, and turns that map into a success,
 * paginated or error reply; an exception on the way ends in internal_failure(). User handlers pass
 * the id from caller() to the service, which decides what that user may touch. The admin log is
 * the exception in the flow: it builds its own SQL filter and goes straight to table_page(). The
 * registration at the end puts the access guards around every handler.
 */
#include "mail/routes.h"

#include "access/guards.h"
#include "core/model.h"
#include "mail/notifications.h"
#include "mail/retry.h"
#include "mail/route_paging.h"
#include "store/database.h"
#include "util/clean_text.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"

namespace quorvel::mail {

namespace {

using json = nlohmann::json;
using web::error_response;
using web::Request;
using web::Response;
using web::success_response;


// Only the word itself counts, in any letter case: "TRUE" gives true, while "1", "yes" and an
// empty text give false.
bool true_text(const std::string& v) {
    return core::lower(v) == "true";
}

// Dereferences the current context unchecked, so it may run only while a request has one; the
// handlers that use it are all registered behind jwt_required. The reference points into that
// context and must not be kept beyond the request.
const std::string& caller() {
    return web::current_context()->current_user_id;
}

// A refusal of the service: 403 for a foreign notification, 404 for a missing one, else 400.
Response refusal(const json& result, const std::string& fallback) {
    // The fallback applies only when the map has no `error`. An `error` that is not a string makes
    // value() throw, which the calling handler's catch turns into a 500.
    const std::string key = result.value("error", fallback);
    // A substring match, so any key that contains no_permission becomes a 403; the
    // missing-notification test below needs the exact key.
    if (key.find("no_permission") != std::string::npos)
        return error_response(key, 403, std::string("forbidden"));
    // The reply is given the word "notification" in place of the service's key.
    if (key == "notification_does_not_exist")
        return error_response("notification", 404, std::string("not_found"));
    return error_response(key, 400);
}

Response list_notifications(Request& r) {
    try {
        auto [page, per_page] = paging(r);
        NotificationQuery q;
        q.page = page;
        q.per_page = per_page;
        // An argument that is present but empty still filters here, as false, whereas admin_logs
        // skips empty values.
        if (auto v = r.arg("is_read")) q.is_read = true_text(*v);
        if (auto v = r.arg("source")) {
            // A text no row can hold matches nothing.
            if (!util::is_clean_text(*v))
                return web::paginated_response(json::array(), 0, page, per_page,
                                               "fetched_notification_list_successfully");
            q.source = *v;
        }
        if (auto v = r.arg("status")) q.status = *v;
        json result = NotificationService::get_notifications(caller(), q);
        // A map without `success` counts as a failure, as in the other handlers.
        if (!result.value("success", false))
            return error_response(
                result.value("error", "failed_fetch_notification_list_try_again_later"), 500);
        // The total comes from the service, page and size from paging(). A missing total reads as
        // null, and get<long long>() then throws, so the client gets a 500 and not a false count.
        return web::paginated_response(result["notifications"],
                                       result["pagination"]["total"].get<long long>(), page,
                                       per_page, "fetched_notification_list_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_notification_list_try_again_later");
    }
}

Response unread_count(Request&) {
    try {
        json result = NotificationService::get_unread_count(caller());
        if (!result.value("success", false))
            return error_response(
                result.value("error", "failed_fetch_unread_count_try_again_later"), 500);
        return success_response({{"count", result["count"]}}, "fetched_unread_count_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_unread_count_try_again_later");
    }
}

Response get_notification(Request& r) {
    try {
        // The name given to at() has to match the placeholder in the registered path; a mismatch
        // throws and ends as a 500.
        json result =
            NotificationService::get_notification(r.params.at("notification_id"), caller());
        if (!result.value("success", false))
            return refusal(result, "failed_fetch_notification_details_try_again_later");
        return success_response(result["notification"],
                                "fetched_notification_details_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_notification_details_try_again_later");
    }
}

// Sends only the notification id and the caller's id; the ownership check is the service's, and
// its refusal comes back as an error key that refusal() maps to a status.
Response mark_read(Request& r) {
    try {
        json result = NotificationService::mark_as_read(r.params.at("notification_id"), caller());
        if (!result.value("success", false))
            return refusal(result, "failed_mark_notification_read_try_again_later");
        return success_response(nullptr, "marked_read");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_mark_notification_read_try_again_later");
    }
}

// Takes no id from the request, so it can act only for the caller. There is no single notification
// to be missing or foreign, hence a plain 500 in place of refusal().
Response read_all(Request&) {
    try {
        json result = NotificationService::mark_all_as_read(caller());
        if (!result.value("success", false))
            return error_response(result.value("error", "failed_update_status_try_again_later"),
                                  500);
        return success_response({{"updated_count", result["updated_count"]}}, "all_marked_read");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_batch_mark_notifications_read_try_again_later");
    }
}

Response delete_notification(Request& r) {
    try {
        json result =
            NotificationService::delete_notification(r.params.at("notification_id"), caller());
        if (!result.value("success", false))
            return refusal(result, "failed_delete_notification_try_again_later");
        return success_response(nullptr, "notification_deleted");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_delete_notification_try_again_later");
    }
}

// Every filter is optional, and an empty value means no filter. Each one appends a fixed fragment
// with one placeholder and pushes one value, so fragments and values must stay in the same order.
// For example, status=failed and is_read=true give "1 = 1 AND status = ? AND is_read = ?" with the
// values FAILED and true.
Response admin_logs(Request& r) {
    try {
        auto [page, per_page] = paging(r);
        // An always-true start lets every filter begin with " AND " and keeps the clause valid
        // when no filter is given.
        std::string where = "1 = 1";
        store::Params params;
        if (auto v = r.arg("status"); v && !v->empty()) {
            // Accepted in any letter case and compared in upper case: "Failed" is checked as
            // "failed" and bound as "FAILED". An unknown word is a 400, not an empty page.
            const std::string status = core::lower(*v);
            if (status != "pending" && status != "sent" && status != "failed" &&
                status != "retrying")
                return error_response("invalid_status_value", 400);
            std::string stored = status;
            // toupper() is undefined for negative values other than EOF, and a plain char may be
            // negative, hence the cast to unsigned char.
            for (auto& c : stored)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            where += " AND status = ?";
            params.push_back(stored);
        }
        if (auto v = r.arg("source"); v && !v->empty()) {
            if (!util::is_clean_text(*v))
                return web::paginated_response(json::array(), 0, page, per_page,
                                               "fetched_notification_logs_successfully");
            where += " AND source = ?";
            params.push_back(*v);
        }
        if (auto v = r.arg("recipient_user_id"); v && !v->empty()) {
            // The canonical form is bound, not the text as typed, so another accepted spelling of
            // the same id finds the same rows.
            auto id = util::canonical_uuid(*v);
            if (!id) return error_response("invalid_recipient_user_id", 400);
            where += " AND recipient_user_id = ?";
            params.push_back(*id);
        }
        if (auto v = r.arg("is_read"); v && !v->empty()) {
            where += " AND is_read = ?";
            params.push_back(true_text(*v));
        }
        if (auto v = r.arg("start_date"); v && !v->empty()) {
            // Converted to the database's time form before comparing. Both bounds are inclusive,
            // and a start later than the end simply matches nothing.
            auto t = util::iso_to_db_time(*v);
            if (!t) return error_response("invalid_start_time_format", 400);
            where += " AND created_at >= ?";
            params.push_back(*t);
        }
        if (auto v = r.arg("end_date"); v && !v->empty()) {
            auto t = util::iso_to_db_time(*v);
            if (!t) return error_response("invalid_end_time_format", 400);
            where += " AND created_at <= ?";
            params.push_back(*t);
        }
        return table_page("notifications", where, params, "created_at DESC", page, per_page,
                          NotificationService::to_dict, "fetched_notification_logs_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_notification_logs_try_again_later");
    }
}

Response admin_stats(Request&) {
    try {
        json result = NotificationService::get_stats();
        if (!result.value("success", false))
            return error_response(
                result.value("error", "failed_fetch_notification_statistics_try_again_later"), 500);
        return success_response(result["stats"], "fetched_notification_statistics_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_notification_statistics_try_again_later");
    }
}

// Passes no caller id, so an administrator can retry any user's notification. For the same reason
// no 403 is mapped here: a missing notification is a 404, and any other failure, including the
// mail sender's own text, a 400.
Response admin_retry(Request& r) {
    try {
        json result =
            NotificationRetryService::retry_failed_notification(r.params.at("notification_id"));
        if (!result.value("success", false)) {
            const std::string key = result.value("error", "failed_retry_try_again_later");
            if (key == "notification_does_not_exist")
                return error_response("notification", 404, std::string("not_found"));
            return error_response(key, 400);
        }
        return success_response(nullptr, result.value("message", "operation_success"));
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_retry_notification_try_again_later");
    }
}

}  // namespace

// jwt_required is the outer guard and admin_required the inner one on the admin routes. A new
// admin route needs both, since admin handlers make no check of their own.
void install_notification_routes(web::Router& router, const std::string& prefix) {
    using access::admin_required;
    using access::jwt_required;
    router.get(prefix + "/notifications", jwt_required(list_notifications));
    // This path also has the shape of the <notification_id> pattern below; registered ahead of it,
    // it wins wherever routes are tried in order.
    router.get(prefix + "/notifications/unread-count", jwt_required(unread_count));
    // None of the POST handlers here reads a request body, so the small limit is enough for them.
    router.post(prefix + "/notifications/read-all", jwt_required(read_all), web::BodySize::Small);
    router.get(prefix + "/notifications/<notification_id>", jwt_required(get_notification));
    router.post(prefix + "/notifications/<notification_id>/read", jwt_required(mark_read),
                web::BodySize::Small);
    router.del(prefix + "/notifications/<notification_id>", jwt_required(delete_notification));
    router.get(prefix + "/admin/notifications/logs", jwt_required(admin_required(admin_logs)));
    router.get(prefix + "/admin/notifications/stats", jwt_required(admin_required(admin_stats)));
    router.post(prefix + "/admin/notifications/<notification_id>/retry",
                jwt_required(admin_required(admin_retry)), web::BodySize::Small);
}

}  // namespace quorvel::mail

// The administrators' e-mail routes: templates, their reset, the e-mail log and its statistics,
// the send queue's counters.
#include "access/guards.h"
#include "core/model.h"
#include "mail/email_log.h"
#include "mail/queue.h"
#include "mail/route_paging.h"
#include "mail/routes.h"
#include "mail/templates.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/clean_text.h"
#include "util/time.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/errors.h"

namespace quorvel::mail {

namespace {

using json = nlohmann::json;
using web::error_response;
using web::Request;
using web::Response;
using web::success_response;

// Null stands for both an unclean key and an unknown one, so callers test is_object. An unclean
// key is turned away before it reaches the query.
json find_template(const std::string& key) {
    if (!util::is_clean_text(key)) return nullptr;
    auto rows =
        store::select_rows(store::session(), "email_templates", "template_key = ?", {key}, "", 1);
    return rows.empty() ? json() : rows.front();
}

// The prologue of the routes on one template: its row by the path's key, or 404.
json template_for(Request& r) {
    // Throws instead of returning a response, so a route can use the row without a further check.
    // The routes call it outside their try blocks, which keeps the 404 from being answered as an
    // internal failure.
    json row = find_template(r.params.at("template_key"));
    if (!row.is_object()) throw web::Refusal("email_template", 404, "not_found");
    return row;
}

Response short_list(Request&) {
    try {
        json result = EmailTemplateService::get_all_templates();
        // The service reports its own failures in the map rather than by an exception, so both
        // ways of failing need handling here.
        if (!result.value("success", false))
            return error_response(
                result.value("error", "failed_fetch_email_template_list_try_again_later"), 500);
        json items = json::array();
        // Just three fields go out, because this route is open to signed-in users who are not
        // administrators; subject and contents stay behind.
        for (const auto& t : result["templates"])
            items.push_back(
                {{"id", t["id"]}, {"name", t["name"]}, {"template_key", t["template_key"]}});
        return success_response(items, "fetched_email_template_list_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_email_template_list_try_again_later", false);
    }
}

Response list_templates(Request& r) {
    try {
        auto [page, per_page] = paging(r);
        std::string where = "1 = 1";
        store::Params params;
        // Without the parameter both kinds are listed. "TRUE" selects the default templates, and
        // any other value, "1" included, selects the rest.
        if (auto v = r.arg("is_default")) {
            where += " AND is_default = ?";
            params.push_back(core::lower(*v) == "true");
        }
        return table_page("email_templates", where, params, "template_key ASC", page, per_page,
                          EmailTemplateService::to_dict,
                          "fetched_email_template_list_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_email_template_list_try_again_later");
    }
}

Response get_template(Request& r) {
    return success_response(EmailTemplateService::to_dict(template_for(r)),
                            "fetched_email_template_details_successfully");
}

Response update_template(Request& r) {
    // Looked up before the body is examined, so an unknown key gives 404 even when the body is bad
    // too.
    const json row = template_for(r);
    // These tests come first so that json_body is called only for a request that has a body and
    // passes is_json.
    if (r.body().empty() || !r.is_json()) return error_response("request_body_empty_2", 400);
    const json& body = r.json_body();
    if (!body.is_object() || body.empty()) return error_response("request_body_empty_2", 400);
    // Widths of the columns in characters; texts only, so nothing stored is cut or refused by
    // the database.
    const std::pair<const char*, std::size_t> fields[] = {{"name", 200},
                                                          {"subject", 500},
                                                          {"content_html", 0},
                                                          {"content_text", 0},
                                                          {"description", 0}};
    // Changes are collected and checked in full before anything is written, so one bad field
    // leaves the whole row as it was.
    json changes = json::object();
    for (const auto& [name, width] : fields) {
        // Absent fields keep their stored value. Names outside the list, such as "template_key",
        // are ignored and so cannot be changed through this route.
        if (!body.contains(name)) continue;
        const json& v = body[name];
        const bool optional =
            std::string(name) == "content_text" || std::string(name) == "description";
        // Null clears content_text or description; for the other three fields it falls through to
        // the text check and is refused.
        if (v.is_null() && optional) {
            changes[name] = nullptr;
            continue;
        }
        // The type is tested first, since reading a non-text value as a string would throw. A
        // width of 0 means no length limit. Otherwise a text is too long exactly when cutting
        // changes it: a name of 201 characters is cut to 200, differs and gives 400, while one of
        // 200 passes.
        if (!v.is_string() || !util::is_clean_text(v.get<std::string>()) ||
            (width && cut_code_points(v.get<std::string>(), width) != v.get<std::string>()))
            return error_response("param_error", 400, std::string("bad_request"),
                                  json{{name, "invalid value"}});
        changes[name] = v;
    }
    // Reached with a body such as {"foo": 1}, which is a non-empty object but names no known
    // field.
    if (changes.empty()) return error_response("no_valid_update_fields_provided", 400);
    auto& s = store::session();
    try {
        store::write_unit([&] { store::update_row(s, "email_templates", row["id"], changes); },
                          store::Retry::OnConflict, store::Begin::Deferred);
        // The row is read again after the write, so the answer shows what is stored and not what
        // was sent.
        return success_response(
            EmailTemplateService::to_dict(store::find_row(s, "email_templates", row["id"])),
            "email_template_updated_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_update_email_template_try_again_later");
    }
}

Response reset_template(Request& r) {
    const std::string key = r.params.at("template_key");
    const json row = template_for(r);
    // The type is tested before the value, so a null or non-boolean is_default counts as not
    // default instead of throwing. Templates that are not default are refused, whatever their key.
    if (!(row["is_default"].is_boolean() && row["is_default"].get<bool>()))
        return error_response("system_default_templates_support_reset", 400);
    // Matched by the key from the path. A default template without an entry among the reset
    // contents gets a 400, and its row stays untouched.
    const TemplateContents* contents = find_contents(reset_email_templates(), key);
    if (!contents) return error_response("default_content_template_not_found", 400);
    auto& s = store::session();
    try {
        store::write_unit(
            [&] {
                // Replaces all five editable columns, so edits made through update_template are
                // lost. The key and is_default are not written, which means the template can be
                // reset again later.
                store::update_row(s, "email_templates", row["id"],
                                  {{"name", contents->name},
                                   {"subject", contents->subject},
                                   {"content_html", contents->content_html},
                                   {"content_text", contents->content_text},
                                   {"description", contents->description}});
            },
            store::Retry::OnConflict, store::Begin::Deferred);
        return success_response(
            EmailTemplateService::to_dict(store::find_row(s, "email_templates", row["id"])),
            "email_template_been_reset_default_content");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_reset_email_template_try_again_later");
    }
}

Response list_logs(Request& r) {
    try {
        auto [page, per_page] = paging(r);
        EmailLogQuery q;
        q.page = page;
        q.per_page = per_page;
        // An empty parameter is treated like an absent one here and in the filters below, so a
        // form may send its blank fields.
        if (auto v = r.arg("status"); v && !v->empty()) {
            // Lower-cased before the comparison, so "SENT" is accepted too; the query turns it
            // back into the stored upper case.
            const std::string st = core::lower(*v);
            if (st != "pending" && st != "sent" && st != "failed" && st != "retrying")
                return error_response("invalid_status_value", 400);
            q.status = st;
        }
        // Both texts are checked before either goes into the query. An unclean one gets an empty
        // page with a success message rather than an error, and the dates are then not looked at.
        const bool clean = util::is_clean_text(r.arg("template_key").value_or("")) &&
                           util::is_clean_text(r.arg("recipient_email").value_or(""));
        if (!clean)
            return web::paginated_response(json::array(), 0, page, per_page,
                                           "fetched_email_sending_logs_successfully");
        if (auto v = r.arg("template_key"); v && !v->empty()) q.template_key = *v;
        if (auto v = r.arg("recipient_email"); v && !v->empty()) q.recipient_email = *v;
        if (auto v = r.arg("start_date"); v && !v->empty()) {
            // The conversion result is stored directly. When it is empty the request is refused,
            // since going on would silently drop the filter and list too much.
            q.start_date = util::iso_to_db_time(*v);
            if (!q.start_date) return error_response("invalid_start_time_format", 400);
        }
        if (auto v = r.arg("end_date"); v && !v->empty()) {
            q.end_date = util::iso_to_db_time(*v);
            if (!q.end_date) return error_response("invalid_end_time_format", 400);
        }
        // The total counts all matching rows, so the client can work out the number of pages from
        // it and per_page.
        json result = EmailLogService::list_logs(q);
        return web::paginated_response(result["items"], result["total"].get<long long>(), page,
                                       per_page, "fetched_email_sending_logs_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_email_sending_logs_try_again_later");
    }
}

Response log_stats(Request&) {
    try {
        // Takes no filters: the figures cover the whole log table, unlike the listing above.
        return success_response(EmailLogService::stats(),
                                "fetched_email_sending_statistics_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_email_sending_statistics_try_again_later");
    }
}

Response queue_stats(Request&) {
    try {
        // These figures come from the queue object itself, not from the log table that log_stats
        // reads, so the two need not agree.
        return success_response(email_queue().get_stats(),
                                "fetched_email_queue_statistics_successfully");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_fetch_email_queue_statistics_try_again_later");
    }
}

Response queue_clear(Request&) {
    try {
        email_queue().clear_stats();
        // The reply carries no figures; a client that wants the counters after clearing has to
        // request the statistics again.
        return success_response(nullptr, "email_queue_statistics_cleared");
    } catch (const std::exception& e) {
        return internal_failure(e, "failed_clear_email_queue_statistics_try_again_later");
    }
}

}  // namespace

// Every route here requires a signed-in user, and all but the short list also require an
// administrator. jwt_required is the outer wrapper because the administrator check needs a known
// user. A new route has to be wrapped here, as the handlers do no access check of their own.
void install_email_routes(web::Router& router, const std::string& prefix) {
    using access::admin_required;
    using access::jwt_required;
    // This path also fits the <template_key> pattern of the single-template route and is
    // registered ahead of it.
    router.get(prefix + "/templates/list", jwt_required(short_list));
    router.get(prefix + "/templates", jwt_required(admin_required(list_templates)));
    router.get(prefix + "/templates/<template_key>", jwt_required(admin_required(get_template)));
    router.put(prefix + "/templates/<template_key>", jwt_required(admin_required(update_template)));
    // The two POST routes read no request body, so the small limit is enough; the PUT route
    // carries whole template texts and is registered without it.
    router.post(prefix + "/templates/<template_key>/reset",
                jwt_required(admin_required(reset_template)), web::BodySize::Small);
    router.get(prefix + "/logs", jwt_required(admin_required(list_logs)));
    router.get(prefix + "/stats", jwt_required(admin_required(log_stats)));
    router.get(prefix + "/queue/stats", jwt_required(admin_required(queue_stats)));
    router.post(prefix + "/queue/clear", jwt_required(admin_required(queue_clear)),
                web::BodySize::Small);
}

}  // namespace quorvel::mail

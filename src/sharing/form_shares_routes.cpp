// form_shares_bp: public forms for signed-in users of a base, and the anonymous form page
// (validity, schema, captcha, member search, submission).
#include <arpa/inet.h>

#include "access/guards.h"
#include "accounts/captcha.h"
#include "core/server_config.h"
#include "core/users.h"
#include "sharing/common.h"
#include "sharing/form_shares.h"
#include "sharing/route_groups.h"
#include "store/schema.h"
#include "tables/permissions.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/errors.h"
#include "web/guards.h"
#include "web/route_kit.h"

namespace quorvel::sharing {

namespace {

using namespace web::route_kit;
using web::Request;
using web::Response;

// The members of a form body, as the form's columns hold them.
void check_form_body(const Value& body) {
    // Shared by create and update, so both accept the same member shapes. A failed check throws
    // before any service call.
    check_members(body, {{"allow_anonymous", Expect::Any},
                         {"require_captcha", Expect::Any},
                         {"is_active", Expect::Any},
                         {"field_settings", Expect::Settings},
                         {"title", Expect::Text, 200},
                         {"description", Expect::Text},
                         {"submit_button_text", Expect::Text, 50},
                         {"success_message", Expect::Text, 500},
                         {"theme", Expect::Text, 50}});
    // The list is tested by hand here. An absent member is skipped, and null or an empty array
    // passes.
    if (body.contains("allowed_fields")) {
        const Value& list = body["allowed_fields"];
        bool ok = list.is_null() || list.is_array();
        // One bad element spoils the whole list: ["a", 7] is refused with an error that names the
        // member, not the position. Only the element type is tested, not whether a string names a
        // field of the table.
        if (list.is_array())
            for (const Value& v : list) ok = ok && v.is_string();
        if (!ok)
            throw web::SchemaValidationError(nlohmann::ordered_json{
                {"allowed_fields", nlohmann::ordered_json::array({"Not a valid list."})}});
    }
}

// Keeps the to_dict flag in one place, so create, list, get and update answer with the same form
// shape.
Value with_stats(const Value& form) {
    return form_share::to_dict(form, true);
}

// Unlike the list and get routes, this one tests neither the table nor the caller's role itself.
// It hands both ids to create_form_share, so a refusal has to come from there. Update and delete
// work the same way.
Response create_form(Request& request) {
    Value body = body_object(request);
    check_form_body(body);
    NewFormShare made =
        FormShareService::create_form_share(request.params["table_id"], caller_id(), body);
    Value data = with_stats(made.form_share);
    // The address comes back beside the stored row, not inside it, so it is added to the answer by
    // hand.
    data["share_url"] = made.share_url;
    return web::created_response(std::move(data), "form_share_created_successfully");
}

Response list_forms(Request& request) {
    const std::string table_id = request.params["table_id"];
    Value table = find_by_uuid("tables", table_id);
    if (table.is_null()) return web::error_response("table_does_not_exist", 404);
    // The role is held on the base, so the table row must be loaded first to learn its base_id.
    if (!tables::PermissionService::check_permission(core::text_of(table["base_id"]), caller_id(),
                                                     "viewer"))
        return web::error_response("no_permission_access_table_2", 403);
    Value data = Value::array();
    for (const Value& f : FormShareService::get_form_shares_by_table(core::text_of(table["id"])))
        data.push_back(with_stats(f));
    return web::success_response(std::move(data), "fetched_form_share_list_successfully");
}

Response get_form(Request& request) {
    Value form = FormShareService::get_form_share_by_id(request.params["share_id"]);
    if (form.is_null()) return web::error_response("form_share_does_not_exist", 404);
    Value table = find_by_uuid("tables", core::text_of(form["table_id"]));
    const std::string me = caller_id();
    // The null test has to come first, because base_id is read from the table row. A form whose
    // table is gone therefore leaves viewer false and answers 403, not 404.
    const bool viewer = !table.is_null() && tables::PermissionService::check_permission(
                                                core::text_of(table["base_id"]), me, "viewer");
    if (!viewer) return web::error_response("no_permission_access_table_2", 403);
    return web::success_response(with_stats(form), "fetched_form_share_details_successfully");
}

Response update_form(Request& request) {
    Value body = body_object(request);
    check_form_body(body);
    // Reached only with a body that passed the checks, so a malformed body is refused before the
    // form id is looked at.
    Value form = FormShareService::update_form_share(request.params["share_id"], caller_id(), body);
    return web::success_response(with_stats(form), "form_share_updated_successfully");
}

Response delete_form(Request& request) {
    FormShareService::delete_form_share(request.params["share_id"], caller_id());
    return web::success_response(nullptr, "form_share_deleted_successfully");
}

// A query value read as a whole number; the default when absent or not one.
long long query_number(Request& request, const char* name, long long fallback) {
    auto text = request.arg(name);
    if (!text) return fallback;
    // The text is wrapped in a Value because to_whole_number works on JSON values. Text such as
    // "abc" yields nothing and falls back like an absent argument.
    auto n = to_whole_number(Value(*text));
    return n ? *n : fallback;
}

Response list_submissions(Request& request) {
    long long page = query_number(request, "page", 1);
    long long per_page = query_number(request, "per_page", 20);
    // Too large is cut to the limit, but too small returns to the default: 500 becomes 100, while
    // 0 or -5 becomes 20, not 1. The service and the paginated answer both get these adjusted
    // numbers, not the ones sent.
    if (per_page > 100) per_page = 100;
    if (per_page < 1) per_page = 20;
    if (page < 1) page = 1;
    Value data =
        FormShareService::get_submissions(request.params["share_id"], caller_id(), page, per_page);
    return web::paginated_response(data["items"], data["total"].get<long long>(), page, per_page,
                                   "fetch_success");
}

// ------------------------------------------------------------------ public

Response validate_form(Request& request) {
    // The result is used without a null test, here and in the other token routes, so a token
    // without a usable form has to leave this call by an exception. That is why "valid" can be a
    // constant true below, while can_submit is worked out separately from the form.
    Value form = FormShareService::require_form_share(request.params["token"]);
    return web::success_response({{"valid", true},
                                  {"require_captcha", form["require_captcha"]},
                                  {"can_submit", form_share::can_submit(form)},
                                  {"allow_anonymous", form["allow_anonymous"]}},
                                 "form_share_valid");
}

Response form_schema(Request& request) {
    return web::success_response(FormShareService::get_form_schema(request.params["token"]),
                                 "fetched_form_structure_successfully");
}

Response form_captcha(Request& request) {
    const std::string token = request.params["token"];
    Value form = FormShareService::require_form_share(token);
    // The comparison is with JSON true, so a null column value also takes this branch.
    if (form["require_captcha"] != true)
        return web::error_response("form_does_not_require_captcha", 400);
    // The token lookup stays outside the try, so its refusal keeps its own status instead of
    // turning into the 500 below.
    try {
        // The call returns three parts, and code is deliberately kept out of the answer; the cast
        // to void only marks it as unused.
        auto [code, image, mime] = accounts::CaptchaService::generate_captcha(token);
        (void)code;
        // The image must already be base64 text, since it is joined straight into a data URI: a
        // mime of image/png gives "data:image/png;base64,...". The expire value is a literal here,
        // not something generate_captcha returned.
        return web::success_response(
            {{"image", "data:" + mime + ";base64," + image}, {"expire", 300}},
            "captcha_generated_successfully");
    } catch (const std::exception& e) {
        // The exception text and trace go only to the log. The client gets a general message and
        // the request id, which also stands in the log line and ties the two together.
        QV_ERROR("[FormShare] 生成验证码失败 [" + web::current_request_id() + "]：" + e.what() +
                 "\n" + util::last_throw_trace());
        return web::error_response("failed_generate_captcha_try_again_later", 500,
                                   std::string("internal_server_error"), std::nullopt,
                                   web::current_request_id());
    }
}

Response search_members(Request& request) {
    Value form = FormShareService::require_form_share(request.params["token"]);
    const std::string query = trim_text(request.arg("query").value_or(""));
    // Missing and blank queries end here with an empty success. The form was already required
    // above, so a bad token is refused even without a keyword.
    if (query.empty())
        return web::success_response({{"users", Value::array()}, {"total", 0}},
                                     "enter_search_keyword");
    // Starts after the token lookup, so a refused token does not become a 500.
    try {
        Value table = find_by_uuid("tables", core::text_of(form["table_id"]));
        if (table.is_null()) return web::error_response("linked_table_does_not_exist", 404);
        // Members are listed only to a form that shows a collaborator field.
        const auto allowed = form_share::get_allowed_fields_list(form);
        bool shows_collaborator = false;
        for (const Value& f :
             store::select_rows(store::session(), "fields", "table_id = ?", {table["id"]})) {
            // An empty allowed list means every field is visible. With allowed = ["a"] and a
            // collaborator field "b", the field is hidden and no member is listed.
            const std::string id = core::text_of(f["id"]);
            const bool visible =
                allowed.empty() || std::find(allowed.begin(), allowed.end(), id) != allowed.end();
            if (visible && core::string_or_empty(f["type"]) == "collaborator")
                shows_collaborator = true;
        }
        // Stays an empty array when no collaborator field is visible. The answer is then the same
        // success with total 0 that a search without matches gives.
        Value users = Value::array();
        if (shows_collaborator) {
            auto& s = store::session();
            // Lower-cased to match LOWER() in the query, and escaped so that % and _ in the
            // keyword match as themselves. The wildcards are added after escaping; added before,
            // they would be escaped too. The escape character must agree with the ESCAPE clause
            // below.
            const std::string pattern = "%" + core::escape_like_pattern(core::lower(query)) + "%";
            // The join limits the result to members of the base that holds the form's table. The
            // pattern is bound twice, once for name and once for email, so the arguments must keep
            // the order of the placeholders. There is no ORDER BY, so which 20 rows come back from
            // a larger match is not fixed.
            auto rows = s.execute(
                "SELECT u.id, u.name, u.email, u.avatar FROM users u "
                "JOIN base_members m ON m.user_id = u.id "
                "WHERE m.base_id = ? AND u.status = ? AND "
                "(LOWER(u.name) LIKE ? ESCAPE '\\' OR LOWER(u.email) LIKE ? ESCAPE '\\') LIMIT 20",
                {store::check_uuid_value(table["base_id"]), core::user_status_name("active"),
                 pattern, pattern});
            // The indexes follow the column order of the SELECT; change both together.
            for (const auto& row : rows.rows)
                users.push_back(
                    {{"id", row[0]}, {"name", row[1]}, {"email", row[2]}, {"avatar", row[3]}});
        }
        // Taken before users is moved into the answer, after which its size could no longer be
        // relied on. It counts the rows returned, so it is at most 20 even when more members
        // match.
        const auto total = users.size();
        return web::success_response({{"users", std::move(users)}, {"total", total}},
                                     "members_searched_successfully");
    } catch (const std::exception& e) {
        QV_ERROR("[FormShare] 搜索成员失败 [" + web::current_request_id() + "]：" + e.what() +
                 "\n" + util::last_throw_trace());
        return web::error_response("failed_search_members_try_again_later", 500,
                                   std::string("internal_server_error"), std::nullopt,
                                   web::current_request_id());
    }
}

bool is_ip_address(const std::string& text) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

Response submit_form(Request& request) {
    // The link is looked up before anything of the body is read: a stranger's body to a link
    // that names no open form costs nothing to parse.
    const std::string token = request.params["token"];
    const Value form = FormShareService::require_form_share(token);
    Value body = body_object(request);
    // Only the shape of the two members is tested here. The values are not compared with the
    // form's fields at this point.
    check_members(body, {{"values", Expect::Settings}, {"submitter_info", Expect::Settings}});
    FormShareService::ClientInfo client;
    // Only an address is stored: a forwarding header that holds anything else gives way to the
    // connection's own peer.
    client.ip = web::get_client_ip(request);
    // Each step runs only if the one before gave no address: the client address first, then the
    // connection's peer, then the word "unknown".
    if (!is_ip_address(client.ip)) client.ip = web::peer_address(request);
    if (!is_ip_address(client.ip)) client.ip = "unknown";
    if (client.ip.size() > 45) client.ip.resize(45);
    client.user_agent = web::get_user_agent(request);
    FormSubmission r = FormShareService::submit_form_data(form, token, body, client);
    // Built by hand because the message is text the service returned for this submission, where
    // the other routes pass a fixed key.
    Value envelope = {{"success", true}, {"code", 200}, {"message", r.message}, {"data", r.data}};
    return web::json_response(envelope, 200);
}

}  // namespace

void install_form_shares_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string p = prefix;
    // The routes in this block run behind jwt_required, and their handlers rely on caller_id().
    // The token routes below are mounted without it, so their handlers must not ask for a caller.
    router.post(p + "/tables/<table_id>/form-shares", jwt_required(create_form));
    router.get(p + "/tables/<table_id>/form-shares", jwt_required(list_forms));
    router.get(p + "/form-shares/<share_id>", jwt_required(get_form));
    router.put(p + "/form-shares/<share_id>", jwt_required(update_form));
    router.del(p + "/form-shares/<share_id>", jwt_required(delete_form));
    router.get(p + "/form-shares/<share_id>/submissions", jwt_required(list_submissions));

    router.get(p + "/form-shares/<token>/validate", validate_form);
    router.get(p + "/form-shares/<token>/schema", form_schema);
    router.get(p + "/form-shares/<token>/captcha", form_captcha);
    router.get(p + "/form-shares/<token>/members/search", search_members);
    // Submissions come from anyone who has the link: each holds the values of one record, and
    // one client address sends at most a few a minute.
    const auto config = core::server_config();
    // Read once, while the routes are mounted, and copied into the route. Without a configuration
    // the body limit is 262144 bytes (256 * 1024) and the rate is 30.
    const long long max_bytes = config ? config->form_submit_max_bytes : 262144;
    const int per_minute = config ? config->form_submit_limit_per_minute : 30;
    web::Handler submit = submit_form;
    // A configured rate of zero or less mounts the handler without the limiter; the body limit
    // applies either way.
    if (per_minute > 0)
        submit = web::api_rate_limit(std::move(submit), {per_minute, 60, "form_submit", false, true});
    router.post(p + "/form-shares/<token>/submit", std::move(submit), web::BodyMax{max_bytes});
}

}  // namespace quorvel::sharing

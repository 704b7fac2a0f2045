// open_api_bp: what registered client applications read and write with their tokens.
#include "open_api/open_api_routes.h"

#include <regex>

#include "accounts/common.h"
#include "access/guards.h"
#include "accounts/oauth_service.h"
#include "open_api/open_api_service.h"
#include "util/clean_text.h"
#include "util/json_limits.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/guards.h"

namespace quorvel::open_api {

using access::open_api_auth_required;
using access::require_open_scope;
using accounts::int_arg;
using accounts::OAuthAppService;

namespace {

using web::Request;
using web::Response;
using ordered = nlohmann::ordered_json;
using Work = std::function<Response(Request&, const json& app)>;

// Gives a reference into the current request's context, not a copy, so it must not be kept beyond
// the request. It is called from the innermost handler of a guarded route, after the guards around
// it.
const json& current_app() {
    return web::current_context()->oauth_app;
}

// Writes an audit entry for a served request; a failure changes nothing.
void audit(Request& r, const std::string& action, const std::string& detail) {
    // By the time an entry is written the data has been read or the record changed, so an
    // exception here is dropped rather than turning a finished operation into an error answer.
    try {
        OAuthAppService::write_audit(web::current_context()->oauth_app_id, action, detail,
                                     web::peer_address(r));
    } catch (const std::exception&) {
    }
}

// The answer of a served read: its audit entry written, the data answered.
Response fetched(Request& r, const json& data, const std::string& detail) {
    // The data was computed as an argument before this call, so a read that the service refuses
    // throws earlier and leaves no entry.
    audit(r, "api_read", detail);
    return web::success_response(data, "fetch_success");
}

// A name absent from the path parameters gives empty text; looking it up with find leaves the map
// unchanged.
std::string param(Request& r, const char* name) {
    auto it = r.params.find(name);
    return it == r.params.end() ? std::string() : it->second;
}

// A route: the application's token and scope, the rate limit, then the work with the calling
// application (the service's refusals reach the handler of the application as they are).
web::Handler guarded(const char* scope, int limit, Work work) {
    // The application is looked up when the request runs, not when the route is registered,
    // because no request context belongs to registration.
    web::Handler route = [work = std::move(work)](Request& r) { return work(r, current_app()); };
    // Nesting sets the order: the token check is outermost, then the scope, then the rate limit,
    // so a request refused for its token or scope does not get as far as the limiter.
    return open_api_auth_required(
        require_open_scope({scope}, web::open_api_rate_limit(std::move(route), limit, 60)));
}

// The values of a creation or change: the body's object `values`, else the whole body; a
// body that is absent or not JSON counts as empty. Member order is kept as sent.
std::optional<ordered> body_values(Request& r) {
    ordered body;
    const auto parsed = util::parse_json(r.body(), body);
    // Too deep a document, or a text holding U+0000 (which no database column keeps), is refused.
    if (parsed == util::JsonParse::TooDeep ||
        (parsed == util::JsonParse::Ok && util::holds_nul(body)))
        return std::nullopt;
    // Broken JSON and a literal null both continue as an empty object, so a creation with such a
    // body goes on with no values instead of being refused.
    if (parsed != util::JsonParse::Ok || body.is_null()) return ordered::object();
    // For {"values": {"a": 1}, "b": 2} the result is {"a": 1} and b is dropped. When `values` is
    // not an object, as in {"values": 5}, the whole body is used and `values` is just another
    // member.
    if (body.is_object() && body.contains("values") && body["values"].is_object())
        return body["values"];
    // Valid JSON of another kind, such as [1, 2] or 5, has no named members to store and is
    // refused.
    if (!body.is_object()) return std::nullopt;
    return body;
}

// The shared 400 answer of the two routes that take a body, given when body_values returns
// nothing.
Response bad_values() {
    return web::error_response("param_error", 400, std::string("bad_request"));
}

}  // namespace

void install_open_api_routes(web::Router& router, const std::string& prefix) {
    // The bracketed names must match those passed to param in the handlers below; a mismatch would
    // compile and give the service empty ids.
    const std::string table = prefix + "/bases/<base_id>/tables/<table_id>";
    // Reading routes are registered with a limit of 600 and writing routes with 300.
    router.get(prefix + "/bases", guarded("base:read", 600, [](Request& r, const json& app) {
                   return fetched(r, OpenAPIService::list_bases(app), "GET bases");
               }));
    router.get(prefix + "/bases/<base_id>",
               guarded("base:read", 600, [](Request& r, const json& app) {
                   const std::string base = param(r, "base_id");
                   return fetched(r, OpenAPIService::get_base(app, base), "GET base " + base);
               }));
    router.get(prefix + "/bases/<base_id>/tables",
               guarded("table:read", 600, [](Request& r, const json& app) {
                   const std::string base = param(r, "base_id");
                   return fetched(r, OpenAPIService::list_tables(app, base),
                                  "GET tables base=" + base);
               }));
    router.get(table, guarded("table:read", 600, [](Request& r, const json& app) {
                   return web::success_response(
                       OpenAPIService::get_table(app, param(r, "base_id"), param(r, "table_id")),
                       "fetch_success");
               }));
    router.get(table + "/fields", guarded("field:read", 600, [](Request& r, const json& app) {
                   const std::string t = param(r, "table_id");
                   return fetched(r, OpenAPIService::list_fields(app, param(r, "base_id"), t),
                                  "GET fields table=" + t);
               }));
    router.get(table + "/records", guarded("record:read", 600, [](Request& r, const json& app) {
                   long long page = int_arg(r, "page", 1), per_page = int_arg(r, "per_page", 20);
                   // Out-of-range paging is corrected, not refused: page=0 becomes 1, per_page=500
                   // becomes 200 and per_page=0 becomes 1. The corrected numbers are also the ones
                   // reported in the answer.
                   if (page < 1) page = 1;
                   per_page = std::clamp(per_page, 1LL, 200LL);
                   const std::string t = param(r, "table_id");
                   auto [records, total] =
                       OpenAPIService::list_records(app, param(r, "base_id"), t, page, per_page);
                   // The entry is written directly because this route answers with a paginated
                   // response, which fetched does not build.
                   audit(r, "api_read", "GET records table=" + t + " page=" + std::to_string(page));
                   return web::paginated_response(records, total, page, per_page);
               }));
    // The word `search` would also fit the `<record_id>` pattern of the single-record route, which
    // is registered after this one.
    router.get(table + "/records/search",
               guarded("record:read", 600, [](Request& r, const json& app) {
                   std::string q = r.arg("q").value_or("");
                   const char* ws = " \t\r\n\f\v";
                   auto b = q.find_first_not_of(ws);
                   // Trims both ends. For "  ab " the first kept index is 2 and the last is 3, so
                   // the length is 3 - 2 + 1 = 2. A query of blanks alone finds no start and
                   // becomes empty, which the next check refuses like an absent one.
                   q = b == std::string::npos ? "" : q.substr(b, q.find_last_not_of(ws) - b + 1);
                   if (q.empty() || !util::is_clean_text(q))
                       return web::error_response("param_error", 400, std::string("bad_request"));
                   const std::string t = param(r, "table_id");
                   return fetched(r, OpenAPIService::search_records(app, param(r, "base_id"), t, q),
                                  "SEARCH records table=" + t + " q=" + q);
               }));
    router.get(table + "/records/<record_id>",
               guarded("record:read", 600, [](Request& r, const json& app) {
                   const std::string id = param(r, "record_id");
                   return fetched(r,
                                  OpenAPIService::get_record(app, param(r, "base_id"),
                                                             param(r, "table_id"), id),
                                  "GET record " + id);
               }));
    router.post(table + "/records", guarded("record:write", 300, [](Request& r, const json& app) {
                    // The body is checked before the service is called, so a malformed one gets
                    // 400 whether or not the application may reach the base.
                    auto values = body_values(r);
                    if (!values) return bad_values();
                    const std::string base = param(r, "base_id"), t = param(r, "table_id");
                    json data = OpenAPIService::create_record(app, base, t, *values);
                    // Written only after the creation returned; a refusal thrown by the service
                    // skips both the entry and the 201 answer.
                    audit(r, "api_write", "POST records " + base + "/" + t);
                    return web::success_response(data, "resource_created", 201);
                }));
    router.put(table + "/records/<record_id>",
               guarded("record:write", 300, [](Request& r, const json& app) {
                   auto values = body_values(r);
                   if (!values) return bad_values();
                   const std::string base = param(r, "base_id"), t = param(r, "table_id"),
                                     id = param(r, "record_id");
                   // The path ids and the new values go to the service together; it checks base,
                   // table and record before changing anything, and the answer carries the record
                   // as it stands after the change.
                   json data = OpenAPIService::update_record(app, base, t, id, *values);
                   audit(r, "api_write", "PUT record " + base + "/" + t + "/" + id);
                   return web::success_response(data, "operation_success");
               }));
    router.del(table + "/records/<record_id>",
               guarded("record:write", 300, [](Request& r, const json& app) {
                   const std::string base = param(r, "base_id"), t = param(r, "table_id"),
                                     id = param(r, "record_id");
                   // Returns nothing and throws when the deletion is not carried out, so reaching
                   // the audit line means that it was.
                   OpenAPIService::delete_record(app, base, t, id);
                   audit(r, "api_write", "DELETE record " + base + "/" + t + "/" + id);
                   return web::success_response(nullptr, "operation_success");
               }));
}

}  // namespace quorvel::open_api

/*
 * Turns HTTP requests about webhook configurations and their delivery rows into role checks, input
 * checks, database work and calls to WebhookService, then wraps the outcome in the response
 * envelope. Handlers for one configuration begin with config_for, which loads the row and checks
 * the caller's role in its base before the handler goes on. Creation and change share
 * read_config_body, whose flag decides whether absent members get defaults or stay untouched.
 * Sending is left to WebhookService, which also writes the delivery rows that list_deliveries
 * pages through. install_webhook_routes binds the handlers to their paths behind the id and login
 * wrappers.
 */
#include "workflows/webhook_routes.h"

#include <openssl/rand.h>

#include "access/guards.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/permissions.h"
#include "util/hex.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/uuid.h"
#include "web/envelope.h"
#include "web/errors.h"
#include "web/route_kit.h"
#include "workflows/conditions.h"
#include "workflows/node_values.h"
#include "workflows/route_helpers.h"
#include "workflows/webhooks.h"

namespace quorvel::workflows {

namespace {

using core::text_of;
using namespace detail::route_names;

// Gives 64 lowercase hex characters from 32 random bytes. A failed draw throws, so a half-filled
// buffer never becomes a signing secret.
std::string random_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    return util::hex_lower(bytes, sizeof bytes);
}

// A URL with a scheme and a host ("scheme://host..."); any scheme passes.
bool url_has_scheme_and_host(const std::string& url) {
    // Blanks, control characters and DEL are refused anywhere in the URL; bytes from 0x80 up pass,
    // which is why the loop reads unsigned values.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0])))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    // The colon was found inside the text, so colon + 1 is at most its length and compare cannot
    // throw; a text that ends too early just compares unequal.
    if (url.compare(colon + 1, 2, "//") != 0) return false;
    const std::size_t host = colon + 3;
    const std::size_t end = url.find_first_of("/?#", host);
    return (end == std::string::npos ? url.size() : end) > host;
}

// Checks and collects the members of a creation (every member) or a change (those given).
// Answers the refusal key, or empty with `out` filled.
std::string read_config_body(const Value& body, bool creating, Value& out) {
    if (util::holds_nul(body)) return "param_error";
    // On a creation each member guarded by this counts as given, so an absent one reaches its
    // default or its refusal. On a change, an absent member leaves `out` without that key and the
    // stored value stays.
    auto given = [&](const char* k) { return creating || body.contains(k); };
    if (given("name")) {
        const std::string name =
            web::route_kit::trim_text(text_or_form(body.value("name", Value())));
        if (name.empty()) return "webhook_name_empty";
        // The limit applies after trimming, so surrounding blanks do not count towards the 200
        // characters.
        if (web::route_kit::char_count(name) > 200) return "webhook_name_exceed_characters";
        out["name"] = name;
    }
    if (given("url")) {
        const std::string url = web::route_kit::trim_text(text_or_form(body.value("url", Value())));
        if (url.empty()) return "webhook_url_empty";
        if (!url_has_scheme_and_host(url)) return "invalid_webhook_url_format";
        out["url"] = url;
    }
    if (given("method")) {
        const Value m = body.value("method", Value());
        // Null stands for POST, also on a change, where an explicit null therefore resets the
        // method. Other input is upper-cased before the comparison, so "put" is stored as "PUT".
        std::string method = m.is_null() ? "POST" : text_or_form(m);
        for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (method != "GET" && method != "POST" && method != "PUT")
            return "request_method_get_post_put";
        out["method"] = method;
    }
    if (given("headers")) {
        // An absent member becomes an empty object on creation, while an explicit null is not an
        // object and is refused.
        const Value h = body.value("headers", Value::object());
        if (!h.is_object()) return "headers_object";
        // A line break would end the header line and begin another one. It is refused here so the
        // client hears of it, whereas build_headers drops such a header at send time.
        for (const auto& [name, value] : h.items())
            if (WebhookService::header_has_line_break(name) ||
                WebhookService::header_has_line_break(text_or_form(value)))
                return "headers_object";
        out["headers"] = h;
    }
    if (given("retry_policy")) {
        const Value p = body.value("retry_policy", Value::object());
        if (!p.is_object()) return "retry_policy_object";
        out["retry_policy"] = p;
    }
    if (given("secret")) {
        // An empty secret is replaced by a random one, on a change as well, so a client that wants
        // to keep the current secret must leave the member out. The column receives the sealed
        // form.
        const Value s = body.value("secret", Value());
        const std::string secret = text_or_form(s);
        out["secret"] = WebhookService::seal_secret(secret.empty() ? random_secret() : secret);
    }
    if (body.contains("body_template") || creating) {
        const Value t = body.value("body_template", Value());
        // A null template is kept as null, which makes build_payload send its standard JSON
        // instead of a rendered text.
        out["body_template"] = t.is_null() ? Value() : Value(text_or_form(t));
    }
    // A new configuration is active unless the body says otherwise; a change touches the flag when
    // the member is present.
    if (creating)
        out["is_active"] = body.contains("is_active") ? truthy(body["is_active"]) : true;
    else if (body.contains("is_active"))
        out["is_active"] = truthy(body["is_active"]);
    return "";
}

// The caller must hold `role` in the configuration's base, else `refusal_key` (403, "forbidden").
void require_role(const Value& config, const char* role, const char* refusal_key) {
    // The base is taken from the stored row and not from the request. The throw leaves the handler
    // at once, so callers need no result check.
    if (!has_role(config["base_id"], role)) throw web::Refusal(refusal_key, 403, "forbidden");
}

// The prologue of the routes on one configuration: the configuration of the path
// ("webhook_configuration", 404, "not_found" when missing) when the caller holds `role` in its
// base.
Value config_for(Request& r, const char* role, const char* refusal_key) {
    // The row has to be loaded first because its base decides which role counts; an unknown id
    // therefore answers 404 before any role is looked at.
    Value c = store::find_row(store::session(), "webhook_configs", r.params.at("webhook_id"));
    if (c.is_null()) throw web::Refusal("webhook_configuration", 404, "not_found");
    require_role(c, role, refusal_key);
    return c;
}

// Finds the webhook nodes that name this configuration, in workflows of any status that are not
// deleted. The id sits inside the node's config column, so the query fetches all such nodes and
// the match is made here after decoding.
std::vector<Value> references_of(const Value& config) {
    auto& s = store::session();
    const std::string id = text_of(config["id"]);
    auto rows = s.execute(
        "SELECT n.id, n.name, n.config, w.id, w.name, w.status FROM workflow_nodes n JOIN "
        "workflows w ON w.id = n.workflow_id WHERE n.node_type = ? AND w.is_deleted = ? ORDER BY "
        "w.created_at, n.\"order\"",
        {Value("webhook"),
         store::encode_cell(*store::table_def("workflows").column("is_deleted"), false)});
    std::vector<Value> out;
    const auto& node_config = *store::table_def("workflow_nodes").column("config");
    for (const auto& row : rows.rows) {
        Value c = store::decode_cell(node_config, row[2], s.dialect());
        // "webhook_id" wins, and "webhook_config_id" is read only when the first is null or
        // absent. A node with neither names no stored configuration and is skipped.
        Value named = core::member(c, "webhook_id");
        if (named.is_null()) named = core::member(c, "webhook_config_id");
        if (named.is_null() || text_of(named) != id) continue;
        out.push_back(Value{{"workflow_id", text_of(row[3])},
                            {"workflow_name", row[4]},
                            {"workflow_status", row[5]},
                            {"node_id", text_of(row[0])},
                            {"node_name", row[1]}});
    }
    return out;
}

// ------------------------------------------------------------------ routes

Response list_webhooks(Request& r) {
    const std::string base_id = r.params.at("base_id");
    if (!has_role(base_id, "viewer")) return forbidden("no_permission_access_base");
    Value list = Value::array();
    for (const auto& row : store::select_rows(store::session(), "webhook_configs", "base_id = ?",
                                              {Value(base_id)}, "created_at DESC, id"))
        list.push_back(WebhookService::config_to_dict(row));
    return web::success_response(list, "fetched_webhook_list_successfully");
}

Response create_webhook(Request& r) {
    const std::string base_id = r.params.at("base_id");
    if (!has_role(base_id, "editor")) return forbidden("do_not_permission_create_webhook_base");
    const Value body = body_object(r);
    Value values = Value::object();
    // A refusal returns before the write unit opens, so nothing is stored for a body with any
    // faulty member.
    if (auto refusal = read_config_body(body, true, values); !refusal.empty())
        return plain_400(refusal);
    // Base and creator come from the path and the login; read_config_body copies neither from the
    // body.
    values["base_id"] = base_id;
    values["created_by"] = caller_id();
    auto& s = store::session();
    Value row = store::write_unit([&] {
        Value stored = store::insert_row(s, "webhook_configs", values);
        return stored;
    });
    return web::created_response(WebhookService::config_to_dict(row),
                                 "webhook_created_successfully");
}

Response get_webhook(Request& r) {
    Value c = config_for(r, "viewer", "no_permission_access_webhook");
    return web::success_response(WebhookService::config_to_dict(c),
                                 "fetched_webhook_details_successfully");
}

Response update_webhook(Request& r) {
    Value c = config_for(r, "editor", "do_not_permission_modify_webhook");
    const Value body = body_object(r);
    Value changes = Value::object();
    if (auto refusal = read_config_body(body, false, changes); !refusal.empty())
        return plain_400(refusal);
    auto& s = store::session();
    // A body without known members skips the update and is still answered with the current row.
    if (!changes.empty()) {
        store::write_unit([&] { store::update_row(s, "webhook_configs", c["id"], changes); });
    }
    // Read again so that the answer shows what the database now holds, not the row loaded before
    // the change.
    c = store::find_row(s, "webhook_configs", c["id"]);
    return web::success_response(WebhookService::config_to_dict(c), "webhook_updated_successfully");
}

Response get_references(Request& r) {
    Value c = config_for(r, "viewer", "do_not_permission_view_reference_information_webhook");
    const auto refs = references_of(c);
    return web::success_response({{"references", refs}, {"count", refs.size()}},
                                 "fetched_webhook_reference_information_successfully");
}

Response delete_webhook(Request& r) {
    Value c = config_for(r, "editor", "do_not_permission_delete_webhook");
    // Deletion is refused with 409 while a workflow that is not deleted still names the
    // configuration; the details list those nodes so the user can find them.
    const auto refs = references_of(c);
    if (!refs.empty()) {
        Value details = Value::array();
        for (const auto& ref : refs)
            details.push_back({{"workflow_id", ref["workflow_id"]},
                               {"workflow_name", ref["workflow_name"]},
                               {"node_name", ref["node_name"]}});
        return web::error_response(
            i18n::translate("webhook_referenced_cannot_delete", Value(refs.size())), 409,
            std::string("webhook_in_use"), details);
    }
    auto& s = store::session();
    // Both deletes share one write unit, so a failure of the second does not leave the
    // configuration behind without its delivery rows.
    store::write_unit([&] {
        s.execute("DELETE FROM webhook_delivery_logs WHERE webhook_config_id = ?", {c["id"]});
        s.execute("DELETE FROM webhook_configs WHERE id = ?", {c["id"]});
    });
    return web::success_response(nullptr, "webhook_deleted_successfully");
}

Response test_webhook(Request& r) {
    Value c = config_for(r, "editor", "do_not_permission_test_webhook");
    // Goes through the ordinary delivery path: it adds a delivery row, and a failed test gets
    // retries planned like any other delivery.
    const Value result = WebhookService::test_webhook(c);
    // A failed send answers 400, with the same text as the message and as the detail of the
    // "delivery" field.
    if (result.value("success", false) != true) {
        const std::string message = text_of(result.value("error_message", Value()));
        return web::error_response(message, 400, std::string("webhook_test_failed"),
                                   Value::array({{{"field", "delivery"}, {"message", message}}}));
    }
    return web::success_response(result, "webhook_test_sent_successfully");
}

// A whole number of a query value; nothing when given and not one.
std::optional<long long> query_whole(Request& r, const std::string& name, long long fallback) {
    auto v = r.arg(name);
    if (!v) return fallback;
    std::string t = web::route_kit::trim_text(*v);
    std::size_t i = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // Refuses an empty text or a lone sign. The cap of 18 characters keeps the number inside long
    // long, so stoll below cannot overflow.
    if (i == t.size() || t.size() > 18) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    // The text is now digits with at most one leading sign: "+5" gives 5, while "5.0" was refused
    // above.
    return std::stoll(t);
}

Response list_deliveries(Request& r) {
    Value c = config_for(r, "viewer", "do_not_permission_view_delivery_logs_webhook");
    auto page = query_whole(r, "page", 1);
    auto per_page = query_whole(r, "per_page", 20);
    if (!page || !per_page) return plain_400("pagination_parameters_integers");
    // Out-of-range numbers are pulled in rather than refused: page -3 becomes 1, per_page 0
    // becomes 1 and per_page 500 becomes 100.
    const long long p = std::max(1LL, *page);
    const long long n = std::clamp(*per_page, 1LL, 100LL);
    auto& s = store::session();
    auto count = s.execute("SELECT COUNT(*) FROM webhook_delivery_logs WHERE webhook_config_id = ?",
                           {c["id"]});
    const long long total = count.empty() ? 0 : std::stoll(text_of(count.front()[0]));
    const long long offset = core::page_offset(p, n);
    std::vector<Value> items;
    // The id breaks ties between rows created at the same moment, so a row keeps its place in the
    // order from one page to the next.
    auto rows = s.execute(
        "SELECT * FROM webhook_delivery_logs WHERE webhook_config_id = ? ORDER BY created_at DESC, "
        "id LIMIT ? OFFSET ?",
        {c["id"], Value(n), Value(offset)});
    rows.bind_rows();
    for (const auto& row : rows.rows)
        items.push_back(WebhookService::delivery_to_dict(
            store::decode_row(store::table_def("webhook_delivery_logs"), row, s.dialect())));
    return web::paginated_response(items, total, p, n, "fetched_delivery_logs_successfully");
}

Response redeliver(Request& r) {
    auto& s = store::session();
    // The path names the delivery alone, so the configuration, and through it the base for the
    // role check, is reached from the row.
    Value d = store::find_row(s, "webhook_delivery_logs", r.params.at("delivery_id"));
    if (d.is_null()) return not_found("delivery_log");
    // A delivery of an inline webhook has no stored configuration, so there is no target left to
    // send to.
    if (d["webhook_config_id"].is_null())
        return plain_400("inline_webhook_does_not_support_redelivery");
    Value c = store::find_row(s, "webhook_configs", d["webhook_config_id"]);
    if (c.is_null()) return not_found("webhook_configuration");
    // Stays outside the try block, so its 403 is not caught and turned into a 500.
    require_role(c, "editor", "do_not_permission_redeliver_webhook");
    try {
        // Only an exception reaches the catch below; a send that was refused or got no answer
        // comes back as data in the result.
        return web::success_response(WebhookService::redeliver(d), "redelivered_successfully");
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[webhooks] Redelivery failed: ") + e.what());
        return web::error_response(
            i18n::translate("redelivery_failed", Value(std::string(e.what()))), 500);
    }
}

}  // namespace

void install_webhook_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    // The redelivery path has one segment more than the paths built on this prefix, so the two
    // cannot match the same request.
    const std::string w = prefix + "/webhooks/<webhook_id>";
    router.get(prefix + "/bases/<base_id>/webhooks",
               uuid_params({"base_id"}, jwt_required(list_webhooks)));
    router.post(prefix + "/bases/<base_id>/webhooks",
                uuid_params({"base_id"}, jwt_required(create_webhook)));
    router.get(w, uuid_params({"webhook_id"}, jwt_required(get_webhook)));
    router.put(w, uuid_params({"webhook_id"}, jwt_required(update_webhook)));
    router.del(w, uuid_params({"webhook_id"}, jwt_required(delete_webhook)));
    router.get(w + "/references", uuid_params({"webhook_id"}, jwt_required(get_references)));
    router.post(w + "/test", uuid_params({"webhook_id"}, jwt_required(test_webhook)),
                web::BodySize::Small);
    router.get(w + "/deliveries", uuid_params({"webhook_id"}, jwt_required(list_deliveries)));
    router.post(prefix + "/webhooks/deliveries/<delivery_id>/redeliver",
                uuid_params({"delivery_id"}, jwt_required(redeliver)), web::BodySize::Small);
}

}  // namespace quorvel::workflows

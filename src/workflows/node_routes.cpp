/*
 * Serves two workflow requests: a single run of a Python script with sample input, and the list of
 * webhook deliveries logged for one instance. Both handlers load the workflow first, answer not
 * found when it is missing, and then check the caller's role on the workflow's base before they
 * read the body or the instance. The installer wraps each handler in checks of the path ids and
 * the login, and the script run in a rate limit as well.
 */
#include "workflows/node_routes.h"

#include <cmath>

#include "access/guards.h"
#include "store/database.h"
#include "tables/permissions.h"
#include "web/envelope.h"
#include "web/guards.h"
#include "web/route_kit.h"
#include "workflows/route_helpers.h"
#include "workflows/script_executor.h"
#include "workflows/webhooks.h"
#include "workflows/workflow_service.h"

namespace quorvel::workflows {

namespace {

using core::text_of;
using web::route_kit::caller_id;
using web::route_kit::forbidden;
using web::route_kit::not_found;
using web::route_kit::uuid_params;
using web::Request;
using web::Response;
using detail::has_role;


Response refuse(const std::string& key) {
    return web::json_response({{"error", key}}, 400);
}

// A time-out given as a whole number, a number with a fraction (dropped) or a text of digits.
std::optional<long long> whole_seconds(const Value& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned())
        return static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 30));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range is checked before the cast, since converting an infinite, NaN or far too large
        // double to an integer is undefined in C++.
        if (!std::isfinite(d) || std::fabs(d) > 1e9) return std::nullopt;
        // Drops towards zero: 2.9 gives 2, and 0.9 gives 0, which test_script then refuses as
        // below 1.
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        const std::string t = web::route_kit::trim_text(v.get<std::string>());
        // i is the place of the first digit: 1 after a sign, else 0. A lone "-" or an empty text
        // leaves i at the text's end and is refused.
        std::size_t i = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
        // Nine characters at most, the sign included, keep the value within 999999999, so that
        // stoll below cannot overflow.
        if (i == t.size() || t.size() > 9) return std::nullopt;
        for (std::size_t k = i; k < t.size(); ++k)
            if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
        return std::stoll(t);
    }
    return std::nullopt;
}

Response test_script(Request& r) {
    Value w = WorkflowService::find_workflow(r.params.at("workflow_id"));
    if (w.is_null()) return not_found("workflow");
    if (!has_role(w["base_id"], "admin"))
        return forbidden("do_not_permission_modify_workflow");
    Value body = web::route_kit::body_object(r);
    if (body.value("language", Value()) != "python") return refuse("language_python");
    const Value source = body.value("script_source", Value());
    if (!source.is_string() || source.get<std::string>().empty())
        return refuse("script_content_empty");
    const auto timeout = whole_seconds(body.value("timeout", Value(30)));
    if (!timeout || *timeout < 1 || *timeout > 300)
        return refuse("timeout_positive_integer_between");
    // The test run belongs to no stored instance, so each part of the context is empty and only
    // sample_input carries data to the script.
    const Value context = {{"trigger", Value::object()},      {"record", Value::object()},
                           {"instance", Value::object()},     {"workflow", Value::object()},
                           {"node_outputs", Value::object()}, {"loop", nullptr}};
    return web::json_response(ScriptExecutionService::execute("python", source.get<std::string>(),
                                                              body.value("sample_input", Value()),
                                                              context, Value(*timeout),
                                                              {"user:" + caller_id(), true}));
}

Response instance_deliveries(Request& r) {
    Value w = WorkflowService::find_workflow(r.params.at("workflow_id"));
    if (w.is_null()) return not_found("workflow");
    if (!has_role(w["base_id"], "viewer"))
        return forbidden("no_permission_access_workflow");
    auto& s = store::session();
    Value instance = store::find_row(s, "workflow_instances", r.params.at("instance_id"));
    // The instance is looked up by its id alone, while the role was checked on the workflow in the
    // path. Without this comparison a viewer of one workflow could read the deliveries of
    // another's instance. A foreign instance gets the same answer as a missing one.
    if (instance.is_null() || text_of(instance["workflow_id"]) != text_of(w["id"]))
        return not_found("instance");
    Value list = Value::array();
    // The id as second sort key keeps the order fixed among deliveries logged at the same time.
    for (const auto& row : store::select_rows(s, "webhook_delivery_logs", "instance_id = ?",
                                              {instance["id"]}, "created_at DESC, id"))
        list.push_back(WebhookService::delivery_to_dict(row));
    return web::success_response(list, "fetched_webhook_delivery_logs_successfully");
}

}  // namespace

void install_workflow_node_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    const std::string w = prefix + "/workflows/<workflow_id>";
    // Each test run starts a sandboxed process: limited per user like the record writes.
    router.post(w + "/nodes/script/test",
                uuid_params({"workflow_id"},
                            jwt_required(web::api_rate_limit(test_script, {30, 60, "script", true, true}))));
    router.get(w + "/instances/<instance_id>/webhook-deliveries",
               uuid_params({"workflow_id", "instance_id"}, jwt_required(instance_deliveries)));
}

}  // namespace quorvel::workflows

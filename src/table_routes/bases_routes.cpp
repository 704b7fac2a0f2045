// bases_bp: bases, stars, members and joining by a share link.
#include "access/guards.h"
#include "core/bases.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "table_routes/base_copy.h"
#include "table_routes/prologues.h"
#include "table_routes/route_groups.h"
#include "tables/base_service.h"
#include "tables/permissions.h"
#include "web/errors.h"
#include "web/guards.h"
#include "web/route_kit.h"

namespace quorvel::table_routes {

namespace {

// The member-supplied text of a body value, trimmed and lower-cased ("" for null or absent).
std::string lowered(const Value& body, const char* key) {
    // A value of another type also gives "", so an email of 5 is later refused as a missing one.
    // For a text, " Viewer " becomes "viewer".
    const Value v = body.value(key, Value());
    return v.is_string() ? core::lower(route_kit::trim_text(v.get<std::string>())) : std::string();
}

// List, create, get and update all answer through this function, so a base has the same shape in
// all four replies.
Value base_with_stats(const Value& base) {
    return core::base_to_dict(store::session(), base, true);
}

Response list_bases(Request&) {
    Value data = Value::array();
    for (const Value& b : BaseService::get_all_bases(route_kit::caller_id()))
        data.push_back(base_with_stats(b));
    return web::success_response(data, "fetched_base_list_successfully");
}

// The members of a base body, as the base's columns hold them.
void check_base_body(const Value& body) {
    // The name has no limit in this list: its length is left to trim_name, which create and update
    // call right after this check and whose failure they answer with name_exceed_characters.
    route_kit::check_members(body, {{"name", route_kit::Expect::Text},
                                 {"description", route_kit::Expect::Text, 500},
                                 {"icon", route_kit::Expect::Text, 50},
                                 {"color", route_kit::Expect::Text, 7},
                                 {"is_personal", route_kit::Expect::Flag}});
}

Response create_base(Request& request) {
    Value body = route_kit::body_object(request);
    check_base_body(body);
    // This runs after check_base_body, so a name of the wrong type, such as a number, has been
    // dealt with before its length is looked at.
    if (!route_kit::trim_name(body)) return route_kit::bad_request("name_exceed_characters");
    Value base = BaseService::create_base(body, route_kit::caller_id());
    return web::created_response(base_with_stats(base), "base_created_successfully");
}

Response get_base(Request& request) {
    const std::string base_id = request.params["base_id"];
    // A caller who already has the viewer role never gets as far as the share token. Anyone else
    // needs one, and a missing or empty token is the plain refusal.
    if (!BaseService::check_permission(base_id, route_kit::caller_id(), "viewer")) {
        auto token = request.arg("share_token");
        if (!token || token->empty()) return route_kit::forbidden("no_permission_access_base");
        // The result is not used, so a bad token has to be refused by a throw. If the call
        // returns, the base is sent, and this GET may have changed the member list on the way.
        BaseService::verify_share_token_and_add_member(base_id, route_kit::caller_id(), *token);
    }
    return web::success_response(base_with_stats(existing_base(base_id)),
                                 "fetched_base_successfully");
}

Response update_base(Request& request) {
    // The role check comes before the body is read, so a caller without the editor role is refused
    // before any complaint about the body.
    const std::string base_id = base_for(request, "editor", "do_not_permission_modify_base");
    Value body = route_kit::body_object(request);
    check_base_body(body);
    if (!route_kit::trim_name(body)) return route_kit::bad_request("name_exceed_characters");
    Value base = BaseService::update_base(base_id, body);
    // The base passed the check above but can be gone by the time of the update, so a null result
    // is answered as not found.
    if (base.is_null()) return route_kit::not_found("base");
    return web::success_response(base_with_stats(base), "base_updated_successfully");
}

Response delete_base(Request& request) {
    // Only the owner deletes a base, whatever role a member holds.
    const std::string base_id = request.params["base_id"];
    // The base is loaded before the owner comparison, which needs its owner_id. The role-based
    // base_for is not used here, because an admin who is not the owner must be refused too.
    Value base = existing_base(base_id);
    if (!same_id(base["owner_id"], Value(route_kit::caller_id())))
        return route_kit::forbidden("base_owner_delete");
    // On failure the base is read again to tell two cases apart: null means it is gone, anything
    // else means it is still there. The result of refuse_undeleted is not returned, so it must
    // throw; if it came back, the success reply below would be sent.
    if (!BaseService::delete_base(base_id))
        refuse_undeleted(BaseService::get_base(base_id).is_null(), "base");
    return web::success_response(nullptr, "base_deleted_successfully");
}

Response star_base(Request& request) {
    const std::string base_id = base_for(request, "viewer", "no_permission_access_base");
    // The request does not say which state it wants, so the reply carries the state after the
    // toggle. Sending the same request twice is not the same as sending it once.
    Value base = BaseService::toggle_star(base_id, route_kit::caller_id());
    if (base.is_null()) return route_kit::not_found("base");
    return web::success_response({{"is_starred", base["is_starred"]}},
                                 "star_status_updated_successfully");
}

Response list_members(Request& request) {
    const std::string base_id = base_for(request, "viewer", "no_permission_access_base");
    Value base = existing_base(base_id);
    std::vector<Value> members = BaseService::get_members(base_id);
    // The owner is the first entry with the role "owner" or with the base's owner_id. Either test
    // is enough, so an owner listed under another role is still found.
    auto owner = std::find_if(members.begin(), members.end(), [&](const Value& m) {
        return m["role"] == "owner" || same_id(m["user_id"], base["owner_id"]);
    });
    Value data = Value::array();
    if (owner != members.end()) {
        // The entry is copied into the reply before it is erased, since erasing invalidates the
        // iterator. Taking it out of the list keeps the owner from appearing twice.
        data.push_back(*owner);
        members.erase(owner);
    } else {
        // An owner without a member entry still heads the list, with an entry built from the base.
        // It has a null id, as no membership stands behind it, and the base's creation time as the
        // joining time.
        Value entry = {{"id", nullptr},
                       {"base_id", base["id"]},
                       {"user_id", base["owner_id"]},
                       {"role", "owner"},
                       {"invited_by", nullptr},
                       {"joined_at", core::iso_time(base["created_at"])}};
        if (auto user = core::find_user(store::session(), base["owner_id"]))
            entry["user"] = core::user_to_dict(*user, false);
        else
            entry["user"] = nullptr;
        data.push_back(entry);
    }
    // The other members follow in the order the service gave them.
    for (auto& m : members) data.push_back(std::move(m));
    return web::success_response(data, "fetched_member_list_successfully");
}

Response add_member(Request& request) {
    const std::string base_id = base_for(request, "admin", "do_not_permission_add_members");
    Value body = route_kit::body_object(request);
    // A role that is no text would silently become the default role.
    route_kit::check_members(body, {{"email", route_kit::Expect::Any}, {"role", route_kit::Expect::Text}});
    // The email is let through the check above as any type, so a number or a list ends up here as
    // "" and gets the same answer as a missing address.
    const std::string email = lowered(body, "email");
    if (email.empty()) return route_kit::bad_request("provide_email_address_invited_user");
    std::string role = lowered(body, "role");
    // An absent, null or blank role becomes "editor". Any other text goes on to the service
    // trimmed and lower-cased.
    if (role.empty()) role = "editor";
    return web::created_response(
        BaseService::add_member(base_id, email, role, route_kit::caller_id()),
        "member_added_successfully");
}

// Whether an element of a member batch can be processed at all: an object whose `email` and
// `role`, when given, are texts.
bool well_formed_member(const Value& m) {
    // An empty object passes, because a missing email spoils only its own entry, in the loop of
    // add_members_batch. An email of 5 fails here and so refuses the whole batch.
    if (!m.is_object()) return false;
    for (const char* k : {"email", "role"})
        if (m.contains(k) && !m[k].is_null() && !m[k].is_string()) return false;
    return true;
}

Response add_members_batch(Request& request) {
    const std::string base_id = base_for(request, "admin", "do_not_permission_add_members");
    Value body = route_kit::body_object(request);
    route_kit::check_members(body, {{"members", route_kit::Expect::Any}});
    const Value members = body.value("members", Value());
    if (!members.is_array() || members.empty()) return route_kit::bad_request("provide_member_list");
    // A list of 100 is accepted and one of 101 is refused before any element is looked at.
    if (members.size() > 100) return route_kit::bad_request("add_most_members_time");
    // The whole list is checked before anyone is added, so a malformed element adds nobody.
    for (const Value& m : members)
        if (!well_formed_member(m)) return route_kit::bad_request("provide_member_list");

    Value successful = Value::array();
    Value failed = Value::array();
    // Members are added one by one and a failure does not stop the loop, so a batch can succeed in
    // part. The index reported for a failure is the zero-based position in the list that was sent.
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Value& m = members[i];
        const std::string email = lowered(m, "email");
        // Failures show the address as it was sent, not the trimmed and lower-cased form, so the
        // sender can recognise it.
        const Value shown =
            m.contains("email") && !m["email"].is_null() ? m["email"] : Value("未知");
        if (email.empty()) {
            failed.push_back({{"index", i}, {"email", shown}, {"error", "email_address_empty"}});
            continue;
        }
        std::string role = lowered(m, "role");
        if (role.empty()) role = "editor";
        // Handlers are tried in order, so the one for Refusal stands first and its own message
        // reaches the failed list.
        try {
            successful.push_back(
                BaseService::add_member(base_id, email, role, route_kit::caller_id()));
        } catch (const web::Refusal& e) {
            failed.push_back({{"index", i}, {"email", shown}, {"error", e.message()}});
        } catch (const std::exception& e) {
            // An unexpected error can leave the session in a half-done unit of work, so it is
            // rolled back before the next member is tried.
            store::rollback_quietly();
            failed.push_back({{"index", i}, {"email", shown}, {"error", e.what()}});
        }
    }
    // With three members of whom one has a blank email and two are added, success_count is 2 and
    // failed_count is 1. The reply is a success even when every member failed, so a client has to
    // read the counts.
    Value data = {{"success_count", successful.size()},
                  {"failed_count", failed.size()},
                  {"successful", successful},
                  {"failed", failed}};
    // This message is translated here because it takes the two counts, added first and failed
    // second; the other routes of this file pass a bare key.
    return web::success_response(
        data,
        i18n::translate("batch_add_completed", Value::array({successful.size(), failed.size()})));
}

Response update_member(Request& request) {
    const std::string base_id = base_for(request, "admin", "do_not_permission_change_member_roles");
    const std::string user_id = request.params["user_id"];
    // Callers cannot change their own role, whatever the body says, so this is settled before the
    // body is read.
    if (same_id(Value(user_id), Value(route_kit::caller_id())))
        return route_kit::bad_request("change_own_role");
    Value body = route_kit::body_object(request);
    route_kit::check_members(body, {{"role", route_kit::Expect::Text}});
    const std::string role = lowered(body, "role");
    // Unlike when a member is added, an empty role is refused and does not turn into "editor",
    // which could change someone's rights unasked.
    if (role.empty()) return route_kit::bad_request("provide_new_role");
    return web::success_response(
        BaseService::update_member_role(base_id, user_id, role, route_kit::caller_id()),
        "member_role_updated_successfully");
}

Response remove_member(Request& request) {
    const std::string base_id = base_for(request, "admin", "do_not_permission_remove_members");
    const std::string user_id = request.params["user_id"];
    // This comes before the owner test, so owners who try to remove themselves get this answer,
    // and "remove_base_owner" is left for an admin who names the owner.
    if (same_id(Value(user_id), Value(route_kit::caller_id())))
        return route_kit::bad_request("remove_yourself_use_other_methods_leave");
    Value base = BaseService::get_base(base_id);
    // A null base skips the owner test, as there is no owner_id to read, and the outcome is left
    // to remove_member.
    if (!base.is_null() && same_id(base["owner_id"], Value(user_id)))
        return route_kit::bad_request("remove_base_owner");
    if (!BaseService::remove_member(base_id, user_id, route_kit::caller_id()))
        return route_kit::bad_request("member_does_not_exist_removal_failed");
    return web::success_response(nullptr, "member_removed_successfully");
}

Response copy_base(Request& request) {
    const std::string base_id = base_for(request, "viewer", "do_not_permission_copy_base");
    Value body = route_kit::body_object(request);
    route_kit::check_members(body, {{"name", route_kit::Expect::Text}});
    std::optional<std::string> name;
    const std::string given =
        route_kit::trim_text(route_kit::string_or_empty(body.value("name", Value())));
    // A name that is absent, null or only blanks stays unset, so copy_base is told that no name
    // was given and does not receive an empty one.
    if (!given.empty()) name = given;
    return web::created_response(BaseCopy::copy_base(base_id, route_kit::caller_id(), name),
                                 "copied_successfully");
}

}  // namespace

void install_bases_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    // The rate limit sits inside jwt_required, so a request turned away for its token does not
    // reach it.
    router.get(prefix, jwt_required(web::query_rate_limit(list_bases, 100, 60)));
    router.post(prefix, jwt_required(create_base));
    // The name in angle brackets must match both the list given to uuid_params and the key the
    // handlers read from request.params.
    const std::string one = prefix + "/<base_id>";
    router.get(one, route_kit::uuid_params({"base_id"}, jwt_required(get_base)));
    router.put(one, route_kit::uuid_params({"base_id"}, jwt_required(update_base)));
    router.del(one, route_kit::uuid_params({"base_id"}, jwt_required(delete_base)));
    router.post(one + "/copy", route_kit::uuid_params({"base_id"}, jwt_required(copy_base)),
                web::BodySize::Small);
    router.post(one + "/star", route_kit::uuid_params({"base_id"}, jwt_required(star_base)),
                web::BodySize::Small);
    router.get(one + "/members", route_kit::uuid_params({"base_id"}, jwt_required(list_members)));
    // The batch route is registered without BodySize::Small, unlike the single add below, because
    // its body can list up to 100 members.
    router.post(one + "/members/batch",
                route_kit::uuid_params({"base_id"}, jwt_required(add_members_batch)));
    router.post(one + "/members", route_kit::uuid_params({"base_id"}, jwt_required(add_member)),
                web::BodySize::Small);
    router.put(one + "/members/<user_id>",
               route_kit::uuid_params({"base_id", "user_id"}, jwt_required(update_member)),
               web::BodySize::Small);
    router.del(one + "/members/<user_id>",
               route_kit::uuid_params({"base_id", "user_id"}, jwt_required(remove_member)));
}

}  // namespace quorvel::table_routes

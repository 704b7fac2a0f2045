// views_bp: views of a table, their order and default flag, the view-type catalogue, the record
// tree of a view with a parent field and the creation of that parent field.
#include "table_routes/views_routes.h"

#include <algorithm>
#include <cmath>

#include "access/guards.h"
#include "core/fields.h"
#include "core/records.h"
#include "core/views.h"
#include "i18n/i18n.h"
#include "links/link_fields_service.h"
#include "realtime/collaboration.h"
#include "store/database.h"
#include "store/unit_of_work.h"
#include "table_routes/prologues.h"
#include "tables/field_service.h"
#include "tables/permissions.h"
#include "tables/records_service.h"
#include "tables/table_service.h"
#include "tables/views_service.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/error_bounds.h"
#include "web/errors.h"
#include "web/guards.h"
#include "web/route_kit.h"

namespace quorvel::table_routes {

namespace {
using Errors = nlohmann::ordered_json;

// The role lists handed to role_required when the routes are mounted: kFive for the reading
// routes, kThree for the writing ones. They do not replace check_view_role, which asks for the
// caller's role in the base that owns the table.
const std::vector<std::string> kFive = {"owner", "admin", "editor", "commenter", "viewer"};
const std::vector<std::string> kThree = {"owner", "admin", "editor"};

using core::string_or_empty;

// ------------------------------------------------------------------ request schemas
// Each field is checked by kind; the texts are the validator's own, the required-texts the
// schema's. Keys a schema does not declare are refused one by one; nothing is filled in.

enum class Kind {
    Text,
    // A text of 1 to 100 characters; the plain Text kind has no length limit.
    Name,
    ViewType,
    RowHeight,
    Object,
    // Both list kinds check their items one by one and report them by index; Object looks no
    // further than the mapping itself.
    ObjectList,
    TextList,
    Boolean,
    Integer,
    // The one kind that accepts null, so a client can send null to say that a view has no parent
    // field.
    NullableUuid
};

// One declared key of a request body. The name is both the key looked up in the body and the key
// its errors are filed under. `required` matters only when the key is absent: a key sent as null
// is present and gets "Field may not be null." instead.
struct FieldRule {
    const char* name;
    Kind kind;
    const char* required = nullptr;  // text when missing; null: optional
};

// Messages for one field gather in an array, in the order they are found. The entry must be
// missing or already an array, since push_back on a JSON object throws.
void add_error(Errors& errors, const std::string& field, const std::string& message) {
    if (!errors.contains(field)) errors[field] = Errors::array();
    errors[field].push_back(message);
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The range of the stored whole-number columns (`order`).
constexpr std::int64_t kIntMin = -2147483648LL, kIntMax = 2147483647LL;

// Checks one value and answers the loaded value (booleans and whole numbers read leniently).
// Texts holding U+0000 are refused: no text column can keep them on every database.
std::optional<Value> check_value(const FieldRule& rule, const Value& v, Errors& errors) {
    const std::string name = rule.name;
    if (v.is_null()) {
        // Answers an optional that holds a JSON null, not an empty optional. load therefore stores
        // the key with null, which is different from leaving the key out.
        if (rule.kind == Kind::NullableUuid) return v;
        add_error(errors, name, "Field may not be null.");
        return std::nullopt;
    }
    // Stands before the switch so that Text and Name share it. The choice kinds need no such test,
    // since they accept nothing but the listed words.
    if (v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos &&
        (rule.kind == Kind::Text || rule.kind == Kind::Name)) {
        add_error(errors, name, "Null characters are not allowed.");
        return std::nullopt;
    }
    switch (rule.kind) {
        case Kind::Text:
            // Leaves the switch for the shared "Not a valid string." at the end of the function;
            // Text and Name are the only kinds that get there.
            if (!v.is_string()) break;
            return v;
        case Kind::NullableUuid:
            if (!v.is_string() || !util::is_uuid(v.get<std::string>())) {
                add_error(errors, name, "Not a valid UUID.");
                return std::nullopt;
            }
            // The canonical form is stored, so later comparisons do not depend on how the client
            // wrote the id. The result is dereferenced without a test, which relies on is_uuid
            // accepting only texts that canonical_uuid can convert.
            return Value(*util::canonical_uuid(v.get<std::string>()));
        case Kind::Name: {
            if (!v.is_string()) break;
            // Measured with char_count and not with size(), which would count bytes: 100 Chinese
            // characters take 300 bytes in UTF-8 and must still fit.
            const std::size_t n = web::route_kit::char_count(v.get<std::string>());
            if (n < 1 || n > 100) {
                add_error(errors, name, "Length must be between 1 and 100.");
                return std::nullopt;
            }
            return v;
        }
        case Kind::ViewType:
        case Kind::RowHeight: {
            // Both choice kinds share one path and differ only in the list. The match is exact, so
            // "Small" is refused, and the message names the choices through join: "Must be one of:
            // small, medium, large."
            const std::vector<std::string> choices =
                rule.kind == Kind::ViewType ? view_types()
                                            : std::vector<std::string>{"small", "medium", "large"};
            if (!v.is_string() ||
                std::find(choices.begin(), choices.end(), v.get<std::string>()) == choices.end()) {
                add_error(errors, name, "Must be one of: " + join(choices) + ".");
                return std::nullopt;
            }
            return v;
        }
        case Kind::Object:
            if (!v.is_object()) {
                add_error(errors, name, "Not a valid mapping type.");
                return std::nullopt;
            }
            return v;
        case Kind::ObjectList:
        case Kind::TextList: {
            if (!v.is_array()) {
                add_error(errors, name, "Not a valid list.");
                return std::nullopt;
            }
            // Errors of single items are kept by index, written as text. For an ObjectList, [{},
            // 5] gives {"1": ["Not a valid mapping type."]}; the good item 0 leaves no entry.
            Errors items = Errors::object();
            web::ItemErrorBound bound;
            for (std::size_t i = 0; i < v.size(); ++i) {
                const bool ok = rule.kind == Kind::ObjectList ? v[i].is_object() : v[i].is_string();
                // Only errors that take() admits are recorded, so a long list of bad items does
                // not have to produce an equally long answer. The test for `ok` comes first, so
                // good items do not use up the bound.
                if (!ok && bound.take())
                    items[std::to_string(i)] =
                        Errors::array({rule.kind == Kind::ObjectList ? "Not a valid mapping type."
                                                                     : "Not a valid string."});
            }
            bound.summarise(items);
            // Rejection hangs on `items` alone, after summarise has had its turn, so a list with a
            // bad item must leave at least one entry there.
            if (!items.empty()) {
                // Assigned as an object of index to messages, where other fields hold an array.
                // add_error must not be called for this field afterwards, as its push_back would
                // throw on an object.
                errors[name] = items;
                return std::nullopt;
            }
            return v;
        }
        case Kind::Boolean: {
            // Real booleans pass as they are. Of the numbers only the integers 0 and 1 count, so 2
            // and 1.0 are refused. Texts must match a list entry exactly: "yes" is read as true,
            // while "Yes" or " true" is an error.
            if (v.is_boolean()) return v;
            static const std::vector<std::string> truthy = {"true", "True", "TRUE", "1", "t",
                                                            "T",    "on",   "yes",  "y"};
            static const std::vector<std::string> falsy = {"false", "False", "FALSE", "0", "f",
                                                           "F",     "off",   "no",    "n"};
            if (v.is_number_integer() && (v == 0 || v == 1)) return Value(v == 1);
            if (v.is_string()) {
                const std::string s = v.get<std::string>();
                if (std::find(truthy.begin(), truthy.end(), s) != truthy.end()) return Value(true);
                if (std::find(falsy.begin(), falsy.end(), s) != falsy.end()) return Value(false);
            }
            add_error(errors, name, "Not a valid boolean.");
            return std::nullopt;
        }
        case Kind::Integer: {
            std::optional<Value> whole;
            if (v.is_number_unsigned())
                whole = v.get<std::uint64_t>() > std::uint64_t(kIntMax) ? Value(kIntMax + 1) : v;
            else if (v.is_number_integer())
                whole = v;
            else if (v.is_number_float() && std::isfinite(v.get<double>()) &&
                     v.get<double>() == std::floor(v.get<double>()))
                whole = std::fabs(v.get<double>()) > 1e15
                            ? Value(kIntMax + 1)
                            : Value(static_cast<std::int64_t>(v.get<double>()));
            else if (v.is_string()) {
                // Texts are trimmed before they are read, so " 42 " gives 42.
                const std::string s = web::route_kit::trim_text(v.get<std::string>());
                // Skips one leading sign. With fewer than 19 characters in all, at most 18 digits
                // reach stoll, which cannot overflow then. "+7" gives 7; "-" alone fails because
                // no digit follows the sign; a longer text is reported as no integer, not as out
                // of range.
                std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
                if (i < s.size() && s.size() < 19 &&
                    std::all_of(s.begin() + static_cast<long>(i), s.end(),
                                [](unsigned char c) { return std::isdigit(c); }))
                    whole = Value(std::stoll(s));
            }
            if (!whole) {
                add_error(errors, name, "Not a valid integer.");
                return std::nullopt;
            }
            // The only range check, reached by numbers and texts alike; "99999999999" parses well
            // above and is refused here.
            const std::int64_t n = whole->get<std::int64_t>();
            if (n < kIntMin || n > kIntMax) {
                add_error(errors, name,
                          "Must be greater than or equal to " + std::to_string(kIntMin) +
                              " and less than or equal to " + std::to_string(kIntMax) + ".");
                return std::nullopt;
            }
            // Answers the number, not the value as sent, so "12" and 12.0 both load as the integer
            // 12.
            return whole;
        }
    }
    // Reached only by the breaks of Text and Name; the other kinds return inside the switch.
    add_error(errors, name, "Not a valid string.");
    return std::nullopt;
}

// Loads a body through the rules; answers the loaded object, or the errors.
Value load(const Value& body, const std::vector<FieldRule>& rules, Errors& errors) {
    // The body must be an object; both callers test that first. The result may be half filled when
    // errors were found, so `errors` has to be looked at before it is used. Optional keys that
    // were not sent stay out of it, which lets the callers tell "not given" from "given as false
    // or empty".
    Value out = Value::object();
    for (const FieldRule& rule : rules) {
        // Errors come out in the order of the rules, since Errors keeps insertion order, and the
        // unknown keys follow after them.
        if (!body.contains(rule.name)) {
            if (rule.required) add_error(errors, rule.name, rule.required);
            continue;
        }
        if (auto v = check_value(rule, body[rule.name], errors)) out[rule.name] = *v;
    }
    for (auto it = body.begin(); it != body.end(); ++it) {
        // Compares the contents of the key with the rule's name, as one side is a std::string. A
        // key found here has no rule, so its error never meets one that check_value has filed.
        const bool known = std::any_of(rules.begin(), rules.end(),
                                       [&](const FieldRule& r) { return it.key() == r.name; });
        if (!known) add_error(errors, it.key(), "Unknown field.");
    }
    return out;
}

// Only `name` and `type` must be given. There is no `form_config` key here: on creation the form
// settings arrive inside `config` and are picked out by form_settings. The list is built on the
// first call and then shared by reference; its texts are literals, so the stored pointers stay
// valid.
const std::vector<FieldRule>& create_rules() {
    static const std::vector<FieldRule> r = {{"name", Kind::Name, "视图名称不能为空"},
                                             {"type", Kind::ViewType, "视图类型不能为空"},
                                             {"config", Kind::Object},
                                             {"filters", Kind::ObjectList},
                                             {"sorts", Kind::ObjectList},
                                             {"group_bys", Kind::TextList},
                                             {"hidden_fields", Kind::TextList},
                                             {"frozen_fields", Kind::TextList},
                                             {"description", Kind::Text},
                                             {"row_height", Kind::RowHeight},
                                             {"is_default", Kind::Boolean},
                                             {"field_widths", Kind::Object},
                                             {"order", Kind::Integer},
                                             {"parent_field_id", Kind::NullableUuid}};
    return r;
}

// Nothing is required, so a client sends just what it changes. `type` is not declared, and an
// update that carries it is refused with "Unknown field."; `group_config` and `form_config` are
// accepted here but not on creation.
const std::vector<FieldRule>& update_rules() {
    static const std::vector<FieldRule> r = {{"name", Kind::Name},
                                             {"config", Kind::Object},
                                             {"filters", Kind::ObjectList},
                                             {"sorts", Kind::ObjectList},
                                             {"group_bys", Kind::TextList},
                                             {"hidden_fields", Kind::TextList},
                                             {"frozen_fields", Kind::TextList},
                                             {"group_config", Kind::Object},
                                             {"description", Kind::Text},
                                             {"row_height", Kind::RowHeight},
                                             {"is_default", Kind::Boolean},
                                             {"field_widths", Kind::Object},
                                             {"form_config", Kind::Object},
                                             {"order", Kind::Integer},
                                             {"parent_field_id", Kind::NullableUuid}};
    return r;
}

// The errors are turned into text and parsed again to get from the ordered Errors type to
// web::json. The answer is built by hand because its `error` member holds the per-field object,
// where other refusals here give a key.
Response validation_failed(const Errors& errors) {
    web::json body = {{"success", false},
                      {"code", 400},
                      {"message", i18n::translate("data_validation_failed")},
                      {"error", web::json::parse(errors.dump())}};
    return web::json_response(body, 400);
}

// ------------------------------------------------------------------ helpers

Response failure(const std::string& key, const std::exception& e) {
    // Meant to be called from a catch block, while the exception is still at hand. One request id
    // goes into both log lines and the answer, so a reported failure can be found in the log. The
    // trace is read before the rollback, since a throw during the rollback could replace it; the
    // rollback keeps a half-done write from staying open in the session.
    const std::string rid = web::current_request_id();
    QV_ERROR("[" + rid + "] " + key + ": " + e.what());
    QV_ERROR("[" + rid + "] " + util::last_throw_trace());
    store::rollback_quietly();
    return web::error_response(key, 500, std::string("internal_server_error"), std::nullopt, rid);
}

// Asks where check_view_role refuses. An unknown table gives false, so a role is never granted on
// an id that leads to no base.
bool may(const Value& table_id, const std::string& role) {
    Value table = TableService::get_table(string_or_empty(table_id));
    if (table.is_null()) return false;
    return PermissionService::check_permission(string_or_empty(table["base_id"]),
                                               web::route_kit::caller_id(), role);
}

// Refuses a caller without `role` in the base of the table: reading ("viewer") and writing
// (any other role) refuse with their own keys.
void check_view_role(const Value& table_id, const std::string& role) {
    // As may is also false when the table cannot be found, a view whose table is gone is refused
    // with 403 here, not with 404.
    if (may(table_id, role)) return;
    throw web::Refusal(role == "viewer" ? "no_permission_access_table"
                                        : "insufficient_permissions_perform_operation",
                       403, "forbidden");
}

// The prologue of the routes on a table's views: the path's table when the caller holds `role`
// in its base; refuses "table_does_not_exist" (404) first.
Value views_table_for(Request& request, const std::string& role) {
    Value table = TableService::get_table(request.params["table_id"]);
    if (table.is_null()) throw web::Refusal("table_does_not_exist", 404);
    check_view_role(table["id"], role);
    return table;
}

// The prologue of the routes on one view: the path's view when the caller holds `role` in its
// table's base; refuses "view_does_not_exist" (404) first.
Value view_for(Request& request, const std::string& role) {
    Value view = ViewService::get_view_by_id(request.params["view_id"]);
    if (view.is_null()) throw web::Refusal("view_does_not_exist", 404);
    check_view_role(view["table_id"], role);
    return view;
}

// Runs a route's main work; a failure on the way is answered with `failure_key` (500, logged).
template <class Work>
Response guarded(const char* failure_key, Work&& work) {
    // Wraps only the work after the prologue. Refusals of views_table_for and view_for are thrown
    // before it is entered, so their 403 and 404 cannot be turned into the 500 made here. Work can
    // still answer a refusal of its own by returning it.
    try {
        return work();
    } catch (const std::exception& e) {
        return failure(failure_key, e);
    }
}

// A JSON body; null and {} count as empty.
Value body_of(Request& request) {
    // Other JSON kinds, such as an array or a bare number, are handed on unchanged, so a caller
    // has to test is_object before it looks up a key.
    const Value& b = request.json_body();
    if (b.is_null()) return Value::object();
    return b;
}

// Tells the clients of the table's base about a change that is already stored. Whatever goes wrong
// is swallowed, because a failed message must not make a successful update look like an error; a
// table that is gone by now simply ends it. The payload names no author: `changed_by` is null.
void broadcast_view_updated(const Value& view, const Value& changes) {
    try {
        Value table = TableService::get_table(string_or_empty(view["table_id"]));
        if (table.is_null()) return;
        Value payload = {{"table_id", view["table_id"]},
                         {"view_id", view["id"]},
                         {"changes", changes},
                         {"changed_by", nullptr},
                         {"timestamp", util::iso_now_utc() + "+00:00"}};
        realtime::CollaborationService::broadcast_if_enabled("data:view_updated",
                                                             string_or_empty(table["base_id"]), payload);
    } catch (...) {
    }
}

// Loads the body of a view write through `rules` into `data`; answers the refusal of an empty
// body or of one the rules reject.
std::optional<Response> refuse_view_body(Request& request, const std::vector<FieldRule>& rules,
                                         Value& data) {
    // An empty optional means "go on". A missing body, null, {}, [] and a bare value all give the
    // same "request_data_empty"; only a filled object reaches the rules. `data` may be partly
    // filled even when a refusal comes back, so callers return at once in that case.
    Value body = body_of(request);
    if (!body.is_object() || body.empty()) return web::route_kit::bad_request("request_data_empty");
    Errors errors = Errors::object();
    data = load(body, rules, errors);
    if (!errors.empty()) return validation_failed(errors);
    return std::nullopt;
}

// The form settings a view body gives in its `config`.
Value form_settings(const Value& data) {
    // Picks the members named by view_form_keys and leaves the other `config` keys out. An empty
    // object means that no form setting was sent, which the callers use to leave `form_config`
    // alone. `config` can be searched without a type test because load lets only a mapping
    // through.
    Value form = Value::object();
    if (data.contains("config"))
        for (const auto& k : view_form_keys())
            if (data["config"].contains(k)) form[k] = data["config"][k];
    return form;
}

Value views_json(const std::string& table_id) {
    Value out = Value::array();
    for (const Value& v : ViewService::get_table_views(table_id))
        out.push_back(core::view_to_dict(v));
    return out;
}

// ------------------------------------------------------------------ routes

Response list_views(Request& request) {
    // Called for its 404 and 403; the returned table is not needed, as the list is read by the
    // path id.
    views_table_for(request, "viewer");
    return guarded("failed_fetch_view_list_try_again_later", [&]() -> Response {
        return web::success_response(views_json(request.params["table_id"]));
    });
}

Response create_view(Request& request) {
    Value table = views_table_for(request, "editor");
    Value data;
    if (auto refused = refuse_view_body(request, create_rules(), data)) return *refused;
    return guarded("failed_create_view_try_again_later", [&]() -> Response {
        const Value form = form_settings(data);
        // `name` and `type` are sure to be there, as create_rules requires them. The other
        // arguments are null when not sent, so the service can tell a missing list from an empty
        // one.
        Value view = ViewService::create_view(
            string_or_empty(table["id"]), data["name"], string_or_empty(data["type"]),
            data.value("filters", Value()), data.value("sorts", Value()),
            data.value("group_bys", Value()), data.value("parent_field_id", Value()));
        // Collects what the service call above does not take. It is written in a second step,
        // since it needs the id of the new view.
        Value set = Value::object();
        if (!core::is_empty_value(data.value("description", Value())))
            set["description"] = data["description"];
        // Only null is skipped here, so an explicit false, 0 or [] is written. Description, row
        // height and field widths go by is_empty_value instead, and an empty one of those leaves
        // the stored value as the service made it.
        for (const char* k : {"hidden_fields", "frozen_fields", "is_default", "order"})
            if (data.contains(k) && !data[k].is_null()) set[k] = data[k];
        if (!core::is_empty_value(data.value("row_height", Value())))
            set["row_height"] = data["row_height"];
        if (!core::is_empty_value(data.value("field_widths", Value())))
            set["field_widths"] = data["field_widths"];
        if (!form.empty()) set["form_config"] = form;
        auto& s = store::session();
        // With only a name and a type in the body there is nothing to add, and the write is
        // skipped.
        if (!set.empty())
            store::write_unit([&] { store::update_row(s, "views", view["id"], set); });
        // The row returned by create_view was read before the extra settings were written, so it
        // is fetched again to answer what is now stored.
        view = store::find_row(s, "views", view["id"]);
        return web::created_response(core::view_to_dict(view), "view_created_successfully");
    });
}

Response get_view(Request& request) {
    // The prologue has already read the view, so the guarded part only has to serialise it.
    Value view = view_for(request, "viewer");
    return guarded("failed_fetch_view_details_try_again_later",
                   [&]() -> Response { return web::success_response(core::view_to_dict(view)); });
}

Response update_view(Request& request) {
    Value view = view_for(request, "editor");
    Value data;
    if (auto refused = refuse_view_body(request, update_rules(), data)) return *refused;
    return guarded("failed_update_view_try_again_later", [&]() -> Response {
        // Form settings sent in `config` are laid over the stored ones key by key. With {"a": 1,
        // "b": 2} stored and {"b": 3} sent, the result is {"a": 1, "b": 3}; plain assignment would
        // lose "a". The merge starts from the view's own form_config and takes the place of one
        // sent in the same body.
        const Value given = form_settings(data);
        if (!given.empty()) {
            Value form = view.value("form_config", Value());
            // A view that has no form settings yet may hold null here, so the merge then starts
            // from an empty object.
            if (!form.is_object()) form = Value::object();
            for (auto it = given.begin(); it != given.end(); ++it) form[it.key()] = it.value();
            data["form_config"] = form;
        }
        Value updated = ViewService::update_view(view, data);
        // Sent only after the update has returned, and with `data` as it stands after the merge,
        // so listeners get the full form_config and not just the keys the client sent.
        broadcast_view_updated(updated, data);
        return web::success_response(core::view_to_dict(updated), "view_updated_successfully");
    });
}

Response delete_view(Request& request) {
    Value view = view_for(request, "editor");
    // The default view is refused before the service is asked, so this route does not remove the
    // view a table opens with.
    if (view.value("is_default", false) == true)
        return web::route_kit::bad_request("default_view_deleted");
    // The service reports this failure as false and not by throwing, so the answer is put together
    // here in the same form that failure gives, request id included.
    if (!ViewService::delete_view(view))
        return web::error_response("failed_delete_view_try_again_later", 500,
                                   std::string("internal_server_error"), std::nullopt,
                                   web::current_request_id());
    return web::success_response(nullptr, "view_deleted_successfully");
}

Response duplicate_view(Request& request) {
    Value view = view_for(request, "editor");
    Value body = body_of(request);
    std::optional<std::string> name;
    // The body is optional. A missing one, null or {} leaves `name` empty and the service chooses
    // the name of the copy; a filled object may hold only `name`, under the same 1 to 100
    // character rule as on creation.
    if (body.is_object() && !body.empty()) {
        Errors errors = Errors::object();
        Value data = load(body, {{"name", Kind::Name}}, errors);
        if (!errors.empty()) return validation_failed(errors);
        if (data.contains("name")) name = string_or_empty(data["name"]);
    } else if (!body.is_object()) {
        // A body that is no object has no field to blame, so its error is filed under "_schema" in
        // the usual per-field form.
        Errors errors = Errors::object();
        add_error(errors, "_schema", "Invalid input type.");
        return validation_failed(errors);
    }
    return guarded("failed_copy_view_try_again_later", [&]() -> Response {
        Value copy = ViewService::duplicate_view(view, name);
        return web::created_response(core::view_to_dict(copy), "view_copied_successfully");
    });
}

Response reorder_views(Request& request) {
    Value table = views_table_for(request, "editor");
    Value body = body_of(request);
    // The object test has to come first, as the key lookups after it rely on it. Only a missing or
    // null list is refused here; an empty one goes on to the service.
    if (!body.is_object() || !body.contains("view_orders") || body["view_orders"].is_null())
        return web::route_kit::bad_request("view_orders_empty");
    return guarded("failed_update_view_order_try_again_later", [&]() -> Response {
        ViewService::reorder_views(string_or_empty(table["id"]), body["view_orders"]);
        // Read again after the change, so the client gets the views in the order now stored and
        // need not fetch them separately.
        return web::success_response(views_json(string_or_empty(table["id"])),
                                     "view_order_updated_successfully");
    });
}

Response set_default(Request& request) {
    Value table = views_table_for(request, "editor");
    Value view = ViewService::get_view_by_id(request.params["view_id"]);
    // The role was checked for the table in the path, so the view must belong to that same table;
    // otherwise a role held in one base would count for a view of another. An unknown view and one
    // of another table get the same answer.
    if (view.is_null() || !same_id(view["table_id"], table["id"]))
        return route_kit::plain_not_found("view_does_not_exist_does_not_belong_table");
    return guarded("failed_set_default_view_try_again_later", [&]() -> Response {
        Value updated = ViewService::set_default_view(string_or_empty(table["id"]), string_or_empty(view["id"]));
        return web::success_response(core::view_to_dict(updated), "set_default_view");
    });
}

// Reads no table or view, so it has no role prologue and is mounted with the login guard alone.
Response view_types_route(Request&) {
    return web::success_response(view_type_catalogue());
}

Response tree_records_route(Request& request) {
    Value view = view_for(request, "viewer");
    return guarded("failed_fetch_tree_records_try_again_later", [&]() -> Response {
        const std::string table_id = string_or_empty(view["table_id"]);
        const Value parent = view.value("parent_field_id", Value());
        // Without a parent field there is no tree to build, so the first page of up to 20 records
        // is given flat, with an empty tree and `is_tree` false. `total` comes from the page and
        // can exceed the records listed: 57 records give 20 entries and a total of 57. A search
        // term is not read on this path.
        if (parent.is_null()) {
            RecordPage page = RecordService::get_table_records(table_id, 1, 20);
            // Loaded once ahead of the loop, since record_to_dict needs the same table for every
            // record.
            Value table = TableService::get_table(table_id);
            Value flat = Value::array();
            for (const Value& r : page.records) flat.push_back(core::record_to_dict(r, table));
            return web::success_response({{"tree", Value::array()},
                                          {"flat_records", flat},
                                          {"total", page.total},
                                          {"is_tree", false}});
        }
        // A missing term and an empty one are the same here: both give the whole tree.
        const std::string search = request.arg("search").value_or("");
        Value tree = search.empty() ? RecordService::get_tree_records(table_id, string_or_empty(parent))
                                    : RecordService::get_filtered_tree_records(
                                          table_id, string_or_empty(parent), search);
        return web::success_response(
            {{"tree", tree}, {"is_tree", true}, {"parent_field_id", string_or_empty(parent)}});
    });
}

// The first self-link field of the table (type link_to_record, linked to the table itself).
Value find_parent_field(const std::string& table_id) {
    // Goes through the link fields in the order the service lists them and stops at the first
    // match. The target id may be stored as `linkedTableId` or as `linked_table_id`; the second is
    // read only when the first is empty. The ids are compared as plain text, so both must be
    // written alike. Answers null when no field links back to the table.
    for (const Value& f : FieldService::get_fields_by_type(table_id, "link_to_record")) {
        const Value config = f.value("config", Value());
        if (!config.is_object()) continue;
        Value linked = config.value("linkedTableId", Value());
        if (core::is_empty_value(linked)) linked = config.value("linked_table_id", Value());
        if (linked.is_string() && linked.get<std::string>() == table_id) return f;
    }
    return Value();
}

Response auto_create_parent_field(Request& request) {
    Value view = view_for(request, "editor");
    return guarded("failed_auto_create_parent_record_field_try_again_later", [&]() -> Response {
        const std::string table_id = string_or_empty(view["table_id"]);
        // An existing self-link field is reused, so calling the route again does not add a second
        // one.
        Value field = find_parent_field(table_id);
        if (field.is_null()) {
            // The prologue asks only for "editor", which is enough to point the view at an
            // existing field. Adding a field changes the table itself and needs "admin", so that
            // role is asked for only on this branch.
            if (!may(view["table_id"], "admin"))
                return web::route_kit::forbidden("do_not_permission_create_field_table");
            // The link target is the table itself. "one_to_many" lets one parent have many
            // children, and with `bidirectional` false no matching field is asked for on the other
            // side.
            Value data = {{"name", "父记录"},
                          {"target_table_id", table_id},
                          {"relationship_type", "one_to_many"},
                          {"bidirectional", false}};
            Value result = links::create_link_field(table_id, data, web::route_kit::caller_id());
            // A result without a `success` member counts as a failure too.
            if (result.value("success", false) != true) {
                Value error = result.value("error", Value());
                // The service's own error text is put into the translated message; when it gives
                // none, the translated "unknown_error" fills the gap so the message does not end
                // blank.
                const std::string reason =
                    core::is_empty_value(error) ? i18n::translate("unknown_error") : string_or_empty(error);
                return web::route_kit::bad_request(
                    i18n::translate("parent_record_field_creation_failed", Value::array({reason})));
            }
            // Only the id is taken from the result. The field is read back so that the rest of the
            // route works on a stored row, just as when find_parent_field has found one.
            field = FieldService::get_field(string_or_empty(result["field"]["id"]));
            if (field.is_null())
                return web::error_response("failed_fetch_field_after_creating", 500,
                                           std::string("internal_server_error"), std::nullopt,
                                           web::current_request_id());
        }
        // Runs for a found field as well as for a new one, since either way the view still has to
        // point at it. tree_records_route gives a tree only once this id is set.
        store::write_unit([&](store::Session& s) {
            store::update_row(s, "views", view["id"], {{"parent_field_id", field["id"]}});
        });
        // `field_id` and `parent_field_id` carry the same id: the first belongs to the field, the
        // second is the view's new setting.
        return web::success_response({{"field_id", string_or_empty(field["id"])},
                                      {"field_name", field["name"]},
                                      {"parent_field_id", string_or_empty(field["id"])}},
                                     "parent_record_field_created_successfully");
    });
}

}  // namespace

// Builds the list anew on each call, from constants alone. Each entry pairs a view type with its
// display texts, an icon and a description of its settings. The request rules in this file check
// `config` only as a mapping, so the `required`, `enum` and `default` members here describe the
// settings and do not enforce them.
web::json view_type_catalogue() {
    using J = web::json;
    // Returns its argument unchanged. Its use is the parameter type: the braces are turned into
    // one finished JSON object first, before they become part of the nested lists around them.
    auto prop = [](J members) { return members; };
    return J::array({
        {{"type", "grid"},
         {"name", "表格视图"},
         {"description", "以表格形式展示数据，支持行列操作"},
         {"icon", "table"},
         {"config_schema",
          {{"frozen_columns",
            prop({{"type", "number"}, {"default", 0}, {"description", "冻结列数"}})},
           {"row_height", prop({{"type", "string"},
                                {"enum", {"short", "medium", "tall"}},
                                {"default", "medium"}})}}}},
        {{"type", "gallery"},
         {"name", "画廊视图"},
         {"description", "以卡片画廊形式展示数据，适合图片展示"},
         {"icon", "images"},
         {"config_schema",
          {{"card_cover_field", prop({{"type", "string"}, {"description", "封面图片字段"}})},
           {"card_title_field", prop({{"type", "string"}, {"description", "标题字段"}})},
           {"card_size", prop({{"type", "string"},
                               {"enum", {"small", "medium", "large"}},
                               {"default", "medium"}})}}}},
        {{"type", "kanban"},
         {"name", "看板视图"},
         {"description", "以看板形式展示数据，适合任务管理"},
         {"icon", "columns"},
         {"config_schema",
          {{"group_by_field",
            prop({{"type", "string"}, {"required", true}, {"description", "分组字段"}})},
           {"stack_by_field", prop({{"type", "string"}, {"description", "堆叠字段"}})}}}},
        {{"type", "gantt"},
         {"name", "甘特图视图"},
         {"description", "以甘特图形式展示项目进度"},
         {"icon", "stream"},
         {"config_schema",
          {{"start_date_field",
            prop({{"type", "string"}, {"required", true}, {"description", "开始日期字段"}})},
           {"end_date_field",
            prop({{"type", "string"}, {"required", true}, {"description", "结束日期字段"}})},
           {"progress_field", prop({{"type", "string"}, {"description", "进度字段"}})}}}},
        {{"type", "calendar"},
         {"name", "日历视图"},
         {"description", "以日历形式展示数据"},
         {"icon", "calendar"},
         {"config_schema",
          {{"date_field",
            prop({{"type", "string"}, {"required", true}, {"description", "日期字段"}})},
           {"title_field", prop({{"type", "string"}, {"description", "标题字段"}})}}}},
        {{"type", "form"},
         {"name", "表单视图"},
         {"description", "以表单形式展示单条记录"},
         {"icon", "file-text"},
         {"config_schema",
          {{"layout",
            prop({{"type", "string"}, {"enum", {"single", "double"}}, {"default", "single"}})},
           {"show_header", prop({{"type", "boolean"}, {"default", true}})}}}},
    });
}

void install_views_routes(web::Router& router, const std::string& prefix) {
    // A path id that is no UUID names no table or view: the route's own 404, as for an unknown id.
    auto ids_checked = [](web::Handler h) -> web::Handler {
        // One wrapper serves all path shapes, as an id that the route does not have is skipped.
        // The handler is moved into the returned closure because it has to outlive this function.
        return [h = std::move(h)](Request& request) -> Response {
            auto table = request.params.find("table_id");
            // Also picks the text for a bad view id: under a table path it gets the answer
            // set_default gives for a foreign view, elsewhere the one view_for gives. When both
            // ids are bad, the table's is reported.
            const bool in_table = table != request.params.end();
            if (in_table && !util::is_uuid(table->second))
                return route_kit::plain_not_found("table_does_not_exist");
            auto view = request.params.find("view_id");
            if (view != request.params.end() && !util::is_uuid(view->second))
                return route_kit::plain_not_found(
                    in_table ? "view_does_not_exist_does_not_belong_table" : "view_does_not_exist");
            return h(request);
        };
    };
    // Nested from the outside in: login, role list, id check, handler. A malformed id is therefore
    // answered only to callers who have passed the first two, and handlers can count on
    // well-formed ids.
    auto five = [ids_checked](web::Handler h) {
        return access::jwt_required(access::role_required(kFive, ids_checked(std::move(h))));
    };
    // The same order of guards with the shorter role list, for the routes that change something.
    auto three = [ids_checked](web::Handler h) {
        return access::jwt_required(access::role_required(kThree, ids_checked(std::move(h))));
    };
    // The literal path comes before the view-id routes that would also match it.
    router.get(prefix + "/views/types", access::jwt_required(view_types_route));
    // From here on the GET routes take `five` and the POST, PUT and DELETE routes take `three`. A
    // new route should follow this and also open its handler with views_table_for or view_for, as
    // the role in the table's own base is checked only there.
    router.get(prefix + "/tables/<table_id>/views", five(list_views));
    router.post(prefix + "/tables/<table_id>/views", three(create_view));
    router.put(prefix + "/tables/<table_id>/views/reorder", three(reorder_views));
    router.put(prefix + "/tables/<table_id>/views/<view_id>/set-default", three(set_default),
               web::BodySize::Small);
    router.get(prefix + "/views/<view_id>", five(get_view));
    router.put(prefix + "/views/<view_id>", three(update_view));
    router.del(prefix + "/views/<view_id>", three(delete_view));
    router.post(prefix + "/views/<view_id>/duplicate", three(duplicate_view), web::BodySize::Small);
    router.get(prefix + "/views/<view_id>/tree-records", five(tree_records_route));
    router.post(prefix + "/views/<view_id>/auto-create-parent-field",
                three(auto_create_parent_field));
}

}  // namespace quorvel::table_routes

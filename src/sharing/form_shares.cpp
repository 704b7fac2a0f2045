/*
 * Runs public forms over a table: managing their share rows, listing submissions, describing the
 * form page and storing answers. Token callers pass through validate_form_share, which turns a
 * row's state into a reason key; management calls load the row by id and check the user's role in
 * the table's base before acting. A submission goes through the rate count, captcha, value
 * filtering, field checks, record creation, submission row and links, in that order, since later
 * steps use what earlier ones produce. Allowed fields and field settings are JSON text in the row,
 * read and written through the form_share helpers.
 */
#include "sharing/form_shares.h"

#include <algorithm>

#include "accounts/captcha.h"
#include "cache/cache.h"
#include "core/records.h"
#include "i18n/i18n.h"
#include "links/link_service.h"
#include "sharing/common.h"
#include "sharing/counters.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "tables/field_service.h"
#include "tables/permissions.h"
#include "tables/records_service.h"
#include "tables/table_service.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"

namespace quorvel::sharing {

namespace {

// A refusal of the form services. Their store work runs under a catch-all that answers the
// service's own 500 key; a refusal thrown inside it passes through as it is.
class FormRefusal : public web::Refusal {
  public:
    // details carries structured data beside the message, as the errors per field of a refused
    // submission do; it stays null for the other refusals.
    explicit FormRefusal(const std::string& message, int status, Value details = nullptr)
        : web::Refusal(message, status, "", std::move(details)) {}
};

// error is either a message key, such as table_does_not_exist, or text the caller has already
// passed through i18n::translate.
FormRefusal form_refusal(const std::string& error, int status) {
    return FormRefusal(error, status);
}

// The table row of an id, or null (also for an id that is not UUID text).
Value load_table(const Value& id) {
    // Callers read null as a missing table, so a malformed id and an unknown one get the same
    // answer.
    const std::string text = core::text_of(id);
    if (!util::is_hyphenated_uuid(text)) return nullptr;
    return store::find_row(store::session(), "tables", text);
}

// Roles are held in the base, so the table's base_id is what gets checked. The table must not be
// null; callers test that first.
bool has_role(const Value& table, const std::string& user_id, const char* role) {
    return tables::PermissionService::check_permission(core::text_of(table["base_id"]), user_id,
                                                       role);
}

// The creator may act while still holding `creator_role` in the base; anyone else needs
// `role`.
bool may_act(const Value& form, const Value& table, const std::string& user_id,
             const char* creator_role, const char* role) {
    // Without the table there is no base to ask about roles, so even the form's creator is
    // refused.
    if (table.is_null()) return false;
    // Being the creator is not enough alone. One who has lost creator_role falls through to the
    // test that applies to other users.
    if (core::text_of(form["created_by"]) == user_id && has_role(table, user_id, creator_role))
        return true;
    return has_role(table, user_id, role);
}

// Python's list text of ids: "['a', 'b']".
std::string id_list_text(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += "'" + ids[i] + "'";
    }
    return out + "]";
}

std::vector<std::string> field_ids(const std::vector<Value>& fields) {
    std::vector<std::string> out;
    for (const Value& f : fields) out.push_back(core::text_of(f["id"]));
    return out;
}

// The ids among `given` that name no field; empty when all do.
std::vector<std::string> unknown_ids(const std::vector<std::string>& given,
                                     const std::vector<std::string>& known) {
    // The order of given is kept, so the refusal text lists the ids as the user sent them, and an
    // unknown id sent twice appears twice.
    std::vector<std::string> out;
    for (const auto& id : given)
        if (std::find(known.begin(), known.end(), id) == known.end()) out.push_back(id);
    return out;
}

// Anything but a list gives no ids. Items that are not text are taken by their rendered text,
// since field ids are compared as strings.
std::vector<std::string> texts_of(const Value& list) {
    std::vector<std::string> out;
    if (list.is_array())
        for (const Value& v : list)
            out.push_back(v.is_string() ? v.get<std::string>() : core::value_text(v));
    return out;
}

// Anything but an object has no keys, so the check for unknown ids then finds nothing to refuse.
std::vector<std::string> keys_of(const Value& obj) {
    std::vector<std::string> out;
    if (obj.is_object())
        for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
}

// int(value) as the conversions of max_submissions and columns read it.
std::int64_t whole_or_throw(const Value& v) {
    // The texts thrown here are not refusals. create_form_share and update_form_share catch them
    // as ordinary exceptions and put them into their translated 500 text.
    auto n = to_whole_number(v);
    if (!n) {
        if (v.is_string())
            throw std::runtime_error("invalid literal for int() with base 10: '" +
                                     v.get<std::string>() + "'");
        throw std::runtime_error(
            "int() argument must be a string, a bytes-like object or a real "
            "number, not '" +
            std::string(v.is_array()    ? "list"
                        : v.is_object() ? "dict"
                                        : "NoneType") +
            "'");
    }
    // The range is tested before the row is built, so a number too large for the column fails with
    // a clear text instead of at the write.
    if (!fits_integer_column(*n)) throw std::runtime_error("integer out of range");
    return *n;
}

// The expiry of a form: a whole number of seconds, not in the past; "" when accepted.
std::string check_expiry(const Value& v, std::int64_t& out) {
    // The tests run in the order unreadable, past, too large, and the key names the first that
    // applies. With the clock at 1700000000, 1699999999 is past and 1700000000 is accepted. out is
    // written only on success.
    auto n = to_whole_number(v);
    if (!n) return "expiry_time_valid_unix_timestamp";
    if (*n < unix_now()) return "expiry_time_past";
    if (!fits_integer_column(*n)) return "expiry_time_valid_unix_timestamp";
    out = *n;
    return "";
}

// The visible fields of a form: those of its allowed list in the list's order (ids that are no
// longer fields skipped), or every field of the table in field order.
std::vector<Value> visible_fields(const Value& form, const std::vector<Value>& fields) {
    const auto allowed = form_share::get_allowed_fields_list(form);
    if (allowed.empty()) return fields;
    std::vector<Value> out;
    // The outer loop walks the allowed list, which gives the form's own order: the list b, a over
    // the fields a, b shows b first.
    for (const auto& id : allowed)
        for (const Value& f : fields)
            if (core::text_of(f["id"]) == id) out.push_back(f);
    return out;
}

// The default a form gives a field: the form's own when not null, else the field's
// config.defaultValue, else its config.default.
Value form_default(const Value& setting, const Value& field) {
    // Only null counts as no default. A form that sets false, 0 or "" overrides the field's
    // default with it, while null lets the field's default through.
    const Value& own = core::member(setting, "defaultValue");
    if (!own.is_null()) return own;
    const Value& config = core::member(field, "config");
    const Value& dv = core::member(config, "defaultValue");
    if (!dv.is_null()) return dv;
    return core::member(config, "default");
}

// Both type names mean a link field. record_values leaves these fields out, and
// link_submitted_values writes them once the record exists.
bool is_link_type(const std::string& type) {
    return type == "link_to_record" || type == "link";
}

}  // namespace

// ------------------------------------------------------------------ entity rules

namespace form_share {

// A column that is null, empty, unreadable or not a list gives an empty result, and callers take
// an empty result to mean that every field is allowed.
std::vector<std::string> get_allowed_fields_list(const Value& form) {
    const Value& column = core::member(form, "allowed_fields");
    if (!column.is_string() || column.get<std::string>().empty()) return {};
    // Exceptions are switched off for the parse, so broken text gives a discarded value, which the
    // array test then turns away.
    Value parsed = Value::parse(column.get<std::string>(), nullptr, false);
    if (!parsed.is_array()) return {};
    return texts_of(parsed);
}

// Writes the JSON text that get_allowed_fields_list reads back.
Value allowed_fields_column(const std::vector<std::string>& ids) {
    return store::json_text(Value(ids));
}

// Whatever the column holds, the result is an object, so callers can look up a field id or test
// for emptiness without checking the kind.
Value get_field_settings(const Value& form) {
    const Value& column = core::member(form, "field_settings");
    if (!column.is_string() || column.get<std::string>().empty()) return Value::object();
    Value parsed = Value::parse(column.get<std::string>(), nullptr, false);
    if (!parsed.is_object()) return Value::object();
    return parsed;
}

// Keeps only what the form uses from each entry, defaultValue and readOnly, and drops entries that
// are not objects. {"a": {"readOnly": true, "x": 2}, "b": 5} is stored as {"a": {"readOnly":
// true}}.
Value field_settings_column(const Value& settings) {
    Value cleaned = Value::object();
    if (settings.is_object()) {
        for (auto it = settings.begin(); it != settings.end(); ++it) {
            if (!it.value().is_object()) continue;
            Value entry = Value::object();
            // defaultValue is copied only when given, even as null, whereas readOnly is always
            // written and always a boolean.
            if (it.value().contains("defaultValue"))
                entry["defaultValue"] = it.value()["defaultValue"];
            entry["readOnly"] = truthy(core::member(it.value(), "readOnly"));
            cleaned[it.key()] = std::move(entry);
        }
    }
    // Settings with nothing left are stored as null, which get_field_settings reads back as an
    // empty object.
    if (cleaned.empty()) return nullptr;
    return store::json_text(cleaned);
}

// A form without an expiry does not expire. The second named by expires_at still counts as open,
// which agrees with check_expiry accepting the current second.
bool is_expired(const Value& form) {
    const Value& at = core::member(form, "expires_at");
    return at.is_number() && unix_now() > at.get<std::int64_t>();
}

// Without max_submissions there is no limit, and the count is then not read at all. With a limit
// of 10 the form closes when the count reaches 10, so the tenth submission is the last.
bool is_reached_limit(const Value& form) {
    const Value& max = core::member(form, "max_submissions");
    return max.is_number() &&
           core::member(form, "current_submissions").get<std::int64_t>() >= max.get<std::int64_t>();
}

// Joins the same three conditions that validate_form_share tests one by one; there they stay apart
// because each has its own reason key.
bool can_submit(const Value& form) {
    return core::member(form, "is_active") == true && !is_expired(form) && !is_reached_limit(form);
}

// Gives the row in the shape sent to clients: the JSON columns are parsed and the times become ISO
// text.
Value to_dict(const Value& form, bool include_stats) {
    Value d = {{"id", form["id"]},
               {"table_id", form["table_id"]},
               {"share_token", form["share_token"]},
               {"is_active", form["is_active"]},
               {"allow_anonymous", form["allow_anonymous"]},
               {"require_captcha", form["require_captcha"]},
               {"expires_at", form["expires_at"]},
               {"max_submissions", form["max_submissions"]},
               {"current_submissions", form["current_submissions"]},
               {"allowed_fields", Value(get_allowed_fields_list(form))},
               {"title", form["title"]},
               {"description", form["description"]},
               {"submit_button_text", form["submit_button_text"]},
               {"success_message", form["success_message"]},
               {"theme", form["theme"]},
               {"columns", form["columns"]},
               {"field_settings", get_field_settings(form)},
               {"created_at", core::iso_time(form["created_at"])},
               {"updated_at", core::iso_time(form["updated_at"])},
               {"created_by", form["created_by"]}};
    // These three are not columns. They are worked out from the row and the clock at the moment of
    // the call.
    if (include_stats) {
        d["is_expired"] = is_expired(form);
        d["is_reached_limit"] = is_reached_limit(form);
        d["can_submit"] = can_submit(form);
    }
    return d;
}

}  // namespace form_share

namespace form_submission {

Value get_submitter_info_dict(const Value& submission) {
    const Value& column = core::member(submission, "submitter_info");
    if (!column.is_string() || column.get<std::string>().empty()) return Value::object();
    Value parsed = Value::parse(column.get<std::string>(), nullptr, false);
    // Only unreadable text is replaced by an empty object. Other valid JSON, such as a list, is
    // returned as it was stored.
    if (parsed.is_discarded()) return Value::object();
    return parsed;
}

Value to_dict(const Value& submission, bool include_record) {
    Value d = {{"id", submission["id"]},
               {"form_share_id", submission["form_share_id"]},
               {"record_id", submission["record_id"]},
               {"submitter_ip", submission["submitter_ip"]},
               {"submitter_user_agent", submission["submitter_user_agent"]},
               {"submitter_info", get_submitter_info_dict(submission)},
               {"submitted_at", core::iso_time(submission["submitted_at"])}};
    // The record is loaded only on request, since it costs further reads for each submission. If
    // the row is gone, the record key is left out rather than set to null.
    if (include_record && !submission["record_id"].is_null()) {
        auto& s = store::session();
        Value record = store::find_row(s, "records", submission["record_id"]);
        if (!record.is_null()) d["record"] = core::record_to_dict(s, record);
    }
    return d;
}

}  // namespace form_submission

// ------------------------------------------------------------------ validity

int FormShareService::status_of(const std::string& reason) {
    // Only a missing form answers 404; a form that exists but is switched off, expired or full
    // answers 403.
    return reason == "form_share_does_not_exist" ? 404 : 403;
}

// Tests the form in the order missing, switched off, expired, full, and the first that applies
// gives the reason. form_share is filled only when valid is true, so callers must look at valid
// first.
FormShareCheck FormShareService::validate_form_share(const std::string& share_token) {
    FormShareCheck check;
    try {
        Value form = get_form_share_by_token(share_token);
        if (form.is_null()) {
            check.reason = "form_share_does_not_exist";
            return check;
        }
        if (form["is_active"] != true) {
            check.reason = "form_share_been_invalidated";
            return check;
        }
        if (form_share::is_expired(form)) {
            check.reason = "form_share_expired";
            return check;
        }
        if (form_share::is_reached_limit(form)) {
            check.reason = "submission_limit_reached";
            return check;
        }
        check.valid = true;
        check.form_share = std::move(form);
    } catch (const std::exception& e) {
        // A failure of the store is logged and then reported like a missing form, so callers get a
        // reason key and need no handling of their own for exceptions.
        QV_ERROR(std::string("[FormShareService] 验证表单分享失败：") + e.what());
        check.valid = false;
        check.reason = "form_share_does_not_exist";
    }
    return check;
}

// The throwing variant of validate_form_share, for callers that can do nothing without the row.
// The refusal carries the reason key and its status.
Value FormShareService::require_form_share(const std::string& share_token) {
    FormShareCheck check = validate_form_share(share_token);
    if (!check.valid) throw form_refusal(check.reason, status_of(check.reason));
    return std::move(check.form_share);
}

// Returns nothing when access is granted, else a reason key. The token opens the form's own table
// and the other tables of the same base.
std::optional<std::string> FormShareService::verify_share_access_to_table(
    const std::string& share_token, const std::string& table_id) {
    FormShareCheck check = validate_form_share(share_token);
    if (!check.valid) return check.reason;
    try {
        Value form_table = load_table(check.form_share["table_id"]);
        Value target = load_table(Value(table_id));
        if (form_table.is_null() || target.is_null()) return "table_does_not_exist";
        if (form_table["id"] == target["id"]) return std::nullopt;
        // Two missing base ids would compare equal, so null is ruled out first; otherwise tables
        // without a base would open one another.
        if (!form_table["base_id"].is_null() && form_table["base_id"] == target["base_id"])
            return std::nullopt;
        return "no_permission_access_table_2";
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FormShareService] 验证表单分享的表访问失败：") + e.what());
        return "table_does_not_exist";
    }
}

// Narrower than verify_share_access_to_table: being in the same base is not enough. The table must
// be the target of a link field that the form shows. Nothing means granted.
std::optional<std::string> FormShareService::verify_share_link_search(
    const std::string& share_token, const std::string& table_id) {
    FormShareCheck check = validate_form_share(share_token);
    if (!check.valid) return check.reason;
    try {
        Value target = load_table(Value(table_id));
        if (target.is_null()) return "table_does_not_exist";
        const std::string form_table_id = core::text_of(check.form_share["table_id"]);
        if (!util::is_hyphenated_uuid(form_table_id)) return "table_does_not_exist";
        const auto fields = tables::FieldService::get_all_fields(form_table_id);
        // Going through visible_fields keeps a link field that is left off the form from opening
        // its target table.
        for (const Value& f : visible_fields(check.form_share, fields)) {
            if (!is_link_type(core::string_or_empty(f["type"]))) continue;
            const Value& linked = core::member(core::member(f, "config"), "linkedTableId");
            // The linked id comes from the field's configuration and may be in capitals, so it is
            // lowered before it is compared with the id of the loaded row.
            if (linked.is_string() && util::is_hyphenated_uuid(linked.get<std::string>()) &&
                core::lower(linked.get<std::string>()) == core::text_of(target["id"]))
                return std::nullopt;
        }
        return "no_permission_access_table_2";
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FormShareService] 验证表单分享的关联搜索失败：") + e.what());
        return "table_does_not_exist";
    }
}

// Returns null when no row holds the token. The form's state is not looked at here; that belongs
// to validate_form_share.
Value FormShareService::get_form_share_by_token(const std::string& token) {
    auto rows =
        store::select_rows(store::session(), "form_shares", "share_token = ?", {token}, "", 1);
    return rows.empty() ? Value() : rows.front();
}

// The shape of the id is tested first, so text that is no UUID gives null and the management calls
// answer 404.
Value FormShareService::get_form_share_by_id(const std::string& id) {
    if (!util::is_hyphenated_uuid(id)) return nullptr;
    return store::find_row(store::session(), "form_shares", id);
}

std::vector<Value> FormShareService::get_form_shares_by_table(const std::string& table_id) {
    return store::select_rows(store::session(), "form_shares", "table_id = ?", {table_id},
                              "created_at DESC");
}

// An unreadable column count falls back to 1 and others are brought into 1 to 4: 0 becomes 1 and 9
// becomes 4. Unlike max_submissions, a bad value here does not fail the request.
int FormShareService::_normalize_columns(const Value& value) {
    auto n = to_whole_number(value);
    if (!n) return 1;
    return static_cast<int>(std::clamp<std::int64_t>(*n, 1, 4));
}

// The count is kept per share token, so all senders of one form share the same allowance. False
// means that the limit is used up.
bool FormShareService::_check_rate_limit(const std::string& token) {
    return count_within("form_share_submit:" + token, RATE_LIMIT_WINDOW, SUBMIT_RATE_LIMIT);
}

// ------------------------------------------------------------------ management

NewFormShare FormShareService::create_form_share(const std::string& table_id,
                                                 const std::string& user_id,
                                                 const Value& settings) {
    // The table, the role and the expiry are settled before the field list is loaded, and each has
    // its own key and status. The remaining settings are checked inside the try block.
    Value table = load_table(Value(table_id));
    if (table.is_null()) throw form_refusal("table_does_not_exist", 404);
    if (!has_role(table, user_id, "editor")) throw form_refusal("no_permission_create_form_share", 403);
    Value expires_at = nullptr;
    const Value& given_expiry = core::member(settings, "expires_at");
    if (!given_expiry.is_null()) {
        std::int64_t at = 0;
        const std::string key = check_expiry(given_expiry, at);
        if (!key.empty()) throw form_refusal(key, 400);
        expires_at = at;
    }
    auto& s = store::session();
    try {
        const auto fields = tables::FieldService::get_all_fields(core::text_of(table["id"]));
        const auto known = field_ids(fields);
        const Value& allowed = core::member(settings, "allowed_fields");
        if (truthy(allowed)) {
            // One unknown id refuses the whole request, and the text names every unknown id so
            // that they can be corrected together.
            auto unknown = unknown_ids(texts_of(allowed), known);
            if (!unknown.empty())
                throw form_refusal(i18n::translate("form_share_invalid_fields",
                                             Value::array({id_list_text(unknown)})),
                             400);
        }
        const Value& field_settings = core::member(settings, "field_settings");
        if (truthy(field_settings)) {
            // The settings are keyed by field id, so their keys get the same check as the allowed
            // list.
            auto unknown = unknown_ids(keys_of(field_settings), known);
            if (!unknown.empty())
                throw form_refusal(i18n::translate("form_share_invalid_fields",
                                             Value::array({id_list_text(unknown)})),
                             400);
        }
        Value max_submissions = nullptr;
        if (!core::member(settings, "max_submissions").is_null())
            max_submissions = whole_or_throw(settings["max_submissions"]);
        // Covers only an absent key; a key given as null comes back as null and is handled after
        // the row is built.
        auto text_or = [&](const char* key, const Value& fallback) {
            return settings.contains(key) ? settings[key] : fallback;
        };
        // The three switches are on when their key is absent, and a key that is present is read by
        // truthiness. The count starts at 0, which is_reached_limit relies on being a number.
        Value row = {
            {"table_id", table["id"]},
            {"share_token", random_link_token()},
            {"created_by", user_id},
            {"is_active", settings.contains("is_active") ? truthy(settings["is_active"]) : true},
            {"allow_anonymous",
             settings.contains("allow_anonymous") ? truthy(settings["allow_anonymous"]) : true},
            {"require_captcha",
             settings.contains("require_captcha") ? truthy(settings["require_captcha"]) : true},
            {"expires_at", expires_at},
            {"max_submissions", max_submissions},
            {"current_submissions", 0},
            {"title", core::member(settings, "title")},
            {"description", core::member(settings, "description")},
            {"submit_button_text", text_or("submit_button_text", "提交")},
            {"success_message", text_or("success_message", "提交成功，感谢您的参与！")},
            {"theme", text_or("theme", "default")},
            {"columns", _normalize_columns(core::member(settings, "columns"))}};
        // A null that was given explicitly gets the same default as an absent key, so a new form
        // starts with usable texts and a theme.
        if (row["submit_button_text"].is_null()) row["submit_button_text"] = "提交";
        if (row["success_message"].is_null()) row["success_message"] = "提交成功，感谢您的参与！";
        if (row["theme"].is_null()) row["theme"] = "default";
        // Without allowed fields the column is left out of the row, and the form then shows every
        // field of the table.
        if (truthy(allowed))
            row["allowed_fields"] = form_share::allowed_fields_column(texts_of(allowed));
        if (truthy(field_settings))
            row["field_settings"] = form_share::field_settings_column(field_settings);
        // The inserted row is returned with its stored values, and the log line and the result
        // both take them from there.
        Value form = store::write_unit([&] { return store::insert_row(s, "form_shares", row); });
        QV_INFO("[FormShareService] 创建表单分享: form=" + core::text_of(form["id"]) +
                " table=" + table_id + " user=" + user_id);
        // The path has to be built first, because the next statement moves form into the result.
        std::string url = "/form/" + form["share_token"].get<std::string>();
        return {.form_share = std::move(form), .share_url = std::move(url)};
    } catch (const FormRefusal&) {
        // This handler must stand before the one for std::exception, or the 400 refusals thrown
        // above would be rewritten as the 500 below.
        throw;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FormShareService] 创建表单分享失败：") + e.what());
        throw form_refusal(i18n::translate("form_share_create_failed", Value::array({e.what()})), 500);
    }
}

Value FormShareService::update_form_share(const std::string& form_id, const std::string& user_id,
                                          const Value& changes) {
    Value form = get_form_share_by_id(form_id);
    if (form.is_null()) throw form_refusal("form_share_does_not_exist", 404);
    Value table = load_table(form["table_id"]);
    // The creator needs editor in the base, anyone else needs admin.
    if (!may_act(form, table, user_id, "editor", "admin"))
        throw form_refusal("no_permission_update_form_share", 403);
    auto& s = store::session();
    try {
        // Only keys present in changes reach update, so an absent key leaves its column as it is,
        // while a key given as null can clear one.
        Value update = Value::object();
        for (const char* key : {"is_active", "allow_anonymous", "require_captcha"})
            if (changes.contains(key)) update[key] = truthy(changes[key]);
        if (changes.contains("expires_at")) {
            // An explicit null removes the expiry and is accepted without check_expiry, which
            // would refuse it as unreadable.
            if (changes["expires_at"].is_null()) {
                update["expires_at"] = nullptr;
            } else {
                std::int64_t at = 0;
                const std::string key = check_expiry(changes["expires_at"], at);
                if (!key.empty()) throw form_refusal(key, 400);
                update["expires_at"] = at;
            }
        }
        // As with the expiry, null lifts the limit. A new number applies to the count so far:
        // setting 5 on a form with 7 submissions closes it at once.
        if (changes.contains("max_submissions"))
            update["max_submissions"] = changes["max_submissions"].is_null()
                                            ? Value()
                                            : Value(whole_or_throw(changes["max_submissions"]));
        // The field list is read only when one of the two keys that name fields is given; other
        // changes do without that query.
        std::vector<std::string> known;
        if (changes.contains("allowed_fields") || changes.contains("field_settings"))
            known =
                field_ids(tables::FieldService::get_all_fields(core::text_of(form["table_id"])));
        if (changes.contains("allowed_fields")) {
            const Value& allowed = changes["allowed_fields"];
            // An empty list or null is stored as null, which opens the form to every field of the
            // table again.
            if (!truthy(allowed)) {
                update["allowed_fields"] = nullptr;
            } else {
                auto unknown = unknown_ids(texts_of(allowed), known);
                if (!unknown.empty())
                    throw form_refusal(i18n::translate("form_share_invalid_fields",
                                                 Value::array({id_list_text(unknown)})),
                                 400);
                update["allowed_fields"] = form_share::allowed_fields_column(texts_of(allowed));
            }
        }
        if (changes.contains("field_settings")) {
            const Value& fs = changes["field_settings"];
            // Clearing the settings drops the defaults and the read-only marks of all fields
            // together, since they share one column.
            if (!truthy(fs)) {
                update["field_settings"] = nullptr;
            } else {
                // The given object replaces the stored settings as a whole. An entry missing from
                // it is lost, not kept from before.
                auto unknown = unknown_ids(keys_of(fs), known);
                if (!unknown.empty())
                    throw form_refusal(i18n::translate("form_share_invalid_fields",
                                                 Value::array({id_list_text(unknown)})),
                                 400);
                update["field_settings"] = form_share::field_settings_column(fs);
            }
        }
        for (const char* key :
             {"title", "description", "submit_button_text", "success_message", "theme"})
            if (changes.contains(key)) update[key] = changes[key];
        if (changes.contains("columns")) update["columns"] = _normalize_columns(changes["columns"]);
        // The time is set here for each accepted update, even when no other column changes.
        update["updated_at"] = util::db_time(util::now_utc());
        store::write_unit([&] { store::update_row(s, "form_shares", form["id"], update); });
        QV_INFO("[FormShareService] 更新表单分享: form=" + form_id + " user=" + user_id);
        // The row is read again so that the caller gets what is stored, not the form as it was
        // loaded before the change.
        return store::find_row(s, "form_shares", form["id"]);
    } catch (const FormRefusal&) {
        throw;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FormShareService] 更新表单分享失败：") + e.what());
        throw form_refusal(i18n::translate("form_share_update_failed", Value::array({e.what()})), 500);
    }
}

void FormShareService::delete_form_share(const std::string& form_id, const std::string& user_id) {
    Value form = get_form_share_by_id(form_id);
    if (form.is_null()) throw form_refusal("form_share_does_not_exist", 404);
    Value table = load_table(form["table_id"]);
    // The same roles as for an update: editor for the creator, admin for others.
    if (!may_act(form, table, user_id, "editor", "admin"))
        throw form_refusal("no_permission_delete_form_share", 403);
    auto& s = store::session();
    try {
        // The cascade runs inside one unit of work, so the form and the rows that go with it are
        // removed together.
        store::write_unit([&] { store::delete_with_cascades(s, "form_shares", form["id"]); });
        QV_INFO("[FormShareService] 删除表单分享: form=" + form_id + " user=" + user_id);
    } catch (const FormRefusal&) {
        throw;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FormShareService] 删除表单分享失败：") + e.what());
        throw form_refusal(i18n::translate("form_share_delete_failed", Value::array({e.what()})), 500);
    }
}

Value FormShareService::get_submissions(const std::string& form_id, const std::string& user_id,
                                        long long page, long long per_page) {
    Value form = get_form_share_by_id(form_id);
    if (form.is_null()) throw form_refusal("form_share_does_not_exist", 404);
    Value table = load_table(form["table_id"]);
    // Both roles are viewer, so being the creator makes no difference here: whoever can view the
    // base can read the submissions.
    if (!may_act(form, table, user_id, "viewer", "viewer"))
        throw form_refusal("no_permission_view_submission_records_form", 403);
    try {
        auto& s = store::session();
        // Counts all submissions of the form, not those of the page, so that a client can work out
        // the number of pages.
        auto count = s.execute("SELECT COUNT(*) FROM form_submissions WHERE form_share_id = ?",
                               {store::check_uuid_value(form["id"])});
        const std::int64_t total = count.rows.front()[0].get<std::int64_t>();
        const long long offset = core::page_offset(page, per_page);
        Value items = Value::array();
        // Newest first, with the id deciding between submissions of the same moment. Without that
        // second key, rows with equal times could change places between two pages. LIMIT and
        // OFFSET travel in the order text.
        for (const Value& sub :
             store::select_rows(s, "form_submissions", "form_share_id = ?", {form["id"]},
                                "submitted_at DESC, id DESC LIMIT " + std::to_string(per_page) +
                                    " OFFSET " + std::to_string(offset)))
            items.push_back(form_submission::to_dict(sub));
        return {{"items", items}, {"total", total}, {"page", page}, {"per_page", per_page}};
    } catch (const FormRefusal&) {
        throw;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FormShareService] 获取提交记录失败：") + e.what());
        // Unlike the texts for create, update and delete, this one does not include the
        // exception's text, which goes to the log only.
        throw form_refusal("failed_fetch_submission_records", 500);
    }
}

// ------------------------------------------------------------------ the form page

Value FormShareService::get_form_schema(const std::string& token) {
    // This stands outside the try block, so a refusal for a closed form leaves with its own reason
    // and status.
    const Value form = require_form_share(token);
    try {
        Value table = load_table(form["table_id"]);
        if (table.is_null()) throw form_refusal("table_does_not_exist", 404);
        const auto fields = tables::FieldService::get_all_fields(core::text_of(table["id"]));
        const Value settings = form_share::get_field_settings(form);
        // These settings may sit in a field's options instead of its config. They are merged into
        // config below so that the form page has one place to read.
        static const char* kCopied[] = {"regex",
                                        "regexMessage",
                                        "minLength",
                                        "maxLength",
                                        "min",
                                        "max",
                                        "validation",
                                        "formula",
                                        "precision",
                                        "format",
                                        "currencySymbol",
                                        "prefix",
                                        "suffix",
                                        "thousandsSeparator",
                                        "dateFormat",
                                        "geoFormat"};
        Value list = Value::array();
        for (const Value& f : visible_fields(form, fields)) {
            // config is a copy, so the merge below leaves the field rows untouched. A field
            // without a config object starts from an empty one.
            Value config = core::member(f, "config").is_object() ? f["config"] : Value::object();
            const Value& options = core::member(f, "options");
            if (options.is_object() && !options.empty()) {
                // For these three keys options wins over config, while for the list after it
                // config wins. With maxLength 10 in config and 5 in options the page gets 5, and
                // the second loop then leaves it alone because the key is present.
                for (const char* key : {"choices", "options", "maxLength"})
                    if (options.contains(key)) config[key] = options[key];
                for (const char* key : kCopied)
                    if (options.contains(key) && !config.contains(key)) config[key] = options[key];
            }
            const std::string id = core::text_of(f["id"]);
            // A field without settings gives null here. form_default then goes on to the field's
            // own default, and readOnly becomes false.
            const Value& setting = core::member(settings, id.c_str());
            list.push_back({{"id", f["id"]},
                            {"name", f["name"]},
                            {"type", f["type"]},
                            {"required", f["is_required"]},
                            {"config", config},
                            {"description", f["description"]},
                            {"defaultValue", form_default(setting, f)},
                            {"readOnly", truthy(core::member(setting, "readOnly"))}});
        }
        const Value& title = form["title"];
        // A form without a title is shown under the name of its table.
        return {{"table_id", table["id"]},
                {"table_name", table["name"]},
                {"form_title", truthy(title) ? title : table["name"]},
                {"form_description", form["description"]},
                {"submit_button_text", form["submit_button_text"]},
                {"success_message", form["success_message"]},
                {"theme", form["theme"]},
                {"columns", form["columns"]},
                {"require_captcha", form["require_captcha"]},
                {"fields", list}};
    } catch (const FormRefusal&) {
        throw;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[FormShareService] 获取表单结构失败：") + e.what());
        throw form_refusal("failed_fetch_form_structure", 500);
    }
}

namespace {

// Refuses a submission whose captcha answer is missing or wrong, when the form asks for one.
void check_form_captcha(const Value& form, const std::string& token, const Value& body) {
    // Comparing with true means that a null column asks for no captcha.
    if (form["require_captcha"] != true) return;
    const Value& answer = core::member(body, "captcha");
    if (!truthy(answer)) throw form_refusal("enter_captcha", 400);
    // The answer is verified together with the share token. One sent as a number is compared by
    // its text. On failure, the key that comes back becomes the refusal's message.
    auto [ok, key] = accounts::CaptchaService::verify_captcha(
        token, answer.is_string() ? answer.get<std::string>() : core::value_text(answer));
    if (!ok) throw form_refusal(key, 400);
}

// The values a submission writes: those of the fields the form shows, less the read-only ones,
// which get their defaults instead.
Value submitted_values(const Value& form, const Value& body, const std::vector<Value>& fields,
                       const Value& settings) {
    // Works in three steps: drop what the form does not show, drop read-only values, then fill in
    // defaults. With a and b allowed, b read-only with default 5, the body {a: 1, b: 9, c: 2}
    // becomes {a: 1, b: 5}.
    const auto allowed = form_share::get_allowed_fields_list(form);
    auto visible = [&](const std::string& id) {
        return allowed.empty() || std::find(allowed.begin(), allowed.end(), id) != allowed.end();
    };
    // A body without a values object counts as an empty submission. Read-only defaults can still
    // be added to it below.
    Value values = core::member(body, "values").is_object() ? body["values"] : Value::object();
    // Only the fields the form shows are written.
    for (auto it = values.begin(); it != values.end();) {
        // erase returns the entry after the removed one, so the iterator is advanced by hand only
        // when the entry stays.
        if (visible(it.key()))
            ++it;
        else
            it = values.erase(it);
    }
    // Without settings no field can be read-only, so the remaining steps have nothing to do.
    if (settings.empty()) return values;
    auto read_only = [&](const std::string& id) {
        const Value& setting = core::member(settings, id.c_str());
        return setting.is_object() && truthy(core::member(setting, "readOnly"));
    };
    // The sender's value goes even if no default replaces it, so a read-only field cannot be set
    // from outside.
    for (auto it = values.begin(); it != values.end();) {
        if (read_only(it.key()))
            it = values.erase(it);
        else
            ++it;
    }
    for (const Value& f : fields) {
        const std::string id = core::text_of(f["id"]);
        // A read-only field that the form does not show gets no default either, so a setting left
        // over for a hidden field writes nothing.
        if (!read_only(id) || !visible(id)) continue;
        Value dv = form_default(core::member(settings, id.c_str()), f);
        // The default is added whether or not the sender submitted the field. Without a default
        // the field stays out of the values, and so out of the new record.
        if (!dv.is_null()) values[id] = dv;
    }
    return values;
}

// The values the new record is created with, in the table's field order. Link values are
// written by the link step alone, which checks their targets.
tables::OrderedValues record_values(const std::vector<Value>& fields, const Value& values) {
    // Walks the table's fields rather than the values, which gives the field order and lets only
    // ids of real fields through.
    tables::OrderedValues ordered = tables::OrderedValues::object();
    for (const Value& f : fields) {
        const std::string id = core::text_of(f["id"]);
        if (values.contains(id) && !is_link_type(core::string_or_empty(f["type"])))
            ordered[id] = values[id];
    }
    return ordered;
}

// Stores the submission's row and counts it on the form, in one transaction.
void store_submission(const Value& form, const Value& record,
                      const FormShareService::ClientInfo& client, const Value& body) {
    store::write_unit([&](store::Session& s) {
        // An empty address is stored as "unknown", whereas a missing user agent is stored as null.
        Value row = {{"form_share_id", form["id"]},
                     {"record_id", record["id"]},
                     {"submitter_ip", client.ip.empty() ? std::string("unknown") : client.ip},
                     {"submitter_user_agent",
                      client.user_agent ? Value(*client.user_agent) : Value()}};
        const Value& info = core::member(body, "submitter_info");
        // Stored as JSON text, which form_submission::get_submitter_info_dict parses again. When
        // nothing is given the key is left out of the row.
        if (truthy(info)) row["submitter_info"] = store::json_text(info);
        store::insert_row(s, "form_submissions", row);
        // The database adds to its own stored count. Writing form's count plus one would lose a
        // submission when two arrive together, because form was read earlier.
        s.execute(
            "UPDATE form_shares SET current_submissions = current_submissions + 1 "
            "WHERE id = ?",
            {store::check_uuid_value(form["id"])});
    });
}

// Links the new record to the records a link field's submitted value names, making the field's
// relation first when it has none; a value naming nothing, or several for a one-to-one
// relation, is skipped.
void link_submitted_value(const std::string& table_id, const std::string& record_id, const Value& f,
                          const Value& values) {
    const std::string id = core::text_of(f["id"]);
    // values has been filtered by submitted_values, so a link field that the form does not show is
    // absent and ends here.
    if (!values.contains(id)) return;
    const Value& given = values[id];
    if (given.is_null() || (given.is_string() && given.get<std::string>().empty())) return;
    // A single value is treated as a list of one, so the steps below handle one linked record and
    // several alike.
    Value list = given.is_array() ? given : Value::array({given});
    std::vector<std::string> ids;
    // Items that are not truthy, such as null, are dropped. When none remain the field is left
    // alone, and no relation is made for it.
    for (const Value& v : list)
        if (truthy(v)) ids.push_back(v.is_string() ? v.get<std::string>() : core::value_text(v));
    if (ids.empty()) return;
    const Value& config = core::member(f, "config");
    const Value& target = core::member(config, "linkedTableId");
    // A link field with no target table configured has nothing to link to.
    if (!target.is_string() || target.get<std::string>().empty()) return;
    const std::string target_id = target.get<std::string>();
    // The relation is looked up by field and target together, so one made for another target is
    // not used.
    Value relation = links::LinkService::get_link_relation_by_field(id, target_id);
    if (relation.is_null()) {
        const Value& rt = core::member(config, "relationshipType");
        // Made on the first submission that needs it. Without a configured type it becomes
        // one_to_many, and target_field_id is null because no field on the other side is named.
        auto [created, message] = links::LinkService::create_link_relation(
            {{"source_table_id", table_id},
             {"target_table_id", target_id},
             {"source_field_id", id},
             {"target_field_id", nullptr},
             {"relationship_type", rt.is_null() ? Value("one_to_many") : rt},
             {"bidirectional", truthy(core::member(config, "bidirectional"))}});
        relation = created;
    }
    // The creation may come back without a relation; the field is then skipped and the submission
    // stands.
    if (relation.is_null()) return;
    // Checked before the write so that a one-to-one relation is not given a choice among several
    // records: with two ids neither is linked.
    if (core::string_or_empty(relation["relationship_type"]) == "one_to_one" && ids.size() > 1)
        return;
    auto [linked, why] =
        links::LinkService::update_link_values(core::text_of(relation["id"]), record_id, ids);
    // A refused link is only logged, because the record and its submission are already stored at
    // this point.
    if (!linked) QV_INFO("[FormShareService] 关联未写入: field=" + id + " " + why.value_or(""));
}

// Link values, best effort: a failure leaves the remaining link fields alone.
void link_submitted_values(store::Session& s, const std::string& table_id,
                           const std::string& record_id, const std::vector<Value>& fields,
                           const Value& values) {
    // The exception stops here on purpose of order: the submission is already stored, and letting
    // it reach submit_form_data would answer 500 for data that was saved.
    try {
        for (const Value& f : fields)
            if (is_link_type(core::string_or_empty(f["type"])))
                link_submitted_value(table_id, record_id, f, values);
    } catch (const std::exception& e) {
        // A failed step may leave its transaction open; it is rolled back so that the session can
        // be used again afterwards.
        if (s.in_transaction()) s.rollback();
        QV_ERROR(std::string("[FormShareService] 写入关联字段失败：") + e.what());
    }
}

}  // namespace

// Turns one request body into a record, a submission row and links. Whether the form is active,
// expired or full is not tested here, so form must be a row that has passed require_form_share or
// validate_form_share.
FormSubmission FormShareService::submit_form_data(const Value& form, const std::string& token,
                                                  const Value& body, const ClientInfo& client) {
    // The rate is tested first, so attempts that later fail on the captcha or on their values go
    // through the count as well.
    if (!_check_rate_limit(token)) {
        // The count is kept over the window, so a place is sure to be free after it.
        FormRefusal refusal = form_refusal("submissions_too_frequent_try_again_later", 429);
        refusal.set_retry_after(RATE_LIMIT_WINDOW);
        throw refusal;
    }
    // The captcha is settled before the fields are read, so a wrong answer costs no field query
    // and writes no record.
    check_form_captcha(form, token, body);
    auto& s = store::session();
    std::string record_id;
    try {
        const std::string table_id = core::text_of(form["table_id"]);
        const auto fields = tables::FieldService::get_all_fields(table_id);
        const Value settings = form_share::get_field_settings(form);
        // Filtering has to come before validation: the checks then see the values that will be
        // written, and a value for a hidden field causes no error.
        const Value values = submitted_values(form, body, fields, settings);
        Value validation = _validate_form_data(form, values, settings, fields);
        if (validation["valid"] != true) {
            // The errors object travels as the refusal's details, from field id to text, so that
            // the page can show each text at its field.
            throw FormRefusal("data_validation_failed", 400, validation["errors"]);
        }
        // The record is made before the submission row because that row stores the record's id.
        // Link values are left out here and written further down.
        Value record = tables::RecordService::create_record(table_id, record_values(fields, values),
                                                            std::nullopt);
        record_id = core::text_of(record["id"]);
        store_submission(form, record, client, body);
        QV_INFO("[FormShareService] 表单提交成功: form=" + core::text_of(form["id"]) +
                " record=" + record_id + " ip=" + client.ip);
        // Links come last because they need the record's id, and a failure in them no longer
        // changes the answer to the sender.
        link_submitted_values(s, table_id, record_id, fields, values);
        return {.data = {{"record_id", record_id}, {"submitted_at", util::iso_now_utc()}},
                .message = form["success_message"]};
    } catch (const FormRefusal&) {
        throw;
    } catch (const std::exception& e) {
        // Any transaction still open is rolled back before answering. The exception's text goes to
        // the log, while the sender gets only the fixed key.
        if (s.in_transaction()) s.rollback();
        QV_ERROR(std::string("[FormShareService] 表单提交失败：") + e.what());
        throw form_refusal("submission_failed_try_again_later", 500);
    }
}

}  // namespace quorvel::sharing

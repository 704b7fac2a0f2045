// admin_bp: the administrator console (accounts, settings, operation log, SMTP check).
#include <chrono>
#include <cmath>
#include <functional>
#include <regex>
#include <variant>

#include "access/guards.h"
#include "accounts/admin_service.h"
#include "accounts/common.h"
#include "accounts/config_cache.h"
#include "accounts/routes.h"
#include "accounts/schemas.h"
#include "core/model.h"
#include "core/server_config.h"
#include "core/users.h"
#include "i18n/i18n.h"
#include "mail/notifications.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/stacktrace.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/error_bounds.h"
#include "web/errors.h"
#include "web/guards.h"

namespace quorvel::accounts {

using access::admin_required;
using access::jwt_required;

namespace {

using web::error_response;
using web::Request;
using web::Response;
using web::success_response;
using ordered = nlohmann::ordered_json;

// ------------------------------------------------------------------ request schemas

enum class Kind { Text, Integer, Boolean, Any };

// One line of a request schema, filled by position in the brace lists below: name, kind, required,
// nullable, checks. check_fields runs `checks` only once the value is known to be non-null and of
// `kind`, so a rule may call get<>() without testing the type again. A rule put on a Kind::Any
// field would not have that guarantee.
struct Field {
    std::string name;
    Kind kind = Kind::Text;
    bool required = false;
    bool nullable = false;
    // Further checks of a value of the right kind; each answers a message or "".
    std::vector<std::function<std::string(const json&)>> checks;
};

// The lambda answers "" for an address that passes, which check_fields reads as no failure. It
// must sit on a Kind::Text field, as get<std::string>() throws for other JSON types.
std::function<std::string(const json&)> email_rule() {
    return [](const json& v) {
        return schemas::is_email(v.get<std::string>()) ? "" : "Not a valid email address.";
    };
}

// Both bounds are inclusive and count characters, not bytes, so a name in Chinese gets as many
// characters as one in English.
std::function<std::string(const json&)> length_rule(std::size_t low, std::size_t high) {
    return [=](const json& v) -> std::string {
        std::size_t n = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for
        // them and they are not counted. "é" is the two bytes C3 A9: C3 counts, A9 does not, and n
        // becomes 1.
        for (unsigned char c : v.get<std::string>()) n += (c & 0xC0) != 0x80;
        if (n < low || n > high)
            return "Length must be between " + std::to_string(low) + " and " +
                   std::to_string(high) + ".";
        return "";
    };
}

// Texts that go into mail headers hold no line break.
std::function<std::string(const json&)> single_line_rule() {
    // Either character alone is enough to fail, since a bare "\n" or "\r" can end a header line as
    // well as the pair can.
    return [](const json& v) -> std::string {
        return v.get<std::string>().find_first_of("\r\n") == std::string::npos
                   ? ""
                   : "Line breaks are not allowed.";
    };
}

// Both ends are allowed: range_rule(1, 65535) takes 1 and 65535 and refuses 0 and 65536. It
// belongs on a Kind::Integer field, where check_fields has already turned digit texts into
// numbers.
std::function<std::string(const json&)> range_rule(long long low, long long high) {
    return [=](const json& v) -> std::string {
        long long n = v.get<long long>();
        if (n < low || n > high)
            return "Must be greater than or equal to " + std::to_string(low) +
                   " and less than or equal to " + std::to_string(high) + ".";
        return "";
    };
}

// Checks `body` (an object) against `fields`; collects the failures under `prefix` + name.
// Answers the loaded data (integers given as digit texts become numbers).
json check_fields(const json& body, const std::vector<Field>& fields, ordered& errors,
                  const std::string& prefix = "") {
    // Holds only the fields that passed. A caller may use it as complete only when `errors` stayed
    // empty, which load and load_config_batch make sure of by throwing otherwise.
    json out = json::object();
    for (const auto& f : fields) {
        // The key under which a failure is reported. With prefix "configs.2." and the field "key"
        // it is "configs.2.key", so the client can tell which item of a batch is meant.
        const std::string where = prefix + f.name;
        // An optional field that is absent gets no entry in `out`, not even null, so callers can
        // tell "not sent" from "sent as null" with contains().
        if (!body.contains(f.name)) {
            if (f.required) errors[where] = ordered::array({"Missing data for required field."});
            continue;
        }
        // A copy, because the Integer case below may replace the value with its converted form
        // while `body` stays as it was sent.
        json v = body[f.name];
        // Null is settled here for all kinds, Any included, and never reaches the type tests or
        // the rules.
        if (v.is_null()) {
            if (f.nullable)
                out[f.name] = nullptr;
            else
                errors[where] = ordered::array({"Field may not be null."});
            continue;
        }
        std::string type_error;
        switch (f.kind) {
            case Kind::Text:
                if (!v.is_string())
                    type_error = "Not a valid string.";
                else if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
                    type_error = "Null characters are not allowed.";
                break;
            case Kind::Integer:
                if (v.is_string()) {
                    // At most 18 digits are accepted, so std::stoll cannot overflow: the largest,
                    // 999999999999999999, is below the long long limit of about 9.22e18. A sign
                    // and surrounding white space are fine, so " 587 " becomes 587. A text that
                    // does not match stays a string and fails the integer test below.
                    static const std::regex digits(R"(^\s*[+-]?\d{1,18}\s*$)");
                    if (std::regex_match(v.get<std::string>(), digits))
                        v = std::stoll(v.get<std::string>());
                }
                // A float without a fraction counts as an integer: 587.0 becomes 587, while 587.5
                // stays a float and is refused. The 1e15 bound keeps the value in the range where
                // a double holds whole numbers exactly and the cast to long long is defined.
                if (v.is_number_float() && std::abs(v.get<double>()) < 1e15 &&
                    v.get<double>() == std::trunc(v.get<double>()))
                    v = static_cast<long long>(v.get<double>());
                // Tests the value after both conversions. true and false are no numbers in
                // nlohmann::json, so they fail here too.
                if (!v.is_number_integer()) type_error = "Not a valid integer.";
                break;
            case Kind::Boolean:
                if (!v.is_boolean()) type_error = "Not a valid boolean.";
                break;
            case Kind::Any:
                break;
        }
        // A value of the wrong type must not go on to the rules, whose get<>() calls would throw a
        // JSON type error instead of giving a field message.
        if (!type_error.empty()) {
            errors[where] = ordered::array({type_error});
            continue;
        }
        // All rules run even after one has failed, so one value can collect several messages, for
        // example both the address and the length message of an email field.
        ordered messages = ordered::array();
        for (const auto& check : f.checks)
            if (auto m = check(v); !m.empty()) messages.push_back(m);
        if (!messages.empty()) {
            errors[where] = messages;
            continue;
        }
        out[f.name] = v;
    }
    // The reverse pass: keys of the body that no field names are errors rather than being dropped
    // silently, so a misspelt optional field is reported to the client.
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool known = false;
        for (const auto& f : fields) known = known || f.name == it.key();
        if (!known) errors[prefix + it.key()] = ordered::array({"Unknown field."});
    }
    return out;
}

// Checks a whole body and either returns the loaded data or throws SchemaValidationError with all
// failures together. The handlers catch that type and turn it into the validation reply, so code
// after their try block may rely on required fields being present and of the right type.
json load(const json& body, const std::vector<Field>& fields) {
    ordered errors = ordered::object();
    if (!body.is_object())
        throw web::SchemaValidationError(
            ordered{{"_schema", ordered::array({"Invalid input type."})}});
    json out = check_fields(body, fields, errors);
    if (!errors.empty()) throw web::SchemaValidationError(errors);
    return out;
}

// One list serves both mail routes, so the check and the test mail accept the same settings. The
// optional fields may be missing from the loaded data, and from_name may also be null.
std::vector<Field> smtp_fields(bool with_test_address) {
    std::vector<Field> f = {
        {"smtp_host", Kind::Text, true, false, {single_line_rule()}},
        {"smtp_port", Kind::Integer, true, false, {range_rule(1, 65535)}},
        {"smtp_username", Kind::Text, true, false, {}},
        {"smtp_password", Kind::Text, true, false, {}},
        {"smtp_use_tls", Kind::Boolean, false, false, {}},
        {"smtp_use_ssl", Kind::Boolean, false, false, {}},
        {"from_email", Kind::Text, true, false, {single_line_rule(), email_rule()}},
        {"from_name", Kind::Text, false, true, {single_line_rule()}},
    };
    if (with_test_address)
        f.push_back({"test_email", Kind::Text, true, false, {single_line_rule(), email_rule()}});
    return f;
}

// Checks in two stages: first the outer object, then each entry of the "configs" list against its
// own fields. An error in any stage throws, so the caller never gets part of a batch.
json load_config_batch(const json& body) {
    ordered errors = ordered::object();
    if (!body.is_object())
        throw web::SchemaValidationError(
            ordered{{"_schema", ordered::array({"Invalid input type."})}});
    // Kind has no list type, so "configs" is declared as Any and tested for being an array right
    // after.
    json out = check_fields(body, {{"configs", Kind::Any, true, false, {}}}, errors);
    // errors.empty() must come first: if "configs" was missing or null, out["configs"] would
    // insert a null entry into `out`.
    if (errors.empty() && !out["configs"].is_array())
        errors["configs"] = ordered::array({"Not a valid list."});
    if (errors.empty()) {
        const std::vector<Field> item = {{"key", Kind::Text, true, false, {length_rule(0, 100)}},
                                         {"value", Kind::Any, true, false, {}},
                                         {"group", Kind::Text, false, true, {length_rule(0, 50)}},
                                         {"description", Kind::Text, false, true, {}}};
        json items = json::array();
        web::ItemErrorBound bound;
        for (std::size_t i = 0; i < out["configs"].size(); ++i) {
            // A reference into `out`, so the checked items are gathered in `items` and replace
            // out["configs"] only after the loop.
            const json& entry = out["configs"][i];
            const std::string prefix = "configs." + std::to_string(i) + ".";
            ordered item_errors = ordered::object();
            // An entry that is no object has no field to blame, so the failure is filed under the
            // entry itself, such as "configs.2". check_fields is not called for it because it
            // looks up names in an object.
            if (!entry.is_object()) {
                item_errors["configs." + std::to_string(i)] = ordered::array({"Invalid input type."});
            } else {
                json loaded = check_fields(entry, item, item_errors, prefix);
                // No database keeps U+0000 inside a JSON value.
                if (loaded.contains("value") && util::holds_nul(loaded["value"]))
                    item_errors[prefix + "value"] = ordered::array({"Null characters are not allowed."});
                items.push_back(std::move(loaded));
            }
            // An entry without failures leaves before take() is asked, so only failing entries
            // count against the bound. Where take() answers false, the entry's messages are not
            // copied, which limits the size of the reply for a long list of bad entries.
            if (item_errors.empty() || !bound.take()) continue;
            for (auto it = item_errors.begin(); it != item_errors.end(); ++it)
                errors[it.key()] = std::move(it.value());
        }
        bound.summarise(errors, std::string("configs.") + web::kMoreItemsKey);
        out["configs"] = items;
    }
    if (!errors.empty()) throw web::SchemaValidationError(errors);
    return out;
}

// ------------------------------------------------------------------ request helpers

bool is_empty_json(const json& v) {
    // Only null, [] and {} count as empty. Scalars such as 0, false or "" do not; they go on to
    // load, which refuses them with "Invalid input type.".
    return v.is_null() || ((v.is_array() || v.is_object()) && v.empty());
}

// The JSON body: the frame's 415 / 400 for a body that is not JSON.
const json& json_body(Request& r) {
    // The content type is tested before the length, so a request with neither a JSON type nor a
    // body gets 415, not 400. The result is a reference into the request and must not outlive it.
    if (!r.is_json())
        throw web::HttpError(415, "415 Unsupported Media Type: the request body is not JSON");
    if (r.body().empty()) throw web::HttpError(400, "Failed to decode JSON object");
    return r.json_body();
}

// Page and page size of the console listings: a page below 1 is 1, a size outside 1..100 is 20.
std::pair<long long, long long> paging(const Request& r) {
    long long page = int_arg(r, "page", 1), per_page = int_arg(r, "per_page", 20);
    if (page < 1) page = 1;
    // An oversized value falls back to the default and is not cut to the limit: per_page=500 gives
    // 20, per_page=100 stays 100.
    if (per_page < 1 || per_page > 100) per_page = 20;
    return {page, per_page};
}

// A missing argument and an empty one look the same to the caller, so "?role=" filters no
// differently from leaving `role` out.
std::string arg_text(const Request& r, const std::string& name) {
    return r.arg(name).value_or("");
}

const std::string& acting_user() {
    return web::current_context()->current_user_id;
}

void log_entry(Request& r, const std::string& action, const std::string& entity_type,
               const std::optional<std::string>& entity_id, const json& old_value,
               const json& new_value) {
    // Adds who acted, the client address and the user agent to an entry. The handlers call it
    // after the service call has returned, so an operation that throws leaves no entry claiming it
    // happened.
    AdminService::log_operation(acting_user(), action, entity_type, entity_id, old_value, new_value,
                                web::get_client_ip(r), web::get_user_agent(r));
}

Response internal_failure(const std::string& log_text, const std::exception& e,
                          const std::string& message) {
    // The same id goes into both log lines and into the reply, so an error a user reports can be
    // found in the log. The exception's text goes to the log only; the client gets the message
    // key.
    const std::string id = web::current_request_id();
    QV_ERROR("[" + id + "] " + log_text + e.what());
    QV_ERROR("[" + id + "] 堆栈跟踪: " + util::current_trace());
    return error_response(message, 500, std::string("internal_server_error"), std::nullopt, id);
}

// The prologue of the routes on one account: the live user of the path, or 404 "user".
json user_for(Request& r) {
    // The Refusal is not caught by the handlers that call this, so it ends them at once. They call
    // it before the service changes anything, and an unknown account is therefore turned away
    // without a write.
    auto user = AdminService::get_user(r.params["user_id"]);
    if (!user) throw web::Refusal("user", 404, "not_found");
    return *user;
}

json user_dict(const json& user) {
    return core::user_to_dict(user, true);
}

// ------------------------------------------------------------------ users

Response list_users(Request& r) {
    try {
        auto [page, per_page] = paging(r);
        // The search, role and status filters are passed as "" when not given. All std::exception
        // failures, including a result without the expected "total", end in the 500 reply below.
        json result = AdminService::get_all_users(page, per_page, arg_text(r, "search"),
                                                  arg_text(r, "role"), arg_text(r, "status"));
        return web::paginated_response(result["users"], result["total"].get<long long>(), page,
                                       per_page, "fetched_user_list_successfully");
    } catch (const std::exception& e) {
        return internal_failure("获取用户列表失败：", e, "failed_fetch_user_list_try_again_later");
    }
}

Response create_user(Request& r) {
    const json& body = json_body(r);
    if (is_empty_json(body)) return body_empty();
    json data;
    // Only the schema check is inside the try. What AdminService throws later leaves the handler,
    // unlike in the listings, which turn it into a 500 reply themselves.
    try {
        data = load(body, {{"email", Kind::Text, true, false, {email_rule(), length_rule(1, 255)}},
                           {"password", Kind::Text, true, false, {}},
                           {"name", Kind::Text, true, false, {length_rule(1, 100)}},
                           {"role", Kind::Text, false, false, {}}});
    } catch (const web::SchemaValidationError& e) {
        return web::validation_error_response(e.errors());
    }
    // `role` is the one optional field, and it cannot be null here because the schema refuses
    // null, so a missing role is the only case in which "editor" is used.
    json user = user_dict(AdminService::create_user(data["email"], data["password"], data["name"],
                                                    data.value("role", std::string("editor"))));
    log_entry(r, "create", "user", user["id"].get<std::string>(), nullptr, user);
    return success_response(user, "user_created_successfully", 201);
}

Response get_user(Request& r) {
    return success_response(user_dict(user_for(r)), "fetched_user_information_successfully");
}

Response update_user(Request& r) {
    const json& body = json_body(r);
    if (is_empty_json(body)) return body_empty();
    json data;
    try {
        // All fields are optional. A field left out is absent from `data` and a null one is
        // present as null, and both forms reach AdminService::update_user, which has to tell them
        // apart.
        data = load(body, {{"email", Kind::Text, false, true, {email_rule(), length_rule(1, 255)}},
                           {"name", Kind::Text, false, true, {length_rule(1, 100)}},
                           {"role", Kind::Text, false, true, {}},
                           {"status", Kind::Text, false, true, {}}});
    } catch (const web::SchemaValidationError& e) {
        return web::validation_error_response(e.errors());
    }
    const std::string id = r.params["user_id"];
    // Read before the update, because the log entry needs the old state next to the new one; the
    // 404 for an unknown account also comes from here.
    const json before = user_for(r);
    json after = user_dict(AdminService::update_user(id, data));
    log_entry(r, "update", "user", id, user_dict(before), after);
    return success_response(after, "user_information_updated_successfully");
}

Response delete_user(Request& r) {
    const std::string id = r.params["user_id"];
    // The account has to be read before it is deleted, as the log entry records its last state.
    const json before = user_for(r);
    AdminService::delete_user(id);
    log_entry(r, "delete", "user", id, user_dict(before), nullptr);
    return success_response(nullptr, "user_deleted_successfully");
}

Response update_status(Request& r) {
    const json& body = json_body(r);
    if (is_empty_json(body)) return body_empty();
    json data;
    try {
        data = load(body, {{"status", Kind::Text, true, false, {}}});
    } catch (const web::SchemaValidationError& e) {
        return web::validation_error_response(e.errors());
    }
    const std::string id = r.params["user_id"];
    const json before = user_for(r);
    // Lowered before the comparison, so "Suspended" works like "suspended". The account is looked
    // up first, so an unknown one gives 404 even if the status is wrong too.
    const std::string status = core::lower(data["status"].get<std::string>());
    if (status != "suspended" && status != "active")
        return error_response("invalid_status_value", 400);
    // The test above leaves only two values, so whatever is not "suspended" is "active" here. A
    // further status needs a branch in this choice and in the log action below.
    json after = user_dict(status == "suspended" ? AdminService::suspend_user(id)
                                                 : AdminService::activate_user(id));
    log_entry(r, status == "suspended" ? "suspend" : "activate", "user", id, user_dict(before),
              after);
    return success_response(after, "user_status_updated_successfully");
}

Response reset_password(Request& r) {
    // A copy instead of the reference the other handlers take, because an empty body is allowed
    // and is replaced by {} on the next line. A request of zero bytes still gets the 400 of
    // json_body.
    json body = json_body(r);
    if (is_empty_json(body)) body = json::object();
    json data;
    try {
        data = load(body, {{"temporary_password", Kind::Text, false, true, {}}});
    } catch (const web::SchemaValidationError& e) {
        return web::validation_error_response(e.errors());
    }
    const std::string id = r.params["user_id"];
    // Called only for its 404; the account's data is not needed.
    user_for(r);
    // Stays empty when the field is missing or null, which leaves the choice of a password to
    // AdminService::reset_password. The reply then carries the password that call returns.
    std::optional<std::string> given;
    if (data.contains("temporary_password") && data["temporary_password"].is_string())
        given = data["temporary_password"].get<std::string>();
    const std::string password = AdminService::reset_password(id, given);
    // The password itself is answered once and written nowhere.
    log_entry(r, "reset_password", "user", id, {{"password_reset", true}},
              {{"password_reset", true}, {"must_change_password", true}});
    return success_response({{"temporary_password", password}},
                            "password_reset_successfully_notify_user_change_password_promptly");
}

Response list_roles(Request&) {
    return success_response(AdminService::roles(), "fetched_role_list_successfully");
}

// ------------------------------------------------------------------ settings

Response public_configs(Request&) {
    try {
        return success_response(ConfigCacheService::get_public_configs(),
                                "fetched_public_configuration_successfully");
    } catch (const std::exception& e) {
        return internal_failure("获取公开配置失败：", e,
                                "failed_fetch_public_configuration_try_again_later");
    }
}

Response get_settings(Request&) {
    try {
        return success_response(AdminService::get_all_configs(),
                                "fetched_system_configuration_successfully");
    } catch (const std::exception& e) {
        return internal_failure("获取系统配置失败：", e,
                                "failed_fetch_system_configuration_try_again_later");
    }
}

// Answers "" when there is no server configuration, so callers have one case to test for: an empty
// key.
std::string secret_key() {
    auto config = core::server_config();
    return config ? config->secret_key : std::string();
}

Response update_settings(Request& r) {
    const json& body = json_body(r);
    if (is_empty_json(body)) return body_empty();
    json data;
    try {
        // The whole batch is checked before the loop below starts, so one invalid item stops the
        // request before any setting is written.
        data = load_config_batch(body);
    } catch (const web::SchemaValidationError& e) {
        return web::validation_error_response(e.errors());
    }
    json replies = json::array();
    for (const auto& item : data["configs"]) {
        const std::string key = item["key"];
        json value = item["value"];
        // "basic" stands in only for a group that was left out; a group sent as null is passed on
        // as null. A missing description also becomes null.
        const json group = item.contains("group") ? item["group"] : json("basic");
        const json description = item.contains("description") ? item["description"] : json();
        // Only this key is enciphered. A value that counts as empty skips the step and is stored
        // as sent.
        if (key == "smtp_password" && !core::is_empty_value(value)) {
            const std::string secret = secret_key();
            // A token that already deciphers under the current key is kept as it is, so a
            // client that sends back what it read never enciphers twice.
            const bool token =
                value.is_string() && !secret.empty() &&
                mail::EmailConfigService::decrypt_password(value.get<std::string>(), secret);
            if (!token) {
                try {
                    // Thrown so that a number or object sent as the password ends in the same log
                    // line and "failed_encrypt_password" reply as a failed encryption.
                    if (!value.is_string()) throw std::invalid_argument("value is not text");
                    value = AdminService::encrypt_smtp_password(value.get<std::string>(), secret);
                } catch (const std::exception& e) {
                    QV_ERROR(std::string("加密 SMTP 密码失败: ") + e.what());
                    return error_response("failed_encrypt_password", 500);
                }
            }
        }
        // Must be read before update_config overwrites the setting. It stays null for a key that
        // has no value yet, and the log entry then shows null as the old value.
        json before;
        if (auto old = AdminService::get_config(key)) before = *old;
        // The reply and the log entry are built from the row this returns, not from the item the
        // client sent, so they show the setting as the service answered it.
        json row = AdminService::update_config(key, value, group, description);
        json entry = {{"key", row["config_key"]},
                      {"value", row["config_value"]},
                      {"group", row["config_group"]},
                      {"description", row["description"]}};
        replies.push_back(entry);
        log_entry(r, "config_change", "config", std::nullopt, {{"key", key}, {"value", before}},
                  {{"key", key}, {"value", row["config_value"]}});
    }
    return success_response({{"configs", replies}}, "system_configuration_updated_successfully");
}

// ------------------------------------------------------------------ operation log

// The filters of the listing and the export, or the 400 reply for a time that does not read.
std::variant<OperationLogFilter, Response> log_filter(const Request& r) {
    OperationLogFilter f;
    // An empty argument counts as not given. One that does not parse gives 400, so a mistyped time
    // never widens the result unnoticed.
    if (auto v = r.arg("start_date"); v && !v->empty()) {
        f.start = util::iso_to_db_time(*v);
        if (!f.start) return error_response("invalid_start_time_format", 400);
    }
    if (auto v = r.arg("end_date"); v && !v->empty()) {
        f.end = util::iso_to_db_time(*v);
        if (!f.end) return error_response("invalid_end_time_format", 400);
    }
    // Handled more leniently than the times: an id that does not parse is written to the log as a
    // warning, f.user_id stays empty, and the request goes on.
    if (auto v = r.arg("user_id"); v && !v->empty()) {
        f.user_id = util::canonical_uuid(*v);
        if (!f.user_id) QV_WARNING("无效的用户 ID：" + *v);
    }
    if (auto v = r.arg("action"); v && !v->empty()) f.action = *v;
    if (auto v = r.arg("entity_type"); v && !v->empty()) f.entity_type = *v;
    return f;
}

Response list_operation_logs(Request& r) {
    try {
        auto filter = log_filter(r);
        // The variant has to be tested for a reply first, since std::get<OperationLogFilter>
        // throws when it holds a Response.
        if (auto* reply = std::get_if<Response>(&filter)) return *reply;
        auto [page, per_page] = paging(r);
        json result =
            AdminService::get_operation_logs(page, per_page, std::get<OperationLogFilter>(filter));
        return web::paginated_response(result["logs"], result["total"].get<long long>(), page,
                                       per_page, "fetched_operation_logs_successfully");
    } catch (const std::exception& e) {
        return internal_failure("获取操作日志失败：", e,
                                "failed_fetch_operation_logs_try_again_later");
    }
}

Response export_operation_logs(Request& r) {
    try {
        auto filter = log_filter(r);
        if (auto* reply = std::get_if<Response>(&filter)) return *reply;
        const std::string text =
            AdminService::export_operation_logs(std::get<OperationLogFilter>(filter));
        // Written after the text has been built, so an export does not contain its own entry, and
        // a failed export leaves none.
        log_entry(r, "export", "user", std::nullopt, nullptr, {{"export_type", "operation_logs"}});
        Response reply;
        reply.status = 200;
        reply.content_type = "text/csv; charset=utf-8";
        // The three bytes are the UTF-8 byte order mark, which lets spreadsheet programs recognise
        // the encoding and show Chinese text correctly.
        reply.body = "\xEF\xBB\xBF" + text;
        reply.set_header("Content-Disposition", "attachment; filename=operation_logs_" +
                                                    util::format_local_now("%Y%m%d_%H%M%S") +
                                                    ".csv");
        return reply;
    } catch (const std::exception& e) {
        return internal_failure("导出操作日志失败：", e,
                                "failed_export_operation_logs_try_again_later");
    }
}

// ------------------------------------------------------------------ mail check

Response verify_email(Request& r) {
    const json& body = json_body(r);
    if (is_empty_json(body)) return body_empty();
    json data;
    try {
        data = load(body, smtp_fields(false));
    } catch (const web::SchemaValidationError& e) {
        return web::validation_error_response(e.errors());
    }
    // Nothing is returned to look at, so a failed check can reach the client only as an exception.
    // This route stores nothing and writes no log entry.
    AdminService::verify_email_config(data);
    return success_response(nullptr, "email_configuration_verified_successfully");
}

Response test_email(Request& r) {
    const json& body = json_body(r);
    if (is_empty_json(body)) return body_empty();
    json data;
    try {
        data = load(body, smtp_fields(true));
    } catch (const web::SchemaValidationError& e) {
        return web::validation_error_response(e.errors());
    }
    // Copied into its own string before the erase, after which `data` holds only the SMTP fields
    // that send_test_email is given.
    const std::string address = data["test_email"];
    data.erase("test_email");
    const std::string secret = secret_key();
    // Tested before the call, so without a key no mail is attempted and no log entry is written.
    if (secret.empty()) return error_response("server_not_configured_encryption_key", 500);
    AdminService::send_test_email(data, address, secret);
    // Records the recipient but not `data`, which contains the SMTP password.
    log_entry(r, "config_change", "config", std::nullopt, nullptr,
              {{"action", "send_test_email"}, {"test_email", address}});
    // Translated here, unlike the plain message keys of the other replies, because the address has
    // to be put into the text.
    return success_response(nullptr, i18n::translate("test_email_sent_to", address));
}

// jwt_required is the outer wrapper, so it receives the request first and admin_required and the
// handler come after it. Swapping them would ask for the role before the token was checked.
web::Handler admin(web::Handler h) {
    return jwt_required(admin_required(std::move(h)));
}

}  // namespace

void install_admin_routes(web::Router& router, const std::string& prefix) {
    router.get(prefix + "/users", admin(list_users));
    router.post(prefix + "/users", admin(create_user), web::BodySize::Small);
    // The name in angle brackets must stay "user_id", as the handlers read r.params["user_id"].
    router.get(prefix + "/users/<user_id>", admin(get_user));
    router.put(prefix + "/users/<user_id>", admin(update_user), web::BodySize::Small);
    router.del(prefix + "/users/<user_id>", admin(delete_user));
    router.put(prefix + "/users/<user_id>/status", admin(update_status), web::BodySize::Small);
    router.post(prefix + "/users/<user_id>/reset-password", admin(reset_password),
                web::BodySize::Small);
    router.get(prefix + "/roles", admin(list_roles));
    // Registered without a guard, so it can be read before login; its handler must keep to
    // get_public_configs.
    router.get(prefix + "/configs/public", public_configs);
    router.get(prefix + "/settings", jwt_required(get_settings));
    // The one route here that takes a body without BodySize::Small, since it receives a whole list
    // of settings.
    router.put(prefix + "/settings", admin(update_settings));
    router.get(prefix + "/operation-logs", admin(list_operation_logs));
    router.get(prefix + "/operation-logs/export", admin(export_operation_logs));
    router.post(prefix + "/email/verify-config", admin(verify_email), web::BodySize::Small);
    router.post(prefix + "/email/test", admin(test_email), web::BodySize::Small);
}

}  // namespace quorvel::accounts

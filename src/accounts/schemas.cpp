/*
 * Turns the JSON bodies of account requests into checked data and describes the same bodies for
 * the API documentation. Each kind of request has one function that builds its list of member
 * rules; load() runs a body against that list and describe() renders it as a JSON schema, so a
 * member added to a list reaches both. Text lengths come from password_chars, which counts code
 * points rather than bytes. A refused body leaves only by exception, with no partial result.
 */
#include "accounts/schemas.h"

#include <functional>
#include <regex>
#include <vector>

#include "accounts/security_config.h"
#include "web/errors.h"

namespace quorvel::accounts::schemas {

namespace {

using json = nlohmann::json;
using Check = std::function<std::vector<std::string>(const std::string&)>;

// One accepted text member and its rules. The lists below fill it by position, so a field inserted
// anywhere but at the end shifts the values after it.
struct Member {
    std::string name;
    bool required = false;
    bool allow_null = false;
    std::string required_message = "Missing data for required field.";
    std::string type_message = "Not a valid string.";
    std::vector<Check> checks;  // every check runs; all messages are kept
};

// Walks the declared members first and the body's own keys second, then throws once with
// everything found. With the sign-up members, {"password": "abc", "x": 1} reports email_required,
// password_too_short and "Unknown field." for x together. `partial` lifts only the required rule;
// null, type and text checks still apply.
json load(const json& body, const std::vector<Member>& members, bool partial) {
    ordered errors = ordered::object();
    if (!body.is_object()) {
        errors["_schema"] = ordered::array({"Invalid input type."});
        throw web::SchemaValidationError(errors);
    }
    json out = json::object();
    for (const auto& m : members) {
        // An absent optional member stays absent from the result, so a caller can tell it from an
        // explicit null.
        if (!body.contains(m.name)) {
            if (m.required && !partial) errors[m.name] = ordered::array({m.required_message});
            continue;
        }
        const json& v = body[m.name];
        if (v.is_null()) {
            if (m.allow_null)
                out[m.name] = nullptr;
            else
                errors[m.name] = ordered::array({"Field may not be null."});
            continue;
        }
        if (!v.is_string()) {
            errors[m.name] = ordered::array({m.type_message});
            continue;
        }
        // No text member may hold U+0000: passwords cannot be hashed with it and text columns
        // cannot keep it on every database.
        if (v.get_ref<const std::string&>().find('\0') != std::string::npos) {
            errors[m.name] = ordered::array({"Null characters are not allowed."});
            continue;
        }
        // Checks run last and can therefore count on a string without U+0000.
        std::vector<std::string> messages;
        for (const auto& check : m.checks)
            for (auto& msg : check(v.get<std::string>())) messages.push_back(msg);
        if (!messages.empty()) {
            ordered list = ordered::array();
            for (auto& msg : messages) list.push_back(msg);
            errors[m.name] = list;
            continue;
        }
        out[m.name] = v;
    }
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool known = false;
        for (const auto& m : members) known = known || m.name == it.key();
        if (!known) errors[it.key()] = ordered::array({"Unknown field."});
    }
    if (!errors.empty()) throw web::SchemaValidationError(errors);
    return out;
}

// Both bounds are inclusive and count code points: 100 letters "é" pass a limit of 100 although
// they take 200 bytes. The closure captures by copy because it outlives this call.
Check length(std::size_t low, std::size_t high, std::string message) {
    return [=](const std::string& v) -> std::vector<std::string> {
        auto n = password_chars::length(v);
        if (n < low || n > high) return {message};
        return {};
    };
}

Check email_check() {
    return [](const std::string& v) -> std::vector<std::string> {
        if (!is_email(v)) return {"email_invalid"};
        return {};
    };
}

// Adds at most one message per password, since the fixed rule stops at its first failure.
Check password_check(std::string short_key) {
    return [short_key](const std::string& v) -> std::vector<std::string> {
        std::string failure = fixed_password_rule(v, short_key);
        if (!failure.empty()) return {failure};
        return {};
    };
}

// The type message equals the check's message, so a number sent as the address is answered with
// email_invalid just like a malformed one.
Member email_member() {
    Member m{"email", true, false, "email_required", "email_invalid", {email_check()}};
    return m;
}

}  // namespace

// The order of the tests decides which single key is answered: "abc" gives `short_key`, "abcdefgh"
// gives password_need_uppercase and "Abcdefgh" gives password_need_digit. Capital and small
// letters must be ASCII, while a decimal digit of any script counts.
std::string fixed_password_rule(const std::string& password, const std::string& short_key) {
    if (password_chars::length(password) < 8) return short_key;
    if (!password_chars::has_ascii_upper(password)) return "password_need_uppercase";
    if (!password_chars::has_ascii_lower(password)) return "password_need_lowercase";
    if (!password_chars::has_decimal_digit(password)) return "password_need_digit";
    return "";
}

bool is_email(const std::string& text) {
    static const std::regex user_part(R"(^[-!#$%&'*+/=?^`{}|~\w]+(\.[-!#$%&'*+/=?^`{}|~\w]+)*$)");
    static const std::regex quoted_user(
        R"(^"([\x01-\x08\x0b\x0c\x0e-\x1f!#-\[\]-\x7f]|\\[\x01-\x09\x0b\x0c\x0d-\x7f])*"$)");
    static const std::regex domain_part(
        R"(^(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)+(?:[A-Za-z0-9-]{2,63})$)");
    static const std::regex literal(R"(^\[([A-Fa-f0-9:\.]+)\]$)");
    // Splits at the last '@' because a quoted user part may contain one itself, as in
    // "a@b"@example.com.
    auto at = text.rfind('@');
    if (text.empty() || at == std::string::npos || at == 0 || at + 1 >= text.size()) return false;
    const std::string user = text.substr(0, at), domain = text.substr(at + 1);
    if (!std::regex_match(user, user_part) && !std::regex_match(user, quoted_user)) return false;
    if (domain == "localhost") return true;
    // The pattern lets the last label hold hyphens anywhere, so "example.co-" matches it and is
    // turned away here by its final character.
    if (std::regex_match(domain, domain_part)) return domain.back() != '-';
    return std::regex_match(domain, literal);
}

namespace {

std::vector<Member> registration_members() {
    return {
        email_member(),
        Member{"password",
               true,
               false,
               "password_required",
               "Not a valid string.",
               {password_check("password_too_short")}},
        Member{"name",
               false,
               true,
               "",
               "Not a valid string.",
               {length(1, 100, "name_length"),
                [](const std::string& v) -> std::vector<std::string> {
                    // Blank text passes the length check but not this one. An empty string fails
                    // both, so it collects name_length and name_required.
                    if (v.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
                        return {"name_required"};
                    return {};
                }}},
        Member{"username",
               false,
               true,
               "",
               "Not a valid string.",
               {length(1, 100, "username_length")}},
        Member{"captcha", false, true, "", "Not a valid string.", {}},
    };
}

}  // namespace

// Fills whichever of name and username is missing from the other: {"name": null, "username":
// "Ann"} loads with both set to "Ann". When neither is given, both stay as they came, absent or
// null.
json load_registration(const json& body) {
    const std::vector<Member> members = registration_members();
    json data = load(body, members, false);
    auto empty = [&](const char* k) {
        // The contains() test must come first: operator[] on a non-const json would insert the
        // missing key as null.
        return !data.contains(k) || data[k].is_null() ||
               (data[k].is_string() && data[k].get<std::string>().empty());
    };
    if (empty("name") && !empty("username"))
        data["name"] = data["username"];
    else if (empty("username") && !empty("name"))
        data["username"] = data["name"];
    return data;
}

namespace {

// The password carries no check, so one that does not meet the sign-up rule still gets through
// loading.
std::vector<Member> login_members() {
    return {email_member(),
            Member{"password", true, false, "password_required", "Not a valid string.", {}},
            Member{"captcha", false, true, "", "Not a valid string.", {}}};
}

}  // namespace

json load_login(const json& body) {
    return load(body, login_members(), false);
}

namespace {

std::vector<Member> user_update_members() {
    static const std::regex url(R"(^https?://.*$)");
    // A name may be changed but never cleared: the users table requires one.
    return {
        Member{"name", false, false, "", "Not a valid string.", {length(1, 100, "name_length")}},
        Member{"avatar",
               false,
               true,
               "",
               "Not a valid string.",
               {[](const std::string& v) -> std::vector<std::string> {
                   if (!std::regex_match(v, url)) return {"avatar_url_invalid"};
                   return {};
               }}}};
}

}  // namespace

json load_user_update(const json& body) {
    return load(body, user_update_members(), true);
}

namespace {

// A password change and a reset confirmation: what proves the right to it (the old password,
// the reset token) and the new password.
std::vector<Member> new_password_members(const char* proof, const char* proof_required) {
    // The proof has no checks of its own: loading settles only that it is present and a string,
    // not that it is right.
    return {Member{proof, true, false, proof_required, "Not a valid string.", {}},
            Member{"new_password",
                   true,
                   false,
                   "new_password_required",
                   "Not a valid string.",
                   {password_check("new_password_too_short")}}};
}

std::vector<Member> change_password_members() {
    return new_password_members("old_password", "old_password_required");
}

std::vector<Member> reset_confirm_members() {
    return new_password_members("token", "reset_token_required");
}

}  // namespace

json load_change_password(const json& body) {
    return load(body, change_password_members(), false);
}

json load_reset_confirm(const json& body) {
    return load(body, reset_confirm_members(), false);
}

namespace {

// The schema of a member list as the API description shows it: every member a text (null
// allowed where the loader allows it), the required ones listed unless the load is partial.
json describe(const std::vector<Member>& members, bool partial) {
    json properties = json::object();
    json required = json::array();
    for (const auto& m : members) {
        json p = {{"type", "string"}};
        // Formats follow the member's name, so old_password and new_password are both shown as
        // passwords, while a member such as token stays a plain string.
        if (m.name == "email") {
            p["format"] = "email";
            p["example"] = "user@example.com";
        } else if (m.name.find("password") != std::string::npos) {
            p["format"] = "password";
            p["example"] = "Passw0rd";
        }
        if (m.allow_null) p["x-nullable"] = true;
        properties[m.name] = p;
        if (m.required && !partial) required.push_back(m.name);
    }
    // Matches load(), which refuses undeclared members.
    json schema = {{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
    // The key is left out rather than given as an empty list, which is the case for the user
    // update.
    if (!required.empty()) schema["required"] = required;
    return schema;
}

}  // namespace

// Sign-up and sign-in load `captcha` as optional, but their route refuses a request without an
// answer (403 "enter_captcha"), so the description lists it as required.
json registration_schema() {
    json schema = describe(registration_members(), false);
    // describe() has already created the list from email and password, so this yields email,
    // password, captcha. A new required member in the list joins them without a change here.
    schema["required"].push_back("captcha");
    schema["properties"]["captcha"].erase("x-nullable");
    return schema;
}
json login_schema() {
    json schema = describe(login_members(), false);
    schema["required"].push_back("captcha");
    schema["properties"]["captcha"].erase("x-nullable");
    return schema;
}
json user_update_schema() {
    // Passes the same `partial` flag as load_user_update, so no member is listed as required.
    return describe(user_update_members(), true);
}
json change_password_schema() {
    return describe(change_password_members(), false);
}
json reset_confirm_schema() {
    return describe(reset_confirm_members(), false);
}

}  // namespace quorvel::accounts::schemas

// Request schemas of the account routes. Each refuses undeclared members, nulls where null is not
// allowed and wrong types; failures collect every failing member (field -> messages, in order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::accounts::schemas {

using ordered = nlohmann::ordered_json;

// The fixed password rule: "password_too_short" (or `short_key`), "password_need_uppercase",
// "password_need_lowercase", "password_need_digit"; "" when the password passes.
std::string fixed_password_rule(const std::string& password,
                                const std::string& short_key = "password_too_short");
bool is_email(const std::string& text);

// Each answers the loaded data; throws web::SchemaValidationError on failure.
nlohmann::json load_registration(const nlohmann::json& body);
nlohmann::json load_login(const nlohmann::json& body);
nlohmann::json load_user_update(const nlohmann::json& body);  // partial
nlohmann::json load_change_password(const nlohmann::json& body);
nlohmann::json load_reset_confirm(const nlohmann::json& body);

// The same schemas as the API description shows them (a JSON schema object each: the members,
// the required ones, no other member allowed).
nlohmann::json registration_schema();
nlohmann::json login_schema();
nlohmann::json user_update_schema();  // every member optional
nlohmann::json change_password_schema();
nlohmann::json reset_confirm_schema();

}  // namespace quorvel::accounts::schemas

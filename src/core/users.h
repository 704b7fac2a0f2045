// Users (accounts) and revoked sign-in tokens.
//
// A user is a row of `users` as a JSON object (see store::insert_row / find_row). Roles and
// statuses are stored as upper-case member names ("EDITOR") and shown as values ("editor").
//
//   Value u = core::create_user(s, core::NewUser{"a@b.c", "pw", "Ann"});
//   core::check_password(u, "pw");          // true
//   core::user_to_dict(u, true);            // API form with e-mail
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::core {

// UserRole values in order; UserStatus values in order.
const std::vector<std::string>& user_roles();
const std::vector<std::string>& user_statuses();
// Stored member name of a role or status value ("workspace_admin" -> "WORKSPACE_ADMIN");
// fails for a text that names no member.
std::string user_role_name(const std::string& value);
std::string user_status_name(const std::string& value);
// API value of a stored member name; fails for a text that names no member.
std::string user_role_value(const Value& stored);
std::string user_status_value(const Value& stored);

// bcrypt ("$2b$", cost 12) of the password's UTF-8 bytes. A password holding a NUL character is
// refused (bcrypt would hash only the part before it).
std::string hash_password(const std::string& password);
// Verifies a password against a stored bcrypt hash; fails when the stored text is no bcrypt hash.
bool check_password_hash(const std::string& stored_hash, const std::string& password);

struct NewUser {
    NewUser() = default;
    NewUser(std::string e, std::string p, std::string n)
        : email(std::move(e)), password(std::move(p)), name(std::move(n)) {}
    std::string email;
    std::string password;
    std::string name;
    std::string role = "editor";    // value
    std::string status = "active";  // value
    bool email_verified = false;
    bool must_change_password = false;
    Value avatar;
};
// The column values of a new user (password hashed, `password_changed_at` now); not stored.
Value new_user_values(const NewUser& user);
// Stores a new user (no commit) and answers the stored row.
Value create_user(store::Session& s, const NewUser& user);

std::optional<Value> find_user(store::Session& s, const Value& id);
std::optional<Value> find_user_by_email(store::Session& s, const std::string& email);

// Rule methods. Each changes the row in memory and writes the changed columns of a stored row.
// set_password leaves committing to the caller; the token methods commit themselves.
void set_password(store::Session& s, Value& user, const std::string& password);
bool check_password(const Value& user, const std::string& password);
// One-time tokens: 43 URL-safe characters; only their SHA-256 digest is stored, so the token
// itself exists only in the message that carries it.
std::string generate_verification_token(store::Session& s, Value& user);
bool verify_email(store::Session& s, Value& user, const std::string& token);
std::string generate_reset_token(store::Session& s, Value& user);
bool verify_reset_token(const Value& user, const std::string& token);
void clear_reset_token(store::Session& s, Value& user);
// The user holding a token, looked up by the token's digest.
std::optional<Value> find_user_by_verification_token(store::Session& s, const std::string& token);
std::optional<Value> find_user_by_reset_token(store::Session& s, const std::string& token);

bool is_active(const Value& user);
bool is_admin(const Value& user);  // admin or workspace_admin; owner is not an administrator here

Value user_to_dict(const Value& user, bool include_email = false);

}  // namespace quorvel::core

/*
 * Turns account rows into checked, hashed and API-ready data. Roles and statuses come in as
 * lower-case values and are stored as upper-case names, and reading them back fails on a text
 * outside the lists. Passwords are stored as bcrypt hashes, while the e-mail verification and
 * password reset tokens share one mechanism: a random token goes back to the caller and its
 * SHA-256 digest and expiry go into the row. Changes to an existing user pass through one helper
 * that updates the caller's JSON copy and the stored row together, so the two stay in step.
 */
#include "core/users.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "store/unit_of_work.h"
#include "util/time.h"
#include "util/work_gate.h"

namespace quorvel::core {

namespace {

// The cost is a power of two: 12 means 4096 rounds. It applies to new hashes, since a check takes
// the cost from the stored hash; raising it leaves existing passwords usable.
constexpr int kBcryptCost = 12;

std::string upper_ascii(std::string s) {
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // values, which bytes of non-ASCII text can have where char is signed.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string lower_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value must match the list exactly, so "editor" gives "EDITOR" while "Editor" is refused.
std::string member_name(const std::vector<std::string>& values, const std::string& value,
                        const char* enum_name) {
    if (std::find(values.begin(), values.end(), value) == values.end())
        throw std::invalid_argument("'" + value + "' is not a valid " + enum_name);
    return upper_ascii(value);
}

std::string member_value(const std::vector<std::string>& values, const Value& stored,
                         const char* enum_name) {
    // A null or a number is turned into its JSON text, so it fails the check below with a readable
    // message instead of a type error.
    const std::string text = stored.is_string() ? stored.get<std::string>() : stored.dump();
    const std::string value = lower_ascii(text);
    // Converting back to upper case catches a wrongly cased text: "EDITOR" passes, but a stored
    // "editor" becomes "EDITOR", differs from the text and is refused.
    if (upper_ascii(value) != text ||
        std::find(values.begin(), values.end(), value) == values.end())
        throw std::runtime_error(
            "'" + text +
            "' is not among the defined enum values. Enum name: " + std::string(enum_name));
    return value;
}

// Compares digests, because the row holds no plain token. A missing digest, a missing expiry or an
// unreadable expiry all count as no match.
bool token_matches(const Value& user, const char* token_column, const char* expiry_column,
                   const std::string& token) {
    const std::string stored = string_or_empty(member(user, token_column));
    if (stored.empty()) return false;
    const std::string digest = sha256_hex(token);
    // The lengths must be equal first, since CRYPTO_memcmp reads the same number of bytes from
    // both. It takes the same time wherever the first difference lies.
    if (digest.size() != stored.size() ||
        CRYPTO_memcmp(digest.data(), stored.data(), digest.size()) != 0)
        return false;
    const std::string expiry_text = string_or_empty(member(user, expiry_column));
    if (expiry_text.empty()) return false;
    auto expiry = util::parse_time(expiry_text);  // a time without zone is read as UTC
    if (!expiry) return false;
    // The expiry moment itself still counts as valid.
    return util::now_utc() <= *expiry;
}

// Applies the changes to the caller's copy and, if the user has an id, to the row. A user without
// an id is changed in memory alone.
void save(store::Session& s, Value& user, const Value& changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) user[it.key()] = it.value();
    if (!member(user, "id").is_null()) {
        store::update_row(s, "users", user["id"], changes);
        // The update time is not among the changes, so it is read back from the row to keep the
        // caller's copy current.
        if (auto fresh = find_user(s, user["id"])) user["updated_at"] = (*fresh)["updated_at"];
    }
}

// Issuing again overwrites the earlier digest and expiry, so the previous token of that kind stops
// matching.
std::string issue_token(store::Session& s, Value& user, const char* token_column,
                        const char* expiry_column, std::chrono::hours life) {
    const std::string token = url_safe_token();
    Value changes = Value::object();
    changes[token_column] = sha256_hex(token);
    changes[expiry_column] = util::db_time(util::now_utc() + life);
    store::write_unit([&] { save(s, user, changes); });
    return token;
}

std::optional<Value> first(std::vector<Value> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace

const std::vector<std::string>& user_roles() {
    // Entries must be lower-case ASCII, because member_value lowers the stored name before
    // searching here; an entry such as "Guest" could be written but not read back.
    static const std::vector<std::string> v{"owner",  "admin",     "workspace_admin",
                                            "editor", "commenter", "viewer"};
    return v;
}
const std::vector<std::string>& user_statuses() {
    static const std::vector<std::string> v{"active", "inactive", "suspended", "deleted"};
    return v;
}
std::string user_role_name(const std::string& value) {
    return member_name(user_roles(), value, "UserRole");
}
std::string user_status_name(const std::string& value) {
    return member_name(user_statuses(), value, "UserStatus");
}
std::string user_role_value(const Value& stored) {
    return member_value(user_roles(), stored, "userrole");
}
std::string user_status_value(const Value& stored) {
    return member_value(user_statuses(), stored, "userstatus");
}

// bcrypt keys on at most the first 72 bytes of a password; the hashing library refuses
// passwords above its own size limit instead, so longer ones are cut at 72 bytes, which gives
// the hash that bcrypt gives them.
constexpr std::size_t kBcryptKeyBytes = 72;

std::string hash_password(const std::string& password) {
    if (password.find('\0') != std::string::npos)
        throw std::invalid_argument("password must not contain NUL characters");
    const std::string key = password.substr(0, kBcryptKeyBytes);
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With no random bytes passed in, the library draws the salt's randomness from the operating
    // system.
    if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt))
        throw std::runtime_error("bcrypt salt generation failed");
    // crypt_r needs this work area zeroed before its first use. The result points into it, so it
    // must outlive the reading of the hash.
    crypt_data data{};
    util::WorkSlot slot(util::hashing_gate());
    const char* hashed = crypt_r(key.c_str(), salt, &data);
    // The library reports failure either as null or as a text starting with '*', which must not be
    // stored as a hash.
    if (!hashed || hashed[0] == '*') throw std::runtime_error("bcrypt hashing failed");
    return hashed;
}

bool check_password_hash(const std::string& stored_hash, const std::string& password) {
    // A bcrypt text has 60 characters: 7 for a prefix such as "$2b$12$", 22 for the salt and 31
    // for the hash.
    if (stored_hash.size() != 60 || stored_hash.rfind("$2", 0) != 0)
        throw std::invalid_argument("Invalid salt");
    if (password.find('\0') != std::string::npos) return false;
    // The same cut as in hash_password; with a different one, long passwords would no longer match
    // their hashes.
    const std::string key = password.substr(0, kBcryptKeyBytes);
    crypt_data data{};
    util::WorkSlot slot(util::hashing_gate());
    // The stored hash serves as the setting, so its own salt and cost are used again.
    const char* hashed = crypt_r(key.c_str(), stored_hash.c_str(), &data);
    if (!hashed || hashed[0] == '*') throw std::invalid_argument("Invalid salt");
    const std::string out = hashed;
    return out.size() == stored_hash.size() &&
           CRYPTO_memcmp(out.data(), stored_hash.data(), out.size()) == 0;
}

Value new_user_values(const NewUser& user) {
    Value v = Value::object();
    v["email"] = user.email;
    v["password_hash"] = hash_password(user.password);
    v["password_changed_at"] = util::db_time(util::now_utc());
    v["must_change_password"] = user.must_change_password;
    v["name"] = user.name;
    v["avatar"] = user.avatar;
    v["role"] = user_role_name(user.role);
    v["status"] = user_status_name(user.status);
    v["email_verified"] = user.email_verified;
    return v;
}

Value create_user(store::Session& s, const NewUser& user) {
    return store::insert_row(s, "users", new_user_values(user));
}

std::optional<Value> find_user(store::Session& s, const Value& id) {
    Value row = store::find_row(s, "users", id);
    if (row.is_null()) return std::nullopt;
    return row;
}

std::optional<Value> find_user_by_email(store::Session& s, const std::string& email) {
    return first(store::select_rows(s, "users", "email = ?", {email}, "", 1));
}

void set_password(store::Session& s, Value& user, const std::string& password) {
    Value changes = Value::object();
    // Hashing comes before any change to the row, so a refused password leaves the user as it was.
    changes["password_hash"] = hash_password(password);
    changes["password_changed_at"] = util::db_time(util::now_utc());
    changes["must_change_password"] = false;
    save(s, user, changes);
}

// A user with an empty stored hash makes this throw, because the length test in
// check_password_hash fails, rather than answer false.
bool check_password(const Value& user, const std::string& password) {
    return check_password_hash(string_or_empty(member(user, "password_hash")), password);
}

std::string generate_verification_token(store::Session& s, Value& user) {
    return issue_token(s, user, "verification_token", "verification_token_expires",
                       std::chrono::hours(24));
}

bool verify_email(store::Session& s, Value& user, const std::string& token) {
    if (!token_matches(user, "verification_token", "verification_token_expires", token))
        return false;
    // Clearing the digest makes the token single-use: a second call with the updated user finds no
    // stored digest and answers false.
    store::write_unit([&] {
        save(s, user,
             {{"email_verified", true},
              {"verification_token", nullptr},
              {"verification_token_expires", nullptr}});
    });
    return true;
}

std::string generate_reset_token(store::Session& s, Value& user) {
    return issue_token(s, user, "reset_token", "reset_token_expires", std::chrono::hours(1));
}

// A successful check does not use the token up; clear_reset_token has to be called once the reset
// is done.
bool verify_reset_token(const Value& user, const std::string& token) {
    return token_matches(user, "reset_token", "reset_token_expires", token);
}

void clear_reset_token(store::Session& s, Value& user) {
    store::write_unit([&] {
        save(s, user, {{"reset_token", nullptr}, {"reset_token_expires", nullptr}});
    });
}

// Finds the row by digest without looking at the expiry, which verify_email checks.
std::optional<Value> find_user_by_verification_token(store::Session& s, const std::string& token) {
    if (token.empty()) return std::nullopt;
    return first(
        store::select_rows(s, "users", "verification_token = ?", {sha256_hex(token)}, "", 1));
}

// Like the lookup above, this leaves the expiry to verify_reset_token.
std::optional<Value> find_user_by_reset_token(store::Session& s, const std::string& token) {
    if (token.empty()) return std::nullopt;
    return first(store::select_rows(s, "users", "reset_token = ?", {sha256_hex(token)}, "", 1));
}

bool is_active(const Value& user) {
    return user_status_value(member(user, "status")) == "active";
}

bool is_admin(const Value& user) {
    const std::string role = user_role_value(member(user, "role"));
    return role == "admin" || role == "workspace_admin";
}

// Keys are picked one by one, so the password hash and the token digests stay out of the result.
// Fails if the role or status is not a known stored name.
Value user_to_dict(const Value& user, bool include_email) {
    Value d = Value::object();
    d["id"] = member(user, "id");
    d["name"] = member(user, "name");
    d["avatar"] = member(user, "avatar");
    d["role"] = user_role_value(member(user, "role"));
    d["status"] = user_status_value(member(user, "status"));
    d["email_verified"] = member(user, "email_verified");
    d["must_change_password"] = member(user, "must_change_password");
    d["password_changed_at"] = iso_time(member(user, "password_changed_at"));
    d["last_login_at"] = iso_time(member(user, "last_login_at"));
    d["created_at"] = iso_time(member(user, "created_at"));
    d["updated_at"] = iso_time(member(user, "updated_at"));
    if (include_email) d["email"] = member(user, "email");
    return d;
}

}  // namespace quorvel::core

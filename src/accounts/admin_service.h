// The administrator console's work: accounts, run-time settings, the operation log and its
// export, and the SMTP check and test mail. Stateless; every operation reads the calling
// thread's database session. Refusals are thrown as web::Refusal: a user that is not there as
// 404 "user" (not_found), a taken address as 409 (email_already_exists), the other reasons of
// the account operations as 500 with their key, the SMTP check's and the test mail's as 400 with
// "invalid_email_config" and "send_test_email_failed".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::accounts {

using json = nlohmann::json;

// Filters of the operation-log listing and export (times already checked).
struct OperationLogFilter {
    std::optional<std::string> user_id;  // canonical id
    std::optional<std::string> action;
    std::optional<std::string> entity_type;
    std::optional<std::string> start;  // database time text, UTC
    std::optional<std::string> end;
};

struct AdminService {
    // ---------------------------------------------------------------- users
    static json get_all_users(long long page, long long per_page, const std::string& search,
                              const std::string& role, const std::string& status);
    // The user row, or nothing for an id that does not parse, no user or a deleted one.
    static std::optional<json> get_user(const std::string& user_id);
    // The user row created, changed or whose status was set.
    static json create_user(const std::string& email, const std::string& password,
                            const std::string& name, const std::string& role = "editor",
                            bool must_change_password = true);
    static json update_user(const std::string& user_id, const json& data);
    static void delete_user(const std::string& user_id);
    static json suspend_user(const std::string& user_id);
    static json activate_user(const std::string& user_id);
    // The password set (given or generated).
    static std::string reset_password(const std::string& user_id,
                                      const std::optional<std::string>& temporary_password);
    // A password of max(12, the policy's minimum) characters holding an upper-case and a
    // lower-case letter, a digit and one of "!@#$%^&*".
    static std::string generate_temporary_password();
    // Writes and commits one operation-log entry; rolls back, logs and raises on failure.
    static json log_operation(const std::string& user_id, const std::string& action,
                              const std::string& entity_type,
                              const std::optional<std::string>& entity_id = std::nullopt,
                              const json& old_value = nullptr, const json& new_value = nullptr,
                              const std::string& ip_address = "",
                              const std::optional<std::string>& user_agent = std::nullopt);
    static json roles();

    // ---------------------------------------------------------------- settings
    static json get_all_configs();
    static std::optional<json> get_config(const std::string& key);
    static json update_config(const std::string& key, const json& value,
                              const json& group = "basic", const json& description = nullptr);
    // Refuses a key that is not there with 404 "configuration_does_not_exist" (not_found).
    static void delete_config(const std::string& key);

    // ---------------------------------------------------------------- operation log
    static json get_operation_logs(long long page, long long per_page,
                                   const OperationLogFilter& filter);
    // The export text (UTF-8, before the byte-order mark).
    static std::string export_operation_logs(const OperationLogFilter& filter);

    // ---------------------------------------------------------------- mail check
    static std::string encrypt_smtp_password(const std::string& password,
                                             const std::string& secret_key);
    static std::string decrypt_smtp_password(const std::string& token,
                                             const std::string& secret_key);
    static void verify_email_config(const json& config);
    static void send_test_email(const json& config, const std::string& test_email,
                                const std::string& secret_key);
};

}  // namespace quorvel::accounts

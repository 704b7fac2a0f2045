// SMTP settings read from the system settings, the SMTP password's cipher and the front end's
// base URL for mail links. Every call reads the database afresh, so a saved change applies to
// the next mail.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::mail {

struct EmailConfigService {
    // Defaults of `email_enabled`, `smtp_port`, `smtp_use_tls`, `smtp_use_ssl`, `sender_name`.
    static const nlohmann::json& default_config();

    // One flat map: the defaults overlaid by the rows of the group "email" (a key's "email_"
    // removed), `from_email` / `from_name`, the transport flags derived from
    // `encryption_type`, the deciphered password and the port as a number.
    static nlohmann::json get_email_config();
    // host, port, username, password, use_tls, use_ssl, timeout (30).
    static nlohmann::json get_smtp_config();
    // email, name.
    static nlohmann::json get_sender_config();
    // The two views of one `get_email_config` map, for a caller that needs both.
    static nlohmann::json smtp_config_of(const nlohmann::json& email_config);
    static nlohmann::json sender_config_of(const nlohmann::json& email_config);
    // True when e-mail is switched on and host, user name, password and sender are set (looked
    // up by key in any group).
    static bool is_email_enabled();
    // system_domain, else frontend_url (trimmed, "https://" added without a scheme, no trailing
    // "/"), else the local development address.
    static std::string get_frontend_url();
    // Connects and signs in with the stored settings; answers success with message or error.
    // Never raises.
    static nlohmann::json test_config();

    // The Fernet token of the SMTP password under the key derived from `secret_key` (the
    // serving configuration's SECRET_KEY when none is given); any failure, a missing secret
    // key included, throws std::invalid_argument("failed_encrypt_password_try_again_later").
    static std::string encrypt_password(
        const std::string& password, const std::optional<std::string>& secret_key = std::nullopt);
    // The reverse: the plain password, or nothing when the text is no token made under that
    // key (the readers then use the stored text as it is).
    static std::optional<std::string> decrypt_password(
        const std::string& token, const std::optional<std::string>& secret_key = std::nullopt);
};

// Trimmed, lower-cased `encryption_type`: "ssl" is TLS from the first byte, "tls" STARTTLS,
// anything else a plain connection.
struct Transport {
    bool use_tls;
    bool use_ssl;
};
Transport transport_for(const nlohmann::json& encryption_type);

struct SmtpSettings;
// The client settings of a `get_smtp_config` map (an absent or zero port: 25, or 465 for TLS
// from the first byte).
SmtpSettings smtp_settings_from(const nlohmann::json& smtp_config);

}  // namespace quorvel::mail

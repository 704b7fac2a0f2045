/*
 * Merges the rows of the mail settings with built-in defaults into one flat map, then narrows that
 * map to an SMTP view and a sender view. get_email_config does the merging, deciphering and number
 * conversion; the two view functions rename keys and fill gaps. test_config runs the chain end to
 * end: the enabled check, the SMTP view, smtp_settings_from, then a check by the SMTP client.
 * encrypt_password and decrypt_password derive their key in the same way, so a stored password
 * stays readable as long as the secret key does not change.
 */
#include "mail/email_config.h"

#include <algorithm>
#include <stdexcept>

#include "core/server_config.h"
#include "core/settings.h"
#include "mail/smtp_client.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/fernet.h"
#include "util/json_text.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvel::mail {

namespace {

const char* const kLocalFrontendUrl = "http://localhost:5000";
constexpr int kSmtpTimeoutSeconds = 30;

using util::trim;

// Present in the loose sense: true, a non-zero number, a non-blank text, a non-empty list or
// object.
bool present(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    // Blankness is the sole test for text, so "0" and "false" are present here; switched_on deals
    // with such words first.
    if (v.is_string()) return !trim(v.get<std::string>()).empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// The switch: like `present`, except that the texts an administrator writes for "off" count
// as off.
bool switched_on(const nlohmann::json& v) {
    // " Off " is trimmed and lower-cased to "off" and gives false. Any other non-blank text,
    // "disabled" included, falls through to present and counts as on.
    if (v.is_string()) {
        const std::string t = util::ascii_lower(trim(v.get<std::string>()));
        if (t == "false" || t == "0" || t == "no" || t == "off") return false;
    }
    return present(v);
}

// An explicit key wins even when it is empty, because the optional is tested and not its text. An
// empty result means that there is no usable key, and both callers check for it before deriving
// anything.
std::string key_or_configured(const std::optional<std::string>& secret_key) {
    if (secret_key) return *secret_key;
    auto config = core::server_config();
    return config ? config->secret_key : std::string();
}

}  // namespace

// At most one flag is true. Null, a number or an unknown word ends up as a plain connection, so "
// SSL " gives {false, true} while "starttls" gives {false, false}.
Transport transport_for(const nlohmann::json& encryption_type) {
    const std::string t = encryption_type.is_string()
                              ? util::ascii_lower(trim(encryption_type.get<std::string>()))
                              : "";
    if (t == "ssl") return {false, true};
    if (t == "tls") return {true, false};
    return {false, false};
}

const nlohmann::json& EmailConfigService::default_config() {
    // Built once and handed out by reference, so a caller that wants to change entries has to copy
    // the map first, as get_email_config does.
    static const nlohmann::json defaults = {{"email_enabled", false},
                                            {"smtp_port", 587},
                                            {"smtp_use_tls", true},
                                            {"smtp_use_ssl", false},
                                            {"sender_name", "Quorvel"}};
    return defaults;
}

nlohmann::json EmailConfigService::get_email_config() {
    auto& s = store::session();
    nlohmann::json config = default_config();
    nlohmann::json rows = core::get_group_configs(s, "email");
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        std::string key = it.key();
        // The prefix decides whether a key is touched, but the loop then removes every "email_" in
        // it. "email_smtp_host" becomes "smtp_host"; "email_sender_email" becomes "sender_email",
        // whose ending has no underscore and so survives.
        if (key.rfind("email_", 0) == 0) {
            for (std::size_t at; (at = key.find("email_")) != std::string::npos;) key.erase(at, 6);
        }
        // Rows come in key order, so if "email_smtp_host" and "smtp_host" both exist, the second
        // one overwrites the first.
        config[key] = it.value();
    }
    // The sender address has no default, hence the test; sender_name is supplied by the defaults
    // and can be read directly.
    if (config.contains("sender_email")) config["from_email"] = config["sender_email"];
    config["from_name"] = config["sender_name"];

    // An absent encryption_type counts as "tls", whereas a stored but unknown value gives a plain
    // connection. The derived flags replace both the defaults and any smtp_use_tls or smtp_use_ssl
    // row, so this has to follow the overlay.
    const Transport transport =
        transport_for(config.contains("encryption_type") ? config["encryption_type"] : "tls");
    config["smtp_use_tls"] = transport.use_tls;
    config["smtp_use_ssl"] = transport.use_ssl;

    // A blank password is left alone, which avoids a pointless deciphering attempt and its
    // warning.
    if (config.contains("smtp_password") && present(config["smtp_password"])) {
        const std::string stored = util::json_text(config["smtp_password"], "");
        if (auto plain = decrypt_password(stored)) {
            config["smtp_password"] = *plain;
        } else {
            // The stored text is used as it is; it is never written to the log.
            QV_WARNING(
                "[EmailConfigService] SMTP password could not be deciphered; it may be "
                "stored in plain text or under an earlier secret key");
            config["smtp_password"] = stored;
        }
    }

    // A stored port that is blank or zero is left as it is here and gets the transport's default
    // in smtp_settings_from. With no row at all, the default 587 is already in the map.
    if (config.contains("smtp_port") && present(config["smtp_port"])) {
        const nlohmann::json& port = config["smtp_port"];
        int value = 587;
        if (port.is_number_integer()) {
            value = port.get<int>();
        } else if (port.is_number()) {
            // The fraction is dropped: 465.9 becomes 465.
            value = static_cast<int>(port.get<double>());
        } else if (port.is_string()) {
            try {
                std::size_t used = 0;
                const std::string t = trim(port.get<std::string>());
                // stoi stops at the first character that is no digit, so the consumed length is
                // compared with the whole text: "25x" reads 25 but uses 2 of 3 characters and
                // falls back to 587. Text without leading digits, or too large for an int, throws
                // and gives 587 as well.
                value = std::stoi(t, &used);
                if (used != t.size()) value = 587;
            } catch (const std::exception&) {
                value = 587;
            }
        }
        config["smtp_port"] = value;
    }
    return config;
}

nlohmann::json EmailConfigService::get_smtp_config() {
    return smtp_config_of(get_email_config());
}

nlohmann::json EmailConfigService::get_sender_config() {
    return sender_config_of(get_email_config());
}

nlohmann::json EmailConfigService::smtp_config_of(const nlohmann::json& c) {
    // The fallback covers an absent key only; a key that holds null or blank text passes through
    // unchanged.
    auto pick = [&](const char* key, const nlohmann::json& fallback) {
        return c.contains(key) ? c[key] : fallback;
    };
    return {{"host", pick("smtp_host", "")},         {"port", pick("smtp_port", 587)},
            {"username", pick("smtp_username", "")}, {"password", pick("smtp_password", "")},
            {"use_tls", pick("smtp_use_tls", true)}, {"use_ssl", pick("smtp_use_ssl", false)},
            {"timeout", kSmtpTimeoutSeconds}};
}

nlohmann::json EmailConfigService::sender_config_of(const nlohmann::json& c) {
    return {{"email", c.contains("from_email") ? c["from_email"] : ""},
            {"name", c.contains("from_name") ? c["from_name"] : "Quorvel"}};
}

bool EmailConfigService::is_email_enabled() {
    // The five keys in one read, each looked up by name whatever its group.
    const char* const required[] = {"smtp_host", "smtp_username", "smtp_password", "sender_email"};
    nlohmann::json found = nlohmann::json::object();
    for (const auto& row :
         store::select_rows(store::session(), "system_configs", "config_key IN (?, ?, ?, ?, ?)",
                            {"email_enabled", required[0], required[1], required[2], required[3]}))
        found[row["config_key"].get<std::string>()] = row["config_value"];
    // A missing switch row counts as off. This exit writes no warning, unlike a missing setting
    // below.
    if (!switched_on(found.value("email_enabled", nlohmann::json(false)))) return false;
    // The check stops at the first missing setting, so one warning names one key. The password is
    // tested as stored, which means that one that cannot be deciphered still counts as set.
    for (const char* key : required) {
        if (!present(found.value(key, nlohmann::json()))) {
            QV_WARNING(std::string("[EmailConfigService] Email setting missing: ") + key);
            return false;
        }
    }
    return true;
}

std::string EmailConfigService::get_frontend_url() {
    auto& s = store::session();
    nlohmann::json value = core::get_config(s, "system_domain", nullptr);
    if (!present(value)) value = core::get_config(s, "frontend_url", nullptr);
    if (!present(value)) return kLocalFrontendUrl;
    // The scheme is added before the slashes are stripped: "host//" gains the scheme and loses
    // both slashes at its end.
    std::string url = trim(util::json_text(value, ""));
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = "https://" + url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

nlohmann::json EmailConfigService::test_config() {
    try {
        // Tested first, so that incomplete settings give their own error code and no connection is
        // tried.
        if (!is_email_enabled())
            return {{"success", false},
                    {"error", "email_service_not_enabled_configuration_incomplete"}};
        SmtpSettings settings = smtp_settings_from(get_smtp_config());
        const SmtpOutcome outcome = SmtpClient::verify(settings);
        switch (outcome.failure) {
            case SmtpFailure::None:
                return {{"success", true}, {"message", "smtp_connection_test_succeeded"}};
            case SmtpFailure::Auth:
                return {{"success", false},
                        {"error", "smtp_authentication_failed_check_username_password"}};
            case SmtpFailure::Greeting:
                return {{"success", false},
                        {"error", "connect_smtp_server_check_server_address_port"}};
            case SmtpFailure::Network:
                // The outcome's detail goes to the log, while the administrator gets a general
                // code.
                QV_ERROR("[EmailConfigService] SMTP test failed: " + outcome.detail);
                return {{"success", false}, {"error", "test_failed_try_again_later"}};
            default:
                return {{"success", false}, {"error", "smtp_connection_error_check_configuration"}};
        }
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[EmailConfigService] SMTP test failed: ") + e.what());
        return {{"success", false}, {"error", "test_failed_try_again_later"}};
    }
}

SmtpSettings smtp_settings_from(const nlohmann::json& c) {
    SmtpSettings s;
    // The host is trimmed, but user name and password are not, as blanks may belong to them.
    s.host = trim(util::json_text(c.value("host", nlohmann::json("")), ""));
    s.username = util::json_text(c.value("username", nlohmann::json("")), "");
    s.password = util::json_text(c.value("password", nlohmann::json("")), "");
    s.use_tls = c.value("use_tls", true);
    s.use_ssl = c.value("use_ssl", false);
    s.timeout_seconds = c.value("timeout", kSmtpTimeoutSeconds);
    const nlohmann::json port = c.value("port", nlohmann::json(nullptr));
    // Anything but an integer becomes 0, and the range check below then replaces it: 0 or 70000
    // turns into 465 with use_ssl and 25 without. use_ssl must therefore be set before this point.
    s.port = port.is_number_integer() ? port.get<int>() : 0;
    // No port: the protocol's default for the transport.
    if (s.port <= 0 || s.port > 65535) s.port = s.use_ssl ? 465 : 25;
    return s;
}

std::string EmailConfigService::encrypt_password(const std::string& password,
                                                 const std::optional<std::string>& secret_key) {
    const std::string secret = key_or_configured(secret_key);
    try {
        // Thrown inside the try so that a missing key takes the same path as a cipher failure: the
        // reason is logged and the caller sees one fixed error code.
        if (secret.empty()) throw std::runtime_error("no secret key");
        return util::fernet_encrypt(util::fernet_key_from_secret(secret), password);
    } catch (const std::exception& e) {
        QV_ERROR(std::string("[EmailConfigService] Password encryption failed: ") + e.what());
        throw std::invalid_argument("failed_encrypt_password_try_again_later");
    }
}

std::optional<std::string> EmailConfigService::decrypt_password(
    const std::string& token, const std::optional<std::string>& secret_key) {
    const std::string secret = key_or_configured(secret_key);
    // Without a secret there is no key to derive. The empty answer makes get_email_config use the
    // stored text, just as for a token that does not match.
    if (secret.empty()) return std::nullopt;
    return util::fernet_decrypt(util::fernet_key_from_secret(secret), token);
}

}  // namespace quorvel::mail

// Effective security settings (defaults and accepted ranges over the settings rows) and the
// configurable password policy. Reads the rows on every call; never raises.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::accounts {

struct SecurityConfigService {
    static constexpr const char* KEY_PASSWORD_MIN_LENGTH = "password_min_length";
    static constexpr const char* KEY_SESSION_TIMEOUT = "session_timeout";
    static constexpr const char* KEY_ENABLE_2FA = "enable_2fa";
    static constexpr const char* KEY_ENABLE_REGISTRATION = "enable_registration";
    static constexpr const char* KEY_PASSWORD_REQUIRE_UPPERCASE = "password_require_uppercase";
    static constexpr const char* KEY_PASSWORD_REQUIRE_LOWERCASE = "password_require_lowercase";
    static constexpr const char* KEY_PASSWORD_REQUIRE_DIGIT = "password_require_digit";
    static constexpr const char* KEY_PASSWORD_REQUIRE_SPECIAL = "password_require_special";
    static constexpr int DEFAULT_PASSWORD_MIN_LENGTH = 8;
    static constexpr int DEFAULT_SESSION_TIMEOUT = 60;
    static constexpr const char* SPECIAL_CHARACTERS = "!@#$%^&*()_+-=[]{}|;:,.<>?/";

    static int get_password_min_length();
    static int get_session_timeout_minutes();
    static bool get_enable_2fa();
    static bool get_enable_registration();
    static bool get_password_require_uppercase();
    static bool get_password_require_lowercase();
    static bool get_password_require_digit();
    static bool get_password_require_special();
    static bool is_registration_enabled() { return get_enable_registration(); }
    // (true, "") or (false, the reason translated into the request language).
    static std::pair<bool, std::string> validate_password_strength(const std::string& password);
    static nlohmann::json get_all_security_configs();
};

// Character classes of passwords, over the code points of UTF-8 text.
namespace password_chars {
std::size_t length(const std::string& text);
bool has_upper(const std::string& text);          // any cased capital letter (Unicode)
bool has_lower(const std::string& text);          // any cased small letter (Unicode)
bool has_digit(const std::string& text);          // decimal or other digits (superscripts too)
bool has_decimal_digit(const std::string& text);  // decimal digits of any script
bool has_ascii_upper(const std::string& text);
bool has_ascii_lower(const std::string& text);
}  // namespace password_chars

}  // namespace quorvel::accounts

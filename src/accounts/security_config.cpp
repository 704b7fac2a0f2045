/*
 * Turns stored security settings into usable numbers and switches, and applies them to passwords.
 * A getter goes through number_setting or switch_setting to read_setting, and whatever is missing,
 * unreadable or out of range ends as the getter's default. validate_password_strength combines
 * those getters with the Unicode tests of password_chars, which the request schemas use as well.
 * The code here keeps no values between calls, and reading needs the current store session.
 */
#include "accounts/security_config.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "core/settings.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "util/log.h"

namespace quorvel::accounts {

namespace password_chars {
namespace {
// Steps by code point, not by UTF-16 unit, so a letter stored as a surrogate pair is tested whole.
// Stops at the first match; empty text answers false.
bool any_code_point(const std::string& text, const std::function<bool(UChar32)>& pred) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        if (pred(u.char32At(i))) return true;
    return false;
}
}  // namespace

// Counts code points, not visible characters: "é" is 1 when precomposed and 2 when written as "e"
// plus a combining accent.
std::size_t length(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    return static_cast<std::size_t>(u.countChar32());
}
bool has_upper(const std::string& text) {
    return any_code_point(text, [](UChar32 c) { return u_isUUppercase(c); });
}
bool has_lower(const std::string& text) {
    return any_code_point(text, [](UChar32 c) { return u_isULowercase(c); });
}
// Wider than has_decimal_digit: "²" has the numeric type of a digit and passes here, but is not a
// decimal digit number and fails there. A Roman numeral sign passes neither.
bool has_digit(const std::string& text) {
    return any_code_point(text, [](UChar32 c) {
        int t = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
        return t == U_NT_DECIMAL || t == U_NT_DIGIT;
    });
}
bool has_decimal_digit(const std::string& text) {
    return any_code_point(text, [](UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; });
}
// Scanning bytes is enough, because every byte of a multi-byte UTF-8 character is 0x80 or above
// and cannot look like an ASCII letter.
bool has_ascii_upper(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}
bool has_ascii_lower(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 'a' && c <= 'z') return true;
    return false;
}
}  // namespace password_chars

namespace {

// A missing row, a stored null and a failed read all come back as nullopt, so callers fall back
// the same way; only the failure is logged.
std::optional<nlohmann::json> read_setting(const char* key) {
    try {
        auto v = core::get_config(store::session(), key, nullptr);
        if (v.is_null()) return std::nullopt;
        return v;
    } catch (const std::exception& e) {
        QV_ERROR(std::string("读取安全配置失败 ") + key + ": " + e.what());
        return std::nullopt;
    }
}

// Accepts several stored forms of a whole number: true gives 1, 12.9 gives 12, " 12 " gives 12.
// Text such as "12.5", "12abc" or a lone "+" gives nothing.
std::optional<long long> setting_whole_number(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        const char* ws = " \t\r\n\f\v";
        auto b = s.find_first_not_of(ws);
        if (b == std::string::npos) return std::nullopt;
        s = s.substr(b, s.find_last_not_of(ws) - b + 1);
        std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
        if (i >= s.size()) return std::nullopt;
        // Every character is tested because stoll stops quietly at the first non-digit and would
        // read "12abc" as 12.
        for (std::size_t k = i; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
        // Digits alone can still exceed a long long; stoll then throws, and the setting counts as
        // unreadable.
        try {
            return std::stoll(s);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

int number_setting(const char* key, int fallback, long long low, long long high) {
    auto v = read_setting(key);
    if (!v) return fallback;
    auto n = setting_whole_number(*v);
    if (!n) {
        QV_ERROR(std::string("安全配置 ") + key + " 的值无法解析为整数：" + v->dump() +
                 "，使用默认值");
        return fallback;
    }
    // A value outside the range is replaced by the default, not moved to the nearest bound: a
    // minimum length of 60 gives 8, not 50. The comparison runs on the long long, before the
    // narrowing to int.
    if (*n < low || *n > high) {
        QV_WARNING(std::string("安全配置 ") + key + " 超出范围：" + std::to_string(*n) +
                   "，使用默认值");
        return fallback;
    }
    return static_cast<int>(*n);
}

// Non-boolean values count by being non-zero or non-empty. A string is judged by its length alone,
// so "0" and "false" are both on.
bool switch_setting(const char* key, bool fallback) {
    auto v = read_setting(key);
    if (!v) return fallback;
    const auto& x = *v;
    if (x.is_boolean()) return x.get<bool>();
    if (x.is_number()) return x.get<double>() != 0;
    if (x.is_string()) return !x.get<std::string>().empty();
    if (x.is_array() || x.is_object()) return !x.empty();
    return fallback;
}

}  // namespace

int SecurityConfigService::get_password_min_length() {
    return number_setting(KEY_PASSWORD_MIN_LENGTH, DEFAULT_PASSWORD_MIN_LENGTH, 6, 50);
}
int SecurityConfigService::get_session_timeout_minutes() {
    // The upper bound is one week in minutes: 7 * 24 * 60 = 10080.
    return number_setting(KEY_SESSION_TIMEOUT, DEFAULT_SESSION_TIMEOUT, 5, 10080);
}
bool SecurityConfigService::get_enable_2fa() {
    return switch_setting(KEY_ENABLE_2FA, false);
}
bool SecurityConfigService::get_enable_registration() {
    // Unlike the other switches this one defaults to on, so a missing or unreadable row leaves
    // sign-up open.
    return switch_setting(KEY_ENABLE_REGISTRATION, true);
}
bool SecurityConfigService::get_password_require_uppercase() {
    return switch_setting(KEY_PASSWORD_REQUIRE_UPPERCASE, false);
}
bool SecurityConfigService::get_password_require_lowercase() {
    return switch_setting(KEY_PASSWORD_REQUIRE_LOWERCASE, false);
}
bool SecurityConfigService::get_password_require_digit() {
    return switch_setting(KEY_PASSWORD_REQUIRE_DIGIT, false);
}
bool SecurityConfigService::get_password_require_special() {
    return switch_setting(KEY_PASSWORD_REQUIRE_SPECIAL, false);
}

// Reports the first unmet rule only, with length tested first. With no rows stored, "password"
// passes here, while fixed_password_rule refuses it for lacking a capital; the two rules are
// independent.
std::pair<bool, std::string> SecurityConfigService::validate_password_strength(
    const std::string& password) {
    const int min_length = get_password_min_length();
    const bool upper = get_password_require_uppercase();
    const bool lower = get_password_require_lowercase();
    const bool digit = get_password_require_digit();
    const bool special = get_password_require_special();
    if (password_chars::length(password) < static_cast<std::size_t>(min_length))
        return {false, i18n::translate("password_min_length", {{"min_length", min_length}})};
    if (upper && !password_chars::has_upper(password))
        return {false, i18n::translate("password_require_uppercase")};
    if (lower && !password_chars::has_lower(password))
        return {false, i18n::translate("password_require_lowercase")};
    if (digit && !password_chars::has_digit(password))
        return {false, i18n::translate("password_require_digit")};
    // Only the listed ASCII characters count, so a space, "~" or a quotation mark does not satisfy
    // this rule.
    if (special && password.find_first_of(SPECIAL_CHARACTERS) == std::string::npos)
        return {false, i18n::translate("password_require_special")};
    return {true, ""};
}

// Reports effective values rather than stored ones: a minimum length stored as "abc" appears as 8.
nlohmann::json SecurityConfigService::get_all_security_configs() {
    return {{KEY_PASSWORD_MIN_LENGTH, get_password_min_length()},
            {KEY_SESSION_TIMEOUT, get_session_timeout_minutes()},
            {KEY_ENABLE_2FA, get_enable_2fa()},
            {KEY_ENABLE_REGISTRATION, get_enable_registration()},
            {KEY_PASSWORD_REQUIRE_UPPERCASE, get_password_require_uppercase()},
            {KEY_PASSWORD_REQUIRE_LOWERCASE, get_password_require_lowercase()},
            {KEY_PASSWORD_REQUIRE_DIGIT, get_password_require_digit()},
            {KEY_PASSWORD_REQUIRE_SPECIAL, get_password_require_special()}};
}

}  // namespace quorvel::accounts

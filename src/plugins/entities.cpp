/*
 * Converts plugin data between its stored form and its API form. Enumeration values are checked
 * against a fixed list and upper-cased for storage, then lower-cased again on output, while stored
 * times become UTC text. The row converters pick columns by name and pass enumerations through
 * api_enum and times through utc_time, leaving other columns as they are.
 */
#include "plugins/entities.h"

#include <algorithm>

#include "util/text.h"
#include "util/time.h"

namespace quorvel::plugins {

using core::member;

namespace {

// Changes only the ASCII letters a to z, whatever the locale: "kv" becomes "KV", and other bytes
// stay as they are.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

const std::vector<std::string>& plugin_types() {
    // Built once on the first call and then shared, so the returned reference stays valid for
    // later callers.
    static const std::vector<std::string> v = {"ui", "script"};
    return v;
}
const std::vector<std::string>& plugin_statuses() {
    static const std::vector<std::string> v = {"installed", "enabled", "disabled", "error"};
    return v;
}
const std::vector<std::string>& plugin_config_scopes() {
    static const std::vector<std::string> v = {"global", "base", "kv"};
    return v;
}
const std::vector<std::string>& run_statuses() {
    static const std::vector<std::string> v = {"running", "success", "failed", "timeout"};
    return v;
}

std::optional<std::string> stored_enum(const std::vector<std::string>& members,
                                       const Value& value) {
    // Null, numbers and other non-text values count as no member, and this test must precede
    // get_ref, which throws on a type mismatch.
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    // The match is exact and case-sensitive: "enabled" is accepted and gives "ENABLED", but
    // "ENABLED" itself is not a member.
    if (std::find(members.begin(), members.end(), text) == members.end()) return std::nullopt;
    return upper(text);
}

Value api_enum(const Value& stored) {
    if (!stored.is_string()) return stored;
    // Only the case changes; the text is not checked against a member list, so an unknown stored
    // name still comes out in lower case.
    return util::ascii_lower(stored.get<std::string>());
}

Value utc_time(const Value& stored) {
    if (!stored.is_string()) return nullptr;
    auto t = util::parse_time(stored.get<std::string>());
    // Text that cannot be parsed as a time is returned as stored instead of being lost as null.
    if (!t) return stored;
    // The offset is appended here, so iso_utc has to give text without one.
    return util::iso_utc(*t) + "+00:00";
}

// The list of name and value pairs becomes one JSON object. The manifest is passed on as the row
// holds it.
Value plugin_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"name", member(r, "name")},
            {"description", member(r, "description")},
            {"icon", member(r, "icon")},
            {"type", api_enum(member(r, "type"))},
            {"status", api_enum(member(r, "status"))},
            {"current_version", member(r, "current_version")},
            {"manifest", member(r, "manifest")},
            {"created_at", utc_time(member(r, "created_at"))},
            {"updated_at", utc_time(member(r, "updated_at"))}};
}

Value version_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"plugin_id", member(r, "plugin_id")},
            {"version", member(r, "version")},
            {"checksum", member(r, "checksum")},
            {"installed_at", utc_time(member(r, "installed_at"))}};
}

Value config_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"plugin_id", member(r, "plugin_id")},
            {"scope", api_enum(member(r, "scope"))},
            {"base_id", member(r, "base_id")},
            {"config", member(r, "config")},
            {"updated_by", member(r, "updated_by")},
            {"updated_at", utc_time(member(r, "updated_at"))}};
}

// The enabled column is passed on unchanged; it is not one of the enumerations and must not go
// through api_enum.
Value installation_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"plugin_id", member(r, "plugin_id")},
            {"base_id", member(r, "base_id")},
            {"enabled", member(r, "enabled")},
            {"installed_by", member(r, "installed_by")},
            {"installed_at", utc_time(member(r, "installed_at"))}};
}

// Output, result and error texts are copied whole, with no shortening here.
Value run_log_to_dict(const Value& r) {
    return {{"id", member(r, "id")},
            {"plugin_id", member(r, "plugin_id")},
            {"base_id", member(r, "base_id")},
            {"status", api_enum(member(r, "status"))},
            {"duration_ms", member(r, "duration_ms")},
            {"triggered_by", member(r, "triggered_by")},
            {"output", member(r, "output")},
            {"result", member(r, "result")},
            {"error_summary", member(r, "error_summary")},
            {"traceback_text", member(r, "traceback_text")},
            {"created_at", utc_time(member(r, "created_at"))}};
}

}  // namespace quorvel::plugins

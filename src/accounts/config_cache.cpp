/*
 * Serves settings from the system_configs table with Redis in front of it. A read tries Redis
 * first, falls back to the table, and then writes what it found back to Redis as JSON text. Redis
 * errors are logged and become a miss or a false result, so a read can still be answered from the
 * table. One setting can sit in two entries, its own and the grouped one, which is why
 * invalidation has to reach both. The public view is cut from the grouped settings by fixed lists
 * of names.
 */
#include "accounts/config_cache.h"

#include "cache/redis.h"
#include "store/database.h"
#include "store/schema.h"
#include "util/json_limits.h"
#include "util/log.h"

namespace quorvel::accounts {

namespace {

std::optional<std::string> redis_get(const std::string& key) {
    auto client = cache::redis_client();
    if (!client) return std::nullopt;
    try {
        auto v = client->command({"GET", key});
        // A reply that is not a string, such as the nil Redis sends for an unknown key, falls
        // through to nullopt and counts as a miss, just like an absent client or a failed command.
        if (v.is_string()) return v.get<std::string>();
    } catch (const std::exception& e) {
        QV_WARNING(std::string("[ConfigCache] 读取缓存失败：") + e.what());
    }
    return std::nullopt;
}

bool redis_set(const std::string& key, const std::string& text) {
    auto client = cache::redis_client();
    if (!client) return false;
    try {
        // Value and expiry go in one SET, so an entry cannot be left behind without a time limit.
        client->command(
            {"SET", key, text, "EX", std::to_string(ConfigCacheService::DEFAULT_CACHE_TTL)});
        return true;
    } catch (const std::exception& e) {
        QV_WARNING(std::string("[ConfigCache] 写入缓存失败：") + e.what());
        return false;
    }
}

}  // namespace

bool ConfigCacheService::redis_available() {
    return cache::redis_client() != nullptr;
}

// The `replace` handler writes U+FFFD for invalid UTF-8; the default handler would throw, and the
// setters call this outside the try in redis_set.
std::string ConfigCacheService::_serialize_value(const nlohmann::json& value) {
    // Characters outside ASCII are written as they are.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> ConfigCacheService::_deserialize_value(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    nlohmann::json parsed;
    // Text the parser rejects is handed back as a JSON string rather than dropped: a bare hello
    // reads as "hello".
    if (!util::parse_stored_json(*text, parsed)) return nlohmann::json(*text);
    return parsed;
}

std::optional<nlohmann::json> ConfigCacheService::get_all_configs_from_cache() {
    return _deserialize_value(redis_get(CONFIG_GROUP_KEY));
}

std::optional<nlohmann::json> ConfigCacheService::get_config_from_cache(const std::string& key) {
    return _deserialize_value(redis_get(CONFIG_CACHE_PREFIX + key));
}

bool ConfigCacheService::set_all_configs_to_cache(const nlohmann::json& configs) {
    return redis_set(CONFIG_GROUP_KEY, _serialize_value(configs));
}

bool ConfigCacheService::set_config_to_cache(const std::string& key, const nlohmann::json& value) {
    return redis_set(CONFIG_CACHE_PREFIX + key, _serialize_value(value));
}

nlohmann::json ConfigCacheService::get_all_configs() {
    // A cached value of another kind than an object is ignored and rebuilt from the table, because
    // callers look settings up by group name.
    if (auto cached = get_all_configs_from_cache(); cached && cached->is_object()) return *cached;
    nlohmann::json grouped = nlohmann::json::object();
    auto rows = store::select_rows(store::session(), "system_configs");
    for (const auto& row : rows) {
        // A row without a text group is filed under "basic". A row with group "security", key
        // "session_timeout" and value 30 ends up as grouped["security"]["session_timeout"] = 30.
        const std::string group =
            row["config_group"].is_string() ? row["config_group"].get<std::string>() : "basic";
        grouped[group][row["config_key"].get<std::string>()] = row["config_value"];
    }
    // redis_set checks for a client itself; asking once here spares serializing the rows when
    // there is none.
    if (redis_available()) {
        set_all_configs_to_cache(grouped);
        for (const auto& row : rows)
            set_config_to_cache(row["config_key"].get<std::string>(), row["config_value"]);
    }
    return grouped;
}

std::optional<nlohmann::json> ConfigCacheService::get_config(const std::string& key) {
    // A cached null is not accepted as an answer, so a setting whose value is null is read from
    // the table on each call.
    if (auto cached = get_config_from_cache(key); cached && !cached->is_null()) return cached;
    auto rows =
        store::select_rows(store::session(), "system_configs", "config_key = ?", {key}, "", 1);
    if (rows.empty()) return std::nullopt;
    nlohmann::json value = rows.front()["config_value"];
    set_config_to_cache(key, value);
    return value;
}

bool ConfigCacheService::invalidate_config_cache(const std::optional<std::string>& key) {
    auto client = cache::redis_client();
    if (!client) return false;
    try {
        if (key) client->command({"DEL", std::string(CONFIG_CACHE_PREFIX) + *key});
        // The grouped entry goes with or without a key, as it repeats the single values; left in
        // place, get_all_configs would keep returning the old value until it expires.
        client->command({"DEL", CONFIG_GROUP_KEY});
        return true;
    } catch (const std::exception& e) {
        QV_WARNING(std::string("[ConfigCache] 清除缓存失败：") + e.what());
        return false;
    }
}

bool ConfigCacheService::update_config(const std::string& key, const nlohmann::json&,
                                       const std::string&) {
    invalidate_config_cache(key);
    return true;
}

nlohmann::json ConfigCacheService::get_public_configs() {
    // These lists decide what may leave: a setting not named here stays out of the result even
    // when its group is copied. The second member of a pair is the default.
    static const std::vector<std::pair<const char*, nlohmann::json>> security = {
        {"enable_registration", true},
        {"password_min_length", 8},
        {"session_timeout", 60},
        {"password_require_uppercase", false},
        {"password_require_lowercase", false},
        {"password_require_digit", false},
        {"password_require_special", false}};
    static const std::vector<std::pair<const char*, nlohmann::json>> basic = {
        {"system_name", ""}, {"system_description", ""}};
    nlohmann::json all = get_all_configs();
    nlohmann::json out = nlohmann::json::object();
    auto copy = [&](const char* group, const auto& keys) {
        // A group missing from the settings is left out altogether, without defaults.
        if (!all.contains(group) || !all[group].is_object()) return;
        nlohmann::json g = nlohmann::json::object();
        // Defaults fill gaps inside a group that exists: if "security" holds just session_timeout
        // = 30, the result has 30 there and 8 for password_min_length. A stored null counts as
        // present and is kept.
        for (const auto& [k, def] : keys) g[k] = all[group].contains(k) ? all[group][k] : def;
        out[group] = g;
    };
    copy("security", security);
    copy("basic", basic);
    return out;
}

}  // namespace quorvel::accounts

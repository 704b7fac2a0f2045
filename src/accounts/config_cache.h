// Copies of the settings rows in Redis ("system:config:{key}" and "system:config:all",
// 86400 seconds), read through the process-wide Redis client at the moment of use; without a
// client every read goes to the database and cache writes are skipped.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::accounts {

struct ConfigCacheService {
    static constexpr const char* CONFIG_CACHE_PREFIX = "system:config:";
    static constexpr const char* CONFIG_GROUP_KEY = "system:config:all";
    static constexpr int DEFAULT_CACHE_TTL = 86400;

    static bool redis_available();
    static nlohmann::json get_all_configs();
    static std::optional<nlohmann::json> get_config(const std::string& key);
    static bool invalidate_config_cache(const std::optional<std::string>& key = std::nullopt);
    static bool update_config(const std::string& key, const nlohmann::json& value,
                              const std::string& group = "basic");
    static nlohmann::json get_public_configs();
    static std::optional<nlohmann::json> get_all_configs_from_cache();
    static std::optional<nlohmann::json> get_config_from_cache(const std::string& key);
    static bool set_all_configs_to_cache(const nlohmann::json& configs);
    static bool set_config_to_cache(const std::string& key, const nlohmann::json& value);
    static std::string _serialize_value(const nlohmann::json& value);
    static std::optional<nlohmann::json> _deserialize_value(const std::optional<std::string>& text);
};

}  // namespace quorvel::accounts

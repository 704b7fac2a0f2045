// Region lists for geolocation fields, read from operator-supplied JSON files through a cache
// keyed by each file's modification time, the map settings, and a client's approximate
// position from the map service's IP location.
#pragma once

#include <optional>
#include <string>

#include "core/model.h"
#include "web/http.h"

namespace quorvel::files {

using core::Value;

struct GeoService {
    static constexpr const char* LANG_ZH = "zh";
    static constexpr const char* LANG_EN = "en";

    // "zh" or "en" from an explicit value, else from the request's Accept-Language header.
    static std::string resolve_lang(const std::optional<std::string>& explicit_lang,
                                    const web::Request& request);
    // level: empty, "province", "city" or "district".
    static Value get_china_locations(const std::string& level, const std::string& lang);
    static Value get_regions(const std::string& lang);
    static Value get_map_config();
    static Value ip_locate(const web::Request& request);

    // The parsed file, served from the cache while its modification time is unchanged; null
    // when the file is missing or unreadable (failures are not cached).
    static std::shared_ptr<const nlohmann::ordered_json> read_data_file(
        const std::string& cache_key, const std::string& file_name);
    // The address sent to the map service: the forwarding headers count only when the direct
    // peer is a trusted proxy.
    static std::string client_address(const web::Request& request);
    // The position in a map-service answer, or null when none of its shapes fits.
    static Value position_from_answer(const nlohmann::json& answer);
};

}  // namespace quorvel::files

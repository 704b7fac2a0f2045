// geo_bp: region lists, map settings and IP location for signed-in users.
#include "access/guards.h"
#include "files/geo.h"
#include "files/route_groups.h"
#include "web/envelope.h"

namespace quorvel::files {

namespace {

using web::Request;
using web::Response;

Response ok(Value data) {
    return web::success_response(std::move(data), "fetched_successfully");
}

Response map_config(Request&) {
    return ok(GeoService::get_map_config());
}

// Surrounding whitespace and letter case are ignored before the level is checked, so " City "
// becomes "city", and blank text becomes the empty level.
Response china_locations(Request& request) {
    std::string level = request.arg("level").value_or("");
    std::size_t b = level.find_first_not_of(" \t\r\n\f\v"),
                e = level.find_last_not_of(" \t\r\n\f\v");
    level = b == std::string::npos ? "" : level.substr(b, e - b + 1);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 0x7F become where char is signed.
    for (auto& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Rejected here because get_china_locations does not check: it would treat an unknown level
    // like the empty one and return all three tiers.
    if (!level.empty() && level != "province" && level != "city" && level != "district")
        return web::error_response("invalid_parameter", 400);
    return ok(GeoService::get_china_locations(
        level, GeoService::resolve_lang(request.arg("lang"), request)));
}

Response regions(Request& request) {
    return ok(GeoService::get_regions(GeoService::resolve_lang(request.arg("lang"), request)));
}

Response locate(Request& request) {
    return ok(GeoService::ip_locate(request));
}

}  // namespace

// Each handler is wrapped in jwt_required at registration, so the handlers themselves make no
// sign-in check.
void install_geo_routes(web::Router& router, const std::string& prefix) {
    using access::jwt_required;
    router.get(prefix + "/geo/config", jwt_required(map_config));
    router.get(prefix + "/geo/china-locations", jwt_required(china_locations));
    router.get(prefix + "/geo/regions", jwt_required(regions));
    router.get(prefix + "/geo/locate", jwt_required(locate));
}

}  // namespace quorvel::files

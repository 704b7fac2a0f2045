/*
 * Serves place lists from JSON files and asks the map service where a client is. The list methods
 * pick a file by language, get its parsed tree from read_data_file, and copy only well-formed
 * entries into a fresh array, so bad data shortens the answer instead of failing it. Parsed trees
 * are shared by all requests through one cache behind a mutex. ip_locate runs in a fixed order:
 * key, client address, HTTP request, parsing, then position_from_answer; a failure at any of these
 * steps ends in the same "enabled: false" answer.
 */
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/server_config.h"
#include "files/geo.h"
#include "util/http_client.h"
#include "util/json_limits.h"
#include "util/log.h"
#include "util/text.h"
#include "web/guards.h"

namespace quorvel::files {

namespace {

using ojson = nlohmann::ordered_json;

// One parsed file. The path and modification time together decide whether the entry still applies.
struct CacheEntry {
    std::string path;
    std::int64_t mtime = 0;
    // Shared and const: a request still walking the old tree keeps it alive after another request
    // has replaced the entry.
    std::shared_ptr<const ojson> data;
};

// Guards the map behind cache(); hold it for a lookup or a store, not while reading or parsing a
// file.
std::mutex g_cache_mutex;
std::map<std::string, CacheEntry>& cache() {
    static std::map<std::string, CacheEntry> c;
    return c;
}

using util::trim;

std::string data_dir() {
    auto c = core::server_config();
    return c ? c->geo_data_dir : std::string();
}

std::string api_base() {
    auto c = core::server_config();
    // Trailing slashes go because ip_locate appends "/ip/location", which begins with its own.
    std::string base = c ? c->tianditu_api_base : std::string();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string access_key() {
    auto c = core::server_config();
    return c ? trim(c->tianditu_key) : std::string();
}

// The contains test must come before the indexing: operator[] on a const JSON object requires the
// key to exist.
bool has_name(const ojson& entry) {
    return entry.is_object() && entry.contains("name") && entry["name"].is_string() &&
           !entry["name"].get_ref<const std::string&>().empty();
}

// Returns a reference in both cases, so callers can loop without a null check. The shared empty
// array is static because a local one would be gone on return.
const ojson& children_of(const ojson& entry) {
    static const ojson none = ojson::array();
    auto it = entry.find("children");
    return it != entry.end() && it->is_array() ? *it : none;
}

// A coordinate as a number: a JSON number, or a text holding one; anything else fails.
std::optional<double> coordinate(const nlohmann::json& v) {
    double d = 0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        const std::string t = trim(v.get<std::string>());
        if (t.empty()) return std::nullopt;
        char* end = nullptr;
        errno = 0;
        d = std::strtod(t.c_str(), &end);
        // The whole text must be consumed, so "116.4" passes and "116.4E" fails; ERANGE catches
        // values too large or too small for a double.
        if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // strtod also accepts "inf" and "nan", which are no coordinates.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

nlohmann::json address_of(const nlohmann::json& holder) {
    auto it = holder.find("address");
    return it != holder.end() && it->is_string() ? *it : nlohmann::json("");
}

// Replaces every occurrence of the secret with three asterisks. The search resumes after them, so
// a secret that itself contains an asterisk cannot match its own replacement and loop forever.
std::string redact(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

Value disabled() {
    return {{"enabled", false}};
}

}  // namespace

std::string GeoService::resolve_lang(const std::optional<std::string>& explicit_lang,
                                     const web::Request& request) {
    // An explicit value settles the matter even when it is neither language: "en-GB" gives "en",
    // while "fr" gives "zh" without a look at the header.
    if (explicit_lang && !explicit_lang->empty()) {
        const std::string l = util::ascii_lower(trim(*explicit_lang));
        if (l == LANG_ZH || l == LANG_EN) return l;
        return l.rfind("en", 0) == 0 ? LANG_EN : LANG_ZH;
    }
    // Only the start of the header counts and weights are ignored: "zh-CN,en;q=0.9" gives "zh".
    if (auto header = request.headers.get("Accept-Language"))
        return util::ascii_lower(trim(*header)).rfind("en", 0) == 0 ? LANG_EN : LANG_ZH;
    return LANG_ZH;
}

std::shared_ptr<const nlohmann::ordered_json> GeoService::read_data_file(
    const std::string& cache_key, const std::string& file_name) {
    const std::string path = data_dir() + "/" + file_name;
    struct stat st {};
    std::int64_t mtime = 0;
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file is an ordinary state and is not logged. Other stat failures go on with a
        // time of 0, so that the attempt to open the file can log the problem.
        if (errno == ENOENT || errno == ENOTDIR) return nullptr;
    } else {
        // Whole nanoseconds, so that two saves within one second can still be told apart.
        mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    {
        std::lock_guard lock(g_cache_mutex);
        auto it = cache().find(cache_key);
        // The path is compared too, since a changed data directory could hold a different file
        // with the same modification time.
        if (it != cache().end() && it->second.mtime == mtime && it->second.path == path)
            return it->second.data;
    }
    // Parsed outside the lock: two requests meeting a stale entry may both parse, and the last
    // store wins.
    auto data = std::make_shared<ojson>();
    try {
        std::ifstream f(path, std::ios::binary);
        if (!f) throw std::runtime_error("cannot open the file");
        std::ostringstream text;
        text << f.rdbuf();
        if (util::parse_json(text.str(), *data, util::kStoredJsonDepth) != util::JsonParse::Ok)
            throw std::runtime_error("not valid JSON");
    } catch (const std::exception& e) {
        QV_ERROR("[GeoService] 读取地理数据文件失败 " + path + ": " + e.what());
        return nullptr;
    }
    std::lock_guard lock(g_cache_mutex);
    // The time stored was taken before the read. If the file is replaced in between, the entry
    // carries the older time and the next call parses again.
    cache()[cache_key] = {path, mtime, data};
    return data;
}

// The level sets the depth: "province" gives no children, "city" stops at cities, and any other
// value goes down to districts. An unusable file gives an empty array.
Value GeoService::get_china_locations(const std::string& level, const std::string& lang) {
    const std::string file = lang == LANG_EN ? "en-location.json" : "cn-location.json";
    auto tree = read_data_file("cn-location-" + lang, file);
    Value out = Value::array();
    if (!tree || !tree->is_object()) return out;
    for (const ojson& province : children_of(*tree)) {
        // A nameless entry is dropped together with everything below it.
        if (!has_name(province)) continue;
        Value item = {{"name", province["name"]}};
        auto alpha = province.find("alphabetic");
        // Copied with whatever JSON type the file gives it; a null or empty value leaves the key
        // out of the answer.
        if (alpha != province.end() && !alpha->is_null() &&
            !(alpha->is_string() && alpha->get_ref<const std::string&>().empty()))
            item["alphabetic"] = *alpha;
        if (level != "province") {
            Value cities = Value::array();
            for (const ojson& city : children_of(province)) {
                if (!has_name(city)) continue;
                Value c = {{"name", city["name"]}};
                if (level != "city") {
                    Value districts = Value::array();
                    for (const ojson& district : children_of(city))
                        if (has_name(district)) districts.push_back({{"name", district["name"]}});
                    c["children"] = std::move(districts);
                }
                cities.push_back(std::move(c));
            }
            item["children"] = std::move(cities);
        }
        out.push_back(std::move(item));
    }
    return out;
}

Value GeoService::get_regions(const std::string& lang) {
    const std::string file =
        lang == LANG_EN ? "en-region-location.json" : "cn-region-location.json";
    auto regions = read_data_file("region-" + lang, file);
    Value out = Value::array();
    if (!regions || !regions->is_object()) return out;
    // ordered_json keeps the file's key order, so regions come out as the file lists them. A
    // region whose array has no usable names still appears, with empty items.
    for (auto it = regions->begin(); it != regions->end(); ++it) {
        if (!it.value().is_array()) continue;
        Value items = Value::array();
        for (const ojson& name : it.value())
            if (name.is_string() && !name.get_ref<const std::string&>().empty())
                items.push_back(name.get<std::string>());
        out.push_back({{"name", it.key()}, {"items", std::move(items)}});
    }
    return out;
}

Value GeoService::get_map_config() {
    const std::string key = access_key();
    return {
        {"provider", "tianditu"}, {"apiBase", api_base()}, {"key", key}, {"enabled", !key.empty()}};
}

std::string GeoService::client_address(const web::Request& request) {
    auto c = core::server_config();
    const bool trusted = !request.peer_address.empty() && c &&
                         web::is_trusted_proxy(request.peer_address, c->trusted_proxies);
    if (trusted) {
        if (auto xff = request.headers.get("X-Forwarded-For")) {
            // The leftmost entry of the list is taken: "a, b" gives "a". A blank one falls through
            // to the next header.
            std::string first = trim(xff->substr(0, xff->find(',')));
            if (!first.empty()) return first;
        }
        if (auto real = request.headers.get("X-Real-IP")) {
            std::string v = trim(*real);
            if (!v.empty()) return v;
        }
    }
    return request.peer_address;
}

// Tries three shapes in turn: result.location, result.lonlat, then lng and lat at the top level. A
// shape with an unreadable coordinate does not end the search; the next one is tried.
Value GeoService::position_from_answer(const nlohmann::json& answer) {
    if (!answer.is_object()) return nullptr;
    auto make = [](double lng, double lat, nlohmann::json address) {
        return Value{{"enabled", true},
                     {"lng", lng},
                     {"lat", lat},
                     {"address", std::move(address)},
                     {"source", "ip"}};
    };
    auto result = answer.find("result");
    if (result != answer.end() && result->is_object()) {
        auto location = result->find("location");
        if (location != result->end() && location->is_object() && location->contains("lng") &&
            location->contains("lat")) {
            auto lng = coordinate((*location)["lng"]), lat = coordinate((*location)["lat"]);
            if (lng && lat) return make(*lng, *lat, address_of(*result));
        }
        auto lonlat = result->find("lonlat");
        if (lonlat != result->end() && lonlat->is_string()) {
            const std::string text = lonlat->get<std::string>();
            const auto comma = text.find(',');
            // Exactly one comma is required: "116.4,39.9" gives longitude 116.4 and latitude 39.9,
            // while a third part rejects the text.
            if (comma != std::string::npos && text.find(',', comma + 1) == std::string::npos) {
                auto lng = coordinate(text.substr(0, comma)),
                     lat = coordinate(text.substr(comma + 1));
                if (lng && lat) return make(*lng, *lat, address_of(*result));
            }
        }
    }
    if (answer.contains("lng") && answer.contains("lat")) {
        auto lng = coordinate(answer["lng"]), lat = coordinate(answer["lat"]);
        if (lng && lat) return make(*lng, *lat, address_of(answer));
    }
    return nullptr;
}

Value GeoService::ip_locate(const web::Request& request) {
    const std::string key = access_key();
    if (key.empty()) return disabled();
    const std::string address = client_address(request);
    if (address.empty()) return disabled();
    util::HttpGet get;
    get.url = api_base() + "/ip/location?tk=" + util::url_encode(key) +
              "&ip=" + util::url_encode(address);
    get.user_agent = "Quorvel";
    get.timeout = std::chrono::seconds(5);
    get.max_body = 1 << 20;
    util::HttpReply reply = util::http_get(get);
    nlohmann::json answer;
    // A parse failure sets only the error text and leaves ok true, which is why the next test
    // looks at both.
    if (reply.ok && util::parse_json(reply.body, answer) != util::JsonParse::Ok)
        reply.error = "the answer is not JSON";
    if (!reply.ok || !reply.error.empty()) {
        // Neither the address nor the key reaches the log.
        QV_ERROR("[GeoService] 天地图 IP 定位请求失败: " + redact(reply.error, key));
        return disabled();
    }
    Value position = position_from_answer(answer);
    return position.is_null() ? disabled() : position;
}

}  // namespace quorvel::files

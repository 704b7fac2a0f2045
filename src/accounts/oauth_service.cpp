/*
 * Registers client applications and turns a client id and secret into a signed token that can
 * later be revoked. An application row stores a scrypt hash and blank-joined scopes; verify_secret
 * checks a secret against that hash, and the row it returns goes to issue_token, which signs a
 * token and records its jti. Revocation starts from that record and spreads to a blocklist table
 * and, when available, a Redis set. Changes go through store::write_unit and are followed by an
 * audit row written in a unit of its own. Nothing is kept in memory between calls; the database
 * and Redis hold the shared state.
 */
#include "accounts/oauth_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "access/tokens.h"
#include "accounts/common.h"
#include "cache/redis.h"
#include "core/bases.h"
#include "core/model.h"
#include "core/server_config.h"
#include "store/database.h"
#include "store/lookup_cache.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/log.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace quorvel::accounts {

using access::create_token;
using access::decode_token;
using access::TokenCheck;

namespace {

using store::Value;

// scrypt cost: 2^15 rounds of 8-block mixing, one lane, 64-byte digest.
constexpr std::uint64_t kScryptN = 32768;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
// In bytes; written as hex, the digest takes 128 characters of the stored text.
constexpr std::size_t kDigestLength = 64;

// Returns raw bytes, which may include zeros and unprintable values, so callers encode them or map
// them to letters. A failing generator throws instead of letting a predictable value through.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

// Two lower-case digits per byte, high half first: 0xAF gives "af". The loop variable must be
// unsigned, since a negative char would index before the table. check_client_secret compares this
// text directly, so a change of letter case would break every stored hash.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Gives 16 letters and digits. The alphabet has no '$', which check_client_secret relies on when
// it splits the stored text.
std::string random_salt() {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string salt;
    while (salt.size() < 16) {
        unsigned char b = static_cast<unsigned char>(random_bytes(1)[0]);
        // 248 is 4 * 62, so each of the 62 characters is reached by exactly four byte values.
        // Bytes 248 to 255 are drawn again; taking them modulo 62 would make the first eight
        // letters more likely than the rest.
        if (b < 248) salt.push_back(alphabet[b % alphabet.size()]);
    }
    return salt;
}

// Returns the raw 64-byte digest, or nothing when the costs are out of range or OpenSSL fails. N
// must be a power of two, which n & (n - 1) tests: 32768 & 32767 is 0, while 3 & 2 is 2 and is
// refused.
std::optional<std::string> scrypt(const std::string& secret, const std::string& salt,
                                  std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    // Refuse cost parameters that would make a stored text exhaust the machine.
    if (n < 2 || (n & (n - 1)) != 0 || n > (1u << 20) || r < 1 || r > 32 || p < 1 || p > 16)
        return std::nullopt;
    std::string out(kDigestLength, '\0');
    // The large work area takes 128 * r * N bytes, 32 MiB at the default costs; doubling it and
    // adding 1 MiB gives a 65 MiB limit. An explicit limit is needed because OpenSSL's default of
    // 32 MiB leaves no room for the smaller buffers. At the upper bounds the product is 2^33, so
    // it cannot overflow 64 bits.
    const std::uint64_t maxmem = 128 * r * n * 2 + 1024 * 1024;
    if (EVP_PBE_scrypt(secret.data(), secret.size(),
                       reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                       maxmem, reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1)
        return std::nullopt;
    return out;
}

using util::trim;

// Turns the blank-joined column back into the array that clients see; a text without scopes
// becomes an empty array, not null.
json scope_list(const Value& stored) {
    json out = json::array();
    for (auto& s : split_blanks(core::string_or_empty(stored))) out.push_back(s);
    return out;
}

// Seconds of a stored time since the epoch.
std::optional<double> epoch_of(const Value& stored) {
    // A missing or unreadable time gives nothing, which revoke_record then treats as one second of
    // remaining life.
    if (!stored.is_string()) return std::nullopt;
    auto t = util::parse_time(stored.get<std::string>());
    if (!t) return std::nullopt;
    return std::chrono::duration<double>(t->time_since_epoch()).count();
}

// 16 random bytes make 32 hex digits, so an id has 35 characters with its prefix.
std::string new_client_id() {
    return "oa_" + hex(random_bytes(16));
}

// The plain secret exists only in the caller's hands: create_app and reset_secret return it and
// store its hash.
std::string new_client_secret() {
    return "os_" + core::url_safe_token();
}

// Names of bases by id text, read with one query.
std::map<std::string, std::string> base_names(const std::set<std::string>& ids) {
    std::map<std::string, std::string> out;
    std::string marks;
    store::Params params;
    for (const auto& id : ids) {
        // Ids that are not UUIDs are dropped before the query, so they are simply absent from the
        // result, as are bases that fail the kBaseInUse condition.
        auto canonical = util::canonical_uuid(id);
        if (!canonical) continue;
        // One placeholder per parameter, kept in step with the push below: two ids give "?, ?".
        // The ids themselves never enter the SQL text.
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(*canonical);
    }
    // With no usable id the condition would read "IN ()", which standard SQL does not accept.
    if (marks.empty()) return out;
    for (const auto& b : store::select_rows(
             store::session(), "bases", "id IN (" + marks + ") AND " + core::kBaseInUse, params))
        out[core::string_or_empty(b["id"])] = core::string_or_empty(b["name"]);
    // Keys are the ids as the database returns them, while callers look up canonical ids, so
    // stored ids must have the canonical form.
    return out;
}

// Builds the outward form of an application row. client_secret_hash is not copied, and
// client_secret appears only when the caller passes the plain text. The names map must already
// cover the row's bases; base_ids_of and base_names prepare it.
json to_dict(const Value& app, const std::map<std::string, std::string>& names,
             const std::optional<std::string>& secret) {
    json bases = app["allowed_bases"].is_array() ? app["allowed_bases"] : json::array();
    json shown = json::array();
    for (const auto& b : bases) {
        const std::string id = b.is_string() ? b.get<std::string>() : b.dump();
        auto canonical = util::canonical_uuid(id);
        auto it = canonical ? names.find(*canonical) : names.end();
        // allowed_base_names runs parallel to allowed_bases, entry for entry. A base without a
        // known name, such as one no longer in use, shows its id so that the positions still
        // match.
        shown.push_back(it == names.end() ? id : it->second);
    }
    json d = {{"id", app["id"]},
              {"app_name", app["app_name"]},
              {"client_id", app["client_id"]},
              {"owner_id", app["owner_id"]},
              {"callback_url", app["callback_url"]},
              {"allowed_bases", bases},
              {"allowed_base_names", shown},
              {"scopes", scope_list(app["scopes"])},
              {"is_active", app["is_active"]},
              {"created_at", core::iso_time(app["created_at"])},
              {"updated_at", core::iso_time(app["updated_at"])}};
    if (secret) d["client_secret"] = *secret;
    return d;
}

// Gathers the ids of all the applications into one set, so that a base shared by several is looked
// up once.
std::set<std::string> base_ids_of(const std::vector<json>& apps) {
    std::set<std::string> ids;
    for (const auto& a : apps)
        if (a["allowed_bases"].is_array())
            for (const auto& b : a["allowed_bases"])
                if (b.is_string()) ids.insert(b.get<std::string>());
    return ids;
}

// Revokes one stored token record; false when it was revoked already.
bool revoke_record(const Value& record) {
    // The flag on the record decides the result and is written first. What follows only spreads
    // the revocation: failures there are logged and the function still returns true.
    if (record["revoked"] == true) return false;
    auto& s = store::session();
    store::write_unit([&] {
        store::update_row(s, "api_app_tokens", record["id"], {{"revoked", true}});
    });
    const std::string jti = core::string_or_empty(record["jti"]);
    try {
        // Looks before inserting so that a jti already on the blocklist does not get a second row.
        if (s.execute("SELECT 1 FROM token_blocklist WHERE jti = ?", {jti}).empty()) {
            store::write_unit([&] {
                // The blocklist's user column names the application: the token has no user.
                store::insert_row(s, "token_blocklist",
                                  {{"jti", jti},
                                   {"token_type", "app"},
                                   {"user_id", record["app_id"]},
                                   {"expires_at", record["expires_at"]}});
            });
        }
    } catch (const std::exception& e) {
        QV_WARNING(std::string("[OAuthApp] 写入 TokenBlocklist 失败：") + e.what());
    }
    // Redis is optional; without a client the table rows alone carry the revocation.
    if (auto redis = cache::redis_client()) {
        try {
            auto expires = epoch_of(record["expires_at"]);
            long long remaining = expires ? static_cast<long long>(*expires) - now_seconds() : 1;
            // At least one second, because EXPIRE with zero or a negative time deletes the key,
            // and with it every other revoked jti in the set. A token that expired a minute ago
            // gives -60 and is raised to 1.
            if (remaining < 1) remaining = 1;
            // Must come before EXPIRE, which has no effect on a key that does not exist yet.
            redis->command({"SADD", "oauth:revoked_jti", jti});
            store::lookups_changed();
            auto ttl = redis->command({"TTL", "oauth:revoked_jti"});
            // Redis answers -1 for a key without expiry, as just after SADD created it, so a new
            // set always receives one.
            const long long current = ttl.is_number() ? ttl.get<long long>() : -1;
            // All jtis share the one expiry of the set, so it may only grow. With 5000 seconds
            // left, a token with 300 to go changes nothing; the other way round the set is
            // extended to 5000. Shortening it would forget tokens that are still valid.
            if (remaining > current)
                redis->command({"EXPIRE", "oauth:revoked_jti", std::to_string(remaining)});
        } catch (const std::exception&) {
            QV_WARNING("[OAuthApp] Redis 写入 jti 黑名单失败：jti=" + jti);
        }
    }
    return true;
}

}  // namespace

// The costs and salt travel inside the text, so raising the constants affects new hashes while old
// ones still verify. New costs must stay within the bounds in scrypt, or this throws. A fresh salt
// makes two hashes of one secret differ, so they can be compared only through check_client_secret.
std::string hash_client_secret(const std::string& secret) {
    const std::string salt = random_salt();
    auto digest = scrypt(secret, salt, kScryptN, kScryptR, kScryptP);
    if (!digest) throw std::runtime_error("scrypt failed");
    return "scrypt:" + std::to_string(kScryptN) + ":" + std::to_string(kScryptR) + ":" +
           std::to_string(kScryptP) + "$" + salt + "$" + hex(*digest);
}

// Recomputes the digest with the costs and salt found in the stored text, not with the current
// constants. Malformed text, an empty one included, gives false and not an exception.
bool check_client_secret(const std::string& stored, const std::string& secret) {
    const auto first = stored.find('$');
    const auto second = stored.find('$', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    const std::string method = stored.substr(0, first);
    const std::string salt = stored.substr(first + 1, second - first - 1);
    const std::string expected = stored.substr(second + 1);
    unsigned long long n = 0, r = 0, p = 0;
    char tail = 0;
    // Exactly three conversions must succeed. The trailing %c catches leftovers:
    // "scrypt:32768:8:1" gives 3, "scrypt:32768:8:1x" gives 4 and "scrypt:32768:8" gives 2.
    if (std::sscanf(method.c_str(), "scrypt:%llu:%llu:%llu%c", &n, &r, &p, &tail) != 3)
        return false;
    auto digest = scrypt(secret, salt, n, r, p);
    if (!digest) return false;
    const std::string computed = hex(*digest);
    // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides. Its running time does not depend on where the texts differ, so it does not reveal how
    // many leading digits match.
    return computed.size() == expected.size() &&
           CRYPTO_memcmp(computed.data(), expected.data(), computed.size()) == 0;
}

// The single source of known scopes: is_valid_scope searches it, and normalise_scopes drops
// whatever it does not contain. The list is built on the first call and lives until the program
// ends, so the reference stays valid.
const std::vector<std::string>& OAuthAppService::OAUTH_SCOPES() {
    static const std::vector<std::string> scopes = {"base:read",   "table:read",   "table:write",
                                                    "record:read", "record:write", "field:read"};
    return scopes;
}

// An exact, case-sensitive match; "Base:Read" is unknown.
bool OAuthAppService::is_valid_scope(const std::string& scope) {
    const auto& all = OAUTH_SCOPES();
    return std::find(all.begin(), all.end(), scope) != all.end();
}

// Takes a blank-separated string or an array; anything else, null included, gives an empty text.
// Unknown scopes and repeats vanish without an error: "table:read bogus base:read table:read"
// becomes "table:read base:read".
std::string OAuthAppService::normalise_scopes(const json& scopes) {
    std::vector<std::string> given;
    if (scopes.is_string()) {
        given = split_blanks(scopes.get<std::string>());
    } else if (scopes.is_array()) {
        // Array elements are trimmed but not split, so the single element "base:read table:read"
        // matches no scope and is dropped.
        for (const auto& s : scopes)
            given.push_back(trim(s.is_string() ? s.get<std::string>() : s.dump()));
    }
    std::vector<std::string> kept;
    for (const auto& s : given)
        if (is_valid_scope(s) && std::find(kept.begin(), kept.end(), s) == kept.end())
            kept.push_back(s);
    std::string out;
    for (const auto& s : kept) out += (out.empty() ? "" : " ") + s;
    return out;
}

// Keeps the ids that base_names finds, using one query for the whole list. Matching goes by
// canonical form, yet the given text is what gets stored; repeats are kept, and input that is not
// an array gives an empty one.
json OAuthAppService::filter_bases(const json& bases) {
    json out = json::array();
    if (!bases.is_array()) return out;
    std::set<std::string> given;
    for (const auto& b : bases) given.insert(b.is_string() ? b.get<std::string>() : b.dump());
    auto names = base_names(given);
    for (const auto& b : bases) {
        const std::string id = b.is_string() ? b.get<std::string>() : b.dump();
        auto canonical = util::canonical_uuid(id);
        if (canonical && names.count(*canonical)) out.push_back(id);
    }
    return out;
}

json OAuthAppService::app_to_dict(const json& app, const std::optional<std::string>& secret) {
    return to_dict(app, base_names(base_ids_of({app})), secret);
}

// Collects the base ids of all rows first, so a list of any length costs one name query instead of
// one per application. Secrets are never included.
std::vector<json> OAuthAppService::apps_to_dicts(const std::vector<json>& apps) {
    auto names = base_names(base_ids_of(apps));
    std::vector<json> out;
    for (const auto& a : apps) out.push_back(to_dict(a, names, std::nullopt));
    return out;
}

// Describes the stored record, not the signed token, whose text is not in it. The record must be a
// complete row, since reading a missing key of a const json is undefined.
json OAuthAppService::token_to_dict(const json& token) {
    return {{"id", token["id"]},
            {"jti", token["jti"]},
            {"app_id", token["app_id"]},
            {"scope", scope_list(token["scope"])},
            {"expires_at", core::iso_time(token["expires_at"])},
            {"revoked", token["revoked"]},
            {"created_at", core::iso_time(token["created_at"])}};
}

json OAuthAppService::audit_to_dict(const json& entry) {
    return {{"id", entry["id"]},         {"app_id", entry["app_id"]},
            {"action", entry["action"]}, {"detail", entry["detail"]},
            {"ip", entry["ip"]},         {"created_at", core::iso_time(entry["created_at"])}};
}

std::pair<json, std::string> OAuthAppService::create_app(const std::string& owner_id,
                                                         const std::string& name,
                                                         const json& allowed_bases,
                                                         const json& scopes,
                                                         const json& callback_url, bool is_active) {
    const std::string secret = new_client_secret();
    auto& s = store::session();
    Value app;
    store::write_unit([&] {
        app = store::insert_row(s, "oauth_apps",
                                {{"app_name", name},
                                 {"client_id", new_client_id()},
                                 {"client_secret_hash", hash_client_secret(secret)},
                                 {"owner_id", owner_id},
                                 {"callback_url", callback_url},
                                 {"allowed_bases", filter_bases(allowed_bases)},
                                 {"scopes", normalise_scopes(scopes)},
                                 {"is_active", is_active}});
    });
    // Written after the insert because it needs the new row's id.
    write_audit(core::string_or_empty(app["id"]), "app_create", "创建应用 " + name, std::nullopt);
    return {app, secret};
}

// Lists pass through the same filters as in create_app. Null means "leave alone", while an empty
// list clears: {"scopes": []} stores an empty text and {"scopes": null} changes nothing. Tokens
// already issued keep the scope they were signed with.
std::optional<json> OAuthAppService::update_app(const std::string& app_id, const json& changes) {
    auto app = get_app(app_id);
    if (!app) return std::nullopt;
    Value set = Value::object();
    auto given = [&](const char* k) { return changes.contains(k) && !changes[k].is_null(); };
    if (given("app_name")) set["app_name"] = changes["app_name"];
    if (given("callback_url")) set["callback_url"] = changes["callback_url"];
    if (given("allowed_bases")) set["allowed_bases"] = filter_bases(changes["allowed_bases"]);
    if (given("scopes")) set["scopes"] = normalise_scopes(changes["scopes"]);
    if (given("is_active")) set["is_active"] = changes["is_active"];
    auto& s = store::session();
    store::write_unit([&] { store::update_row(s, "oauth_apps", (*app)["id"], set); });
    // Read again so that the caller gets the stored row, not the one from before the update.
    Value after = store::find_row(s, "oauth_apps", (*app)["id"]);
    write_audit(core::string_or_empty(after["id"]), "app_update",
                "更新应用 " + core::string_or_empty(after["app_name"]), std::nullopt);
    return after;
}

// An id that is not a UUID is answered like an unknown one, without a query.
std::optional<json> OAuthAppService::get_app(const std::string& app_id) {
    auto id = util::canonical_uuid(app_id);
    if (!id) return std::nullopt;
    Value row = store::find_row(store::session(), "oauth_apps", *id);
    if (row.is_null()) return std::nullopt;
    return row;
}

std::optional<json> OAuthAppService::get_app_by_client_id(const std::string& client_id) {
    auto rows =
        store::select_rows(store::session(), "oauth_apps", "client_id = ?", {client_id}, "", 1);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// Without an owner every application is listed; a malformed owner id gives an empty list, not all
// of them. The id in the sort order settles ties between equal creation times.
std::vector<json> OAuthAppService::list_apps(const std::optional<std::string>& owner_id) {
    if (!owner_id)
        return store::select_rows(store::session(), "oauth_apps", "", {},
                                  "created_at DESC, id DESC");
    auto id = util::canonical_uuid(*owner_id);
    if (!id) return {};
    return store::select_rows(store::session(), "oauth_apps", "owner_id = ?", {*id},
                              "created_at DESC, id DESC");
}

bool OAuthAppService::delete_app(const std::string& app_id) {
    auto app = get_app(app_id);
    if (!app) return false;
    auto& s = store::session();
    store::write_unit([&] { store::delete_with_cascades(s, "oauth_apps", (*app)["id"]); });
    // The application is gone by now, so the entry has no app_id and takes the name from the row
    // read before the deletion. It therefore shows up only in list_audit_logs without an id.
    write_audit(std::nullopt, "app_delete", "删除应用 " + core::string_or_empty((*app)["app_name"]),
                std::nullopt);
    return true;
}

// Replacing the hash makes the former secret fail from then on. Tokens issued earlier are not
// touched; revoke_all_app_tokens is the call for those.
std::optional<std::pair<json, std::string>> OAuthAppService::reset_secret(
    const std::string& app_id) {
    auto app = get_app(app_id);
    if (!app) return std::nullopt;
    const std::string secret = new_client_secret();
    auto& s = store::session();
    store::write_unit([&] {
        store::update_row(s, "oauth_apps", (*app)["id"],
                          {{"client_secret_hash", hash_client_secret(secret)}});
    });
    Value after = store::find_row(s, "oauth_apps", (*app)["id"]);
    write_audit(core::string_or_empty(after["id"]), "secret_reset",
                "重置应用 " + core::string_or_empty(after["app_name"]) + " 密钥", std::nullopt);
    return std::make_pair(after, secret);
}

// An unknown client, an inactive application and a wrong secret give the same empty result, so the
// caller cannot tell them apart.
std::optional<json> OAuthAppService::verify_secret(const std::string& client_id,
                                                   const std::string& secret) {
    auto app = get_app_by_client_id(client_id);
    if (!app || (*app)["is_active"] != true) return std::nullopt;
    if (!check_client_secret(core::string_or_empty((*app)["client_secret_hash"]), secret))
        return std::nullopt;
    return app;
}

// Neither the secret nor is_active is checked here, so verify_secret has to come first. With no
// scopes requested the token gets all that the application holds; otherwise it gets those both
// requested and held. Holding "table:write base:read" and asking for "table:read" and "base:read"
// yields "base:read". If nothing overlaps, the token is still issued, with an empty scope.
std::pair<std::string, json> OAuthAppService::issue_token(
    const json& app, const std::vector<std::string>& requested) {
    const std::vector<std::string> granted = split_blanks(core::string_or_empty(app["scopes"]));
    std::vector<std::string> wanted;
    if (requested.empty()) {
        wanted = granted;
    } else {
        json list = json::array();
        for (const auto& r : requested) list.push_back(r);
        wanted = split_blanks(normalise_scopes(list));
    }
    std::vector<std::string> effective;
    for (const auto& w : wanted)
        if (std::find(granted.begin(), granted.end(), w) != granted.end() &&
            std::find(effective.begin(), effective.end(), w) == effective.end())
            effective.push_back(w);
    // Sorting makes the scope text independent of the order of the request.
    std::sort(effective.begin(), effective.end());
    std::string scope;
    for (const auto& e : effective) scope += (scope.empty() ? "" : " ") + e;

    auto config = core::server_config();
    // In seconds; two hours when there is no server configuration.
    const long long lifetime = config ? config->open_api_token_expires : 7200;
    const std::string app_id = core::string_or_empty(app["id"]);
    const auto expires = util::now_utc() + std::chrono::seconds(lifetime);
    const std::string token = create_token(app_id, "access", lifetime,
                                           {{"client_id", app["client_id"]},
                                            {"app_id", app_id},
                                            {"scope", scope},
                                            {"token_type", "app"}});
    // create_token returns only the signed text, so it is decoded to learn its jti. The record
    // must carry that same jti, since revocation finds tokens by it; a token that does not decode
    // throws before any record is stored.
    TokenCheck decoded = decode_token(token, "");
    if (!decoded.ok()) throw std::runtime_error("issued token does not decode");
    auto& s = store::session();
    Value record;
    store::write_unit([&] {
        record = store::insert_row(s, "api_app_tokens",
                                   {{"jti", decoded.token->jti},
                                    {"app_id", app_id},
                                    {"scope", scope},
                                    {"expires_at", util::db_time(expires)},
                                    {"revoked", false}});
    });
    write_audit(app_id, "token_issue", "签发令牌 jti=" + decoded.token->jti, std::nullopt);
    return {token, record};
}

std::optional<json> OAuthAppService::get_token_by_jti(const std::string& jti) {
    auto rows = store::select_rows(store::session(), "api_app_tokens", "jti = ?", {jti}, "", 1);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

// False for an unknown jti and for one revoked before; neither leaves an audit entry.
bool OAuthAppService::revoke_token_by_jti(const std::string& jti) {
    auto record = get_token_by_jti(jti);
    if (!record || !revoke_record(*record)) return false;
    write_audit(core::string_or_empty((*record)["app_id"]), "token_revoke", "撤销令牌 jti=" + jti,
                std::nullopt);
    return true;
}

// Revokes tokens one by one, each with its own writes, so an exception midway leaves the earlier
// ones revoked. Expired tokens not yet revoked are included and counted. One audit entry covers
// the whole run, even when the count is 0; an unknown application returns 0 without an entry.
long long OAuthAppService::revoke_all_app_tokens(const std::string& app_id) {
    auto app = get_app(app_id);
    if (!app) return 0;
    long long count = 0;
    for (const auto& record :
         store::select_rows(store::session(), "api_app_tokens", "app_id = ? AND revoked = ?",
                            {(*app)["id"], false}, "created_at, id"))
        if (revoke_record(record)) ++count;
    write_audit(core::string_or_empty((*app)["id"]), "token_revoke_all",
                "撤销全部令牌（" + std::to_string(count) + " 个）", std::nullopt);
    return count;
}

// Does not check that the application exists: an unknown id gives an empty list, as a malformed
// one does. Expired tokens are listed too, since only the revoked flag is filtered.
std::vector<json> OAuthAppService::list_app_tokens(const std::string& app_id,
                                                   bool include_revoked) {
    auto id = util::canonical_uuid(app_id);
    if (!id) return {};
    if (include_revoked)
        return store::select_rows(store::session(), "api_app_tokens", "app_id = ?", {*id},
                                  "created_at DESC, id DESC");
    return store::select_rows(store::session(), "api_app_tokens", "app_id = ? AND revoked = ?",
                              {*id, false}, "created_at DESC, id DESC");
}

// A missing app_id or ip is stored as null. The address is cut to its first 64 bytes, and shorter
// ones are kept whole.
json OAuthAppService::write_audit(const std::optional<std::string>& app_id,
                                  const std::string& action, const std::string& detail,
                                  const std::optional<std::string>& ip) {
    auto& s = store::session();
    return store::write_unit([&] {
        return store::insert_row(s, "api_app_audit_logs",
                                 {{"app_id", app_id ? Value(*app_id) : Value()},
                                  {"action", action},
                                  {"detail", detail},
                                  {"ip", ip ? Value(ip->substr(0, 64)) : Value()}});
    });
}

// Without an id the newest entries of all applications are returned, including those with no
// app_id, such as deletions. The limit applies in both cases.
std::vector<json> OAuthAppService::list_audit_logs(const std::optional<std::string>& app_id,
                                                   int limit) {
    if (!app_id)
        return store::select_rows(store::session(), "api_app_audit_logs", "", {},
                                  "created_at DESC, id DESC", limit);
    auto id = util::canonical_uuid(*app_id);
    if (!id) return {};
    return store::select_rows(store::session(), "api_app_audit_logs", "app_id = ?", {*id},
                              "created_at DESC, id DESC", limit);
}

}  // namespace quorvel::accounts

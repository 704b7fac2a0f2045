/*
 * Creates, checks, counts and removes public links to dashboards, and gathers the table data a
 * shared dashboard shows. Share rows live in the database, while failed access codes and lockouts
 * live in the cache under keys made of token and client. A new share stores only a keyed digest of
 * its access code, and a visitor's code is digested the same way for comparison. Validating a
 * visit does not count it: record_access is a separate call, and the count it raises is what later
 * validations hold against the access limit.
 */
#include "sharing/dashboard_shares.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cmath>
#include <set>
#include <stdexcept>

#include "cache/cache.h"
#include "core/bases.h"
#include "core/fields.h"
#include "core/records.h"
#include "core/server_config.h"
#include "sharing/common.h"
#include "sharing/counters.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/errors.h"

namespace quorvel::sharing {

namespace {

std::string hmac_sha256(const std::string& key, const std::string& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len))
        throw std::runtime_error("HMAC failed");
    // The digest is raw bytes and may contain zeros, so the string is built with an explicit
    // length.
    return std::string(reinterpret_cast<const char*>(out), len);
}

// The key of the access-code digests, derived from the server's secret key.
std::string digest_key() {
    // Stored digests depend on this key. After a change of the server's secret or of the label
    // below, codes of existing shares with a stored digest no longer match.
    auto config = core::server_config();
    const std::string secret = config ? config->secret_key : std::string();
    return hmac_sha256(secret, "quorvel dashboard share access code");
}

// With both token and client in the key, failures of one client on one share neither lock out
// other clients nor affect that client's other shares.
std::string attempts_key(const std::string& token, const std::string& client) {
    return "share_access_code_attempts:" + token + ":" + client;
}
std::string lockout_key(const std::string& token, const std::string& client) {
    return "share_access_code_lockout:" + token + ":" + client;
}

// A share may hold its code as plain text or as a digest; either one makes it protected.
bool has_access_code(const Value& share) {
    return truthy(share.value("access_code", Value())) ||
           truthy(share.value("access_code_hash", Value()));
}

}  // namespace

// Neither the access code nor its digest goes into the result, only whether one exists. The
// permission is converted from its stored name to its outward value.
Value dashboard_share_to_dict(const Value& s) {
    return {{"id", s["id"]},
            {"dashboard_id", s["dashboard_id"]},
            {"share_token", s["share_token"]},
            {"title", s["title"]},
            {"description", s["description"]},
            {"has_access_code", has_access_code(s)},
            {"expires_at", s["expires_at"]},
            {"max_access_count", s["max_access_count"]},
            {"current_access_count", s["current_access_count"]},
            {"is_active", s["is_active"]},
            {"permission", core::share_permission_value(s["permission"])},
            {"created_at", core::iso_time(s["created_at"])},
            {"updated_at", core::iso_time(s["updated_at"])},
            {"last_accessed_at", core::iso_time(s["last_accessed_at"])},
            {"created_by", s["created_by"]}};
}

std::string DashboardShareService::generate_share_token() {
    return random_link_token();
}

std::string DashboardShareService::generate_access_code() {
    // Each digit from one random byte below 250 (rejection sampling keeps the digits uniform).
    std::string code;
    // Bytes 0 to 249 give each digit 25 times; using 250 to 255 as well would favour 0 to 5. Byte
    // 137 gives "7". Another 16 bytes are drawn if rejections leave the code short.
    while (code.size() < 6) {
        unsigned char b[16];
        if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("secure random source failed");
        for (unsigned char c : b) {
            if (c >= 250) continue;
            code += static_cast<char>('0' + c % 10);
            if (code.size() == 6) break;
        }
    }
    return code;
}

// The token is part of the message, so the same code on two shares gives different digests.
// Creation and validation must both go through here, or stored digests stop matching.
std::string DashboardShareService::access_code_digest(const std::string& share_token,
                                                      const std::string& code) {
    return util::hmac_sha256_hex(digest_key(), share_token + ":" + code);
}

// Returns the new row and the plain access code. The row keeps only the digest, so the caller has
// to pass the code on now; it cannot be read back later.
std::pair<Value, std::optional<std::string>> DashboardShareService::create_share(
    const std::string& dashboard_id, const std::string& user_id, const NewShare& settings) {
    if (settings.permission != "view" && settings.permission != "edit")
        throw std::invalid_argument("'" + settings.permission + "' is not a valid SharePermission");
    // The token comes before the code because the code's digest includes it.
    const std::string token = generate_share_token();
    std::optional<std::string> code;
    if (settings.require_access_code) code = generate_access_code();
    Value expires_at = nullptr;
    // Absent or zero hours leave the expiry null, meaning the share does not expire.
    if (settings.expires_in_hours && *settings.expires_in_hours != 0) {
        // Fractions of an hour count: 1.5 adds 5400 seconds. The result must fit a signed 32-bit
        // number, and this is checked before the cast, which also catches infinite and NaN input.
        const double at = std::floor(unix_now_exact() + *settings.expires_in_hours * 3600.0);
        if (!std::isfinite(at) || at > 2147483647.0 || at < -2147483648.0)
            throw std::out_of_range("expiry out of range");
        expires_at = static_cast<std::int64_t>(at);
    }
    Value share = store::write_unit([&](store::Session& s) {
        return store::insert_row(
            s, "dashboard_shares",
            {{"dashboard_id", dashboard_id},
             {"share_token", token},
             {"title", settings.title},
             {"description", settings.description},
             {"access_code", nullptr},
             {"access_code_hash", code ? Value(access_code_digest(token, *code)) : Value()},
             {"expires_at", expires_at},
             {"max_access_count",
              settings.max_access_count ? Value(*settings.max_access_count) : Value()},
             {"current_access_count", 0},
             {"is_active", true},
             {"permission", core::share_permission_name(settings.permission)},
             {"created_by", user_id}});
    });
    // Logs the ids only; the token and the code stay out of the log because they open the share.
    QV_INFO("[DashboardShareService] 创建仪表盘分享: share=" + core::text_of(share["id"]) +
            " dashboard=" + dashboard_id);
    return {share, code};
}

// Answers null when no row has the token; validate_share turns that into a refusal.
Value DashboardShareService::get_share_by_token(const std::string& token) {
    auto rows =
        store::select_rows(store::session(), "dashboard_shares", "share_token = ?", {token}, "", 1);
    return rows.empty() ? Value() : rows.front();
}

std::vector<Value> DashboardShareService::get_shares_by_dashboard(const std::string& dashboard_id) {
    return store::select_rows(store::session(), "dashboard_shares", "dashboard_id = ?",
                              {dashboard_id}, "created_at DESC");
}

// Checks the row first (present, active, not expired, under its limit) and the access code last,
// so a dead share is refused without touching the attempt counter. Refusals are thrown; a normal
// return means either a granted visit or, with requires_access_code set, that the visitor must
// still be asked for the code.
ShareVisit DashboardShareService::validate_share(const std::string& token,
                                                 const std::optional<Value>& access_code,
                                                 const std::string& client) {
    // These refusals share one message and status and differ only in the reason.
    const auto invalid = [](const char* reason) {
        return web::Refusal("invalid_authentication_token", 401, reason);
    };
    const auto too_many_attempts = [] {
        web::Refusal refusal("密码尝试次数过多，请稍后再试", 429, "access_code_locked");
        refusal.set_retry_after(ACCESS_CODE_LOCKOUT_SECONDS);
        return refusal;
    };
    Value share = get_share_by_token(token);
    if (share.is_null()) throw invalid("share_not_found");
    if (share["is_active"] != true) throw invalid("share_deactivated");
    const Value& expires = share["expires_at"];
    // Null and 0 both mean no expiry; otherwise the share ends once the clock has passed the
    // stored second.
    if (expires.is_number() && expires.get<std::int64_t>() != 0 &&
        unix_now_exact() > expires.get<double>())
        throw invalid("share_expired");
    const Value& max = share["max_access_count"];
    // Null and 0 both mean no limit. With a limit of 3, a count of 2 still passes and a count of 3
    // is refused.
    if (max.is_number() && max.get<std::int64_t>() != 0 &&
        share["current_access_count"].get<std::int64_t>() >= max.get<std::int64_t>())
        throw invalid("share_access_limit");
    if (has_access_code(share)) {
        // A missing code is a question to the visitor, not a failed attempt, so nothing is
        // counted.
        if (!access_code) return {.share = share, .requires_access_code = true};
        cache::Cache& c = cache::cache_or_local();
        // Tested before the code is compared, so during a lockout even the right code is refused.
        if (c.get(lockout_key(token, client))) throw too_many_attempts();
        bool right = false;
        // A code sent as another JSON type, such as a number, stays wrong and counts as a failed
        // attempt.
        if (access_code->is_string()) {
            const std::string given = access_code_digest(token, access_code->get<std::string>());
            // The stored digest takes precedence. A share that has only a plain code gets it
            // digested here, so both cases compare digests.
            const std::string stored =
                truthy(share.value("access_code_hash", Value()))
                    ? core::string_or_empty(share["access_code_hash"])
                    : access_code_digest(token, core::string_or_empty(share["access_code"]));
            // CRYPTO_memcmp takes the same time wherever the bytes differ. It reads given.size()
            // bytes from both sides, so the lengths have to be equal first.
            right = stored.size() == given.size() &&
                    CRYPTO_memcmp(stored.data(), given.data(), given.size()) == 0;
        }
        if (!right) {
            // Each failure renews the counter's time-out, so the count lapses only after a full
            // lockout period without another failure.
            const long long n = count_up(attempts_key(token, client), ACCESS_CODE_LOCKOUT_SECONDS);
            // The failure that reaches the maximum is itself answered with 429. Dropping the
            // counter lets the client start from zero once the lockout ends.
            if (n >= ACCESS_CODE_MAX_ATTEMPTS) {
                c.set(lockout_key(token, client), true, ACCESS_CODE_LOCKOUT_SECONDS);
                c.remove(attempts_key(token, client));
                throw too_many_attempts();
            }
            throw web::Refusal("访问密码错误", 400, "access_code_invalid");
        }
        // A right code clears earlier failures, so they do not add up across successful visits.
        c.remove(attempts_key(token, client));
        c.remove(lockout_key(token, client));
    }
    return {.share = share};
}

// Counts one visit and logs it; false means there is no such share. The access limit is not tested
// here, so validate_share has to come first.
bool DashboardShareService::record_access(const std::string& share_id, const std::string& client,
                                          const std::string& user_agent) {
    Value share = find_by_uuid("dashboard_shares", share_id);
    if (share.is_null()) return false;
    auto& s = store::session();
    store::write_unit([&] {
        // The addition happens inside the database, so simultaneous visits do not overwrite each
        // other's count.
        s.execute(
            "UPDATE dashboard_shares SET current_access_count = current_access_count + 1, "
            "last_accessed_at = ? WHERE id = ?",
            {util::db_time(util::now_utc()), store::check_uuid_value(share["id"])});
    });
    // Read again for the log, since the row loaded above still has the old count; it may be null
    // if the share was deleted in between.
    Value now = store::find_row(s, "dashboard_shares", share["id"]);
    std::string agent = user_agent.empty() ? std::string("unknown") : user_agent;
    // Cuts the agent to 200 UTF-8 characters, not bytes. Bytes of the form 10xxxxxx continue a
    // character and are not counted, so the cut falls where a character starts: with 201 two-byte
    // characters it lands at byte 400.
    std::size_t chars = 0, cut = agent.size();
    for (std::size_t i = 0; i < agent.size(); ++i) {
        if ((static_cast<unsigned char>(agent[i]) & 0xC0) == 0x80) continue;
        if (chars == 200) {
            cut = i;
            break;
        }
        ++chars;
    }
    agent.resize(cut);
    QV_INFO("[ShareAccess] share=" + share_id + " ip=" + client + " ua=" + agent +
            " count=" + core::value_text(now.is_null() ? Value() : now["current_access_count"]));
    return true;
}

// Keeps the row, so later visits are refused as share_deactivated; after delete_share they are
// refused as share_not_found.
bool DashboardShareService::deactivate_share(const std::string& share_id) {
    Value share = find_by_uuid("dashboard_shares", share_id);
    if (share.is_null()) return false;
    store::write_unit([&](store::Session& s) {
        store::update_row(s, "dashboard_shares", share["id"],
                          {{"is_active", false}, {"updated_at", util::db_time(util::now_utc())}});
    });
    return true;
}

bool DashboardShareService::delete_share(const std::string& share_id) {
    Value share = find_by_uuid("dashboard_shares", share_id);
    if (share.is_null()) return false;
    store::write_unit([&](store::Session& s) {
        store::delete_with_cascades(s, "dashboard_shares", share["id"]);
    });
    return true;
}

// Returns the tables that the dashboard's widgets refer to, each with its fields and records.
// Widgets that are not objects or carry no valid table id are skipped, and a widget list that is
// not an array gives an empty result.
Value DashboardShareService::collect_tables(const Value& dashboard) {
    Value out = Value::array();
    const Value widgets = core::json_or(dashboard["widgets"], Value::array());
    if (!widgets.is_array()) return out;
    // The set loads a table used by several widgets once, and it makes the output follow the ids
    // rather than the widgets. Lowercasing below lets two spellings of one UUID meet.
    std::set<std::string> ids;
    for (const Value& w : widgets) {
        if (!w.is_object()) continue;
        const Value id = w.value("tableId", Value());
        if (id.is_string() && util::is_hyphenated_uuid(id.get<std::string>()))
            ids.insert(core::lower(id.get<std::string>()));
    }
    auto& s = store::session();
    const std::string base_id = core::text_of(dashboard["base_id"]);
    for (const std::string& id : ids) {
        Value table = store::find_row(s, "tables", id);
        // A widget can name any table id, so tables outside the dashboard's own base are left out;
        // otherwise the share would expose their records.
        if (table.is_null() || core::text_of(table["base_id"]) != base_id) continue;
        Value entry = core::table_to_dict(s, table);
        Value fields = Value::array();
        for (const Value& f :
             store::select_rows(s, "fields", "table_id = ?", {table["id"]}, "\"order\""))
            fields.push_back(core::field_to_dict(f));
        Value records = Value::array();
        // Deleted records are left out, and each table contributes at most 1000 records, so larger
        // tables arrive incomplete.
        for (const Value& r : store::select_rows(s, "records", "table_id = ? AND is_deleted = ?",
                                                 {table["id"], false}, "", 1000))
            records.push_back(core::record_to_dict(r, table));
        entry["fields"] = std::move(fields);
        entry["records"] = std::move(records);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace quorvel::sharing

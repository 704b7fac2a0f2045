/*
 * Issues HS256-signed JSON Web Tokens and turns a request's bearer token into a TokenCheck that
 * holds either a verified token or a failure with its message. A request's token is looked up
 * first in the slot of the current request context, then among verifications kept in the process,
 * and only then decoded and tested for revocation. Revocation combines a Redis set, the
 * token_blocklist table and a per-user version counter in the cache. Generation numbers taken
 * before a verification tie a kept result to the state it was made from, so start_token_keeping
 * has to run before the token is decoded and its markers are read.
 */
#include "access/tokens.h"

#include <Poco/Base64Decoder.h>
#include <Poco/JWT/JWTException.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <Poco/Timestamp.h>

#include <chrono>
#include <sstream>

#include "access/kept_tokens.h"
#include "cache/cache.h"
#include "cache/redis.h"
#include "core/server_config.h"
#include "store/database.h"
#include "store/lookup_cache.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/time.h"
#include "util/uuid.h"
#include "web/context.h"
#include "web/route_guards.h"

namespace quorvel::access {

namespace {

using util::now_seconds;

// Turns the URL-safe alphabet back into the standard one and restores the padding that tokens
// leave out, since the decoder expects plain Base64: a text of 6 characters gets two '=' to reach
// 8.
std::string base64url_decode(std::string text) {
    for (auto& c : text) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (text.size() % 4 != 0) text.push_back('=');
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string out((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
    return out;
}

// A missing claim arrives here as null and becomes "", while any other non-string is kept as its
// JSON text, so a numeric subject 42 reads as "42".
std::string claim_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

// Fractions are cut off, so 3.7 gives 3, and a value that is no number gives 0.
long long claim_integer(const json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number()) return static_cast<long long>(v.get<double>());
    return 0;
}

// An absent entry counts as version 0, so a token without a version claim, also 0, is not older
// than it. A string such as "3" is converted too; text without a leading number makes std::stoll
// throw, which the caller has to handle.
long long cached_integer(const std::optional<json>& v) {
    if (!v || v->is_null()) return 0;
    if (v->is_number()) return claim_integer(*v);
    if (v->is_string()) return std::stoll(v->get<std::string>());
    throw std::runtime_error("token version entry is not a whole number");
}

}  // namespace

// Reads the configuration on each call and prefers jwt_secret_key over secret_key. Signing and
// verifying both use this function, so a changed key makes tokens signed under the earlier one
// fail verification.
std::string signing_key() {
    auto c = core::server_config();
    std::string key;
    if (c) key = c->jwt_secret_key.empty() ? c->secret_key : c->jwt_secret_key;
    if (key.empty())
        throw std::runtime_error("JWT_SECRET_KEY or SECRET_KEY must be set to sign tokens");
    return key;
}

std::string create_token(const std::string& subject, const std::string& type,
                         long long lifetime_seconds, const json& extra_claims) {
    Poco::JWT::Token token;
    token.setType("JWT");
    token.setSubject(subject);
    token.setId(util::uuid4());
    const long long now = now_seconds();
    token.payload().set("iat", static_cast<Poco::Int64>(now));
    token.payload().set("nbf", static_cast<Poco::Int64>(now));
    // With now at 1000 and a lifetime of 900 this is 1900, and decode_token already refuses the
    // token at second 1900 itself.
    token.payload().set("exp", static_cast<Poco::Int64>(now + lifetime_seconds));
    token.payload().set("type", type);
    // Extra claims are set last, so one named like a standard claim, "type" for example, replaces
    // it. The integer test must come before the general number test, which integers also pass;
    // arrays, objects and null are stored as JSON text.
    for (auto it = extra_claims.begin(); it != extra_claims.end(); ++it) {
        const json& v = it.value();
        if (v.is_string())
            token.payload().set(it.key(), v.get<std::string>());
        else if (v.is_boolean())
            token.payload().set(it.key(), v.get<bool>());
        else if (v.is_number_integer())
            token.payload().set(it.key(), static_cast<Poco::Int64>(v.get<long long>()));
        else if (v.is_number())
            token.payload().set(it.key(), v.get<double>());
        else
            token.payload().set(it.key(), v.dump());
    }
    Poco::JWT::Signer signer(signing_key());
    return signer.sign(token, Poco::JWT::Signer::ALGO_HS256);
}

long long current_token_version(const std::string& user_id) {
    return cached_integer(cache::cache().get(token_version_key(user_id)));
}

long long raise_token_version(const std::string& user_id) {
    // The counter is raised before the kept lookups are invalidated. In the opposite order, a
    // verification running between the two steps could read the old version and be kept as if it
    // were current.
    const long long version = cache::cache().increment(token_version_key(user_id), 1);
    // Kept verifications of the user's older tokens go, here and in the other processes.
    store::lookups_changed();
    return version;
}

namespace {

// Only ever clears `complete`, never sets it, so the caller must start it at true and can pass the
// same flag through several checks.
bool in_revoked_set(const std::string& jti, bool& complete) {
    auto redis = cache::redis_client();
    if (!redis) {
        // A client connected later reads the set again.
        complete = false;
        return false;
    }
    try {
        auto r = redis->command({"SISMEMBER", "oauth:revoked_jti", jti});
        return r.is_number() && r.get<long long>() == 1;
    } catch (const std::exception&) {
        complete = false;
        return false;  // an unreachable Redis counts as no marker
    }
}

}  // namespace

bool in_revoked_set(const std::string& jti) {
    bool complete = true;
    return in_revoked_set(jti, complete);
}

// Database errors pass through to the caller, which decides what an unreadable table means.
bool in_blocklist(const std::string& jti) {
    return !store::session().execute("SELECT 1 FROM token_blocklist WHERE jti = ?", {jti}).empty();
}

bool older_than_version_entry(long long token_version, const std::optional<std::string>& stored) {
    // Read as the cache reads its entries: text that is no JSON counts as no entry.
    std::optional<json> entry;
    if (stored) {
        // The third argument makes the parser return a discarded value instead of throwing on bad
        // text.
        json parsed = json::parse(*stored, nullptr, false);
        if (!parsed.is_discarded()) entry = std::move(parsed);
    }
    // With a stored "3", a token of version 2 is older and one of version 3 is not. A stored value
    // that is neither number, string nor null makes this throw.
    return token_version < cached_integer(entry);
}

bool is_token_revoked_by_claims(const std::string& jti, const std::string& subject,
                                long long token_version) {
    bool complete = true;
    return is_token_revoked_by_claims(jti, subject, token_version, complete);
}

// Asks the three sources in turn and stops at the first marker found. A source that cannot be read
// does not end the check: the later ones are still asked, and false with `complete` cleared means
// only that no readable source held a marker.
bool is_token_revoked_by_claims(const std::string& jti, const std::string& subject,
                                long long token_version, bool& complete) {
    // Application tokens revoked by their service.
    if (in_revoked_set(jti, complete)) return true;
    // Signed-out tokens.
    try {
        if (in_blocklist(jti)) return true;
    } catch (const std::exception& e) {
        complete = false;
        QV_ERROR_REPEATING(std::string("[JWT] 查询 TokenBlocklist 失败：") + e.what());
    }
    // Every token issued before the user's current version.
    try {
        // The comparison is strict, so tokens carrying the current version stay valid. A version
        // entry that cannot be converted also lands in the catch below.
        if (token_version < current_token_version(subject)) return true;
    } catch (const std::exception& e) {
        complete = false;
        QV_ERROR_REPEATING(std::string("[JWT] 检查令牌版本失败：") + e.what());
    }
    return false;
}

// Checks signature, payload, expiry and kind in that order and returns the first failure, so an
// expired token of the wrong kind is reported as expired. Revocation is not looked at here;
// verify_token and verify_request_token add it. An empty `kind` accepts every type.
TokenCheck decode_token(const std::string& text, const std::string& kind) {
    TokenCheck check;
    if (text.empty()) {
        check.failure = TokenFailure::Missing;
        check.message = "Missing Authorization Header";
        return check;
    }
    std::string key;
    try {
        // A missing key throws std::runtime_error, which none of the Poco catches below takes. It
        // therefore leaves this function as a configuration error instead of being reported as a
        // bad token.
        key = signing_key();
        Poco::JWT::Signer signer(key);  // HS256 is the only algorithm it accepts
        signer.verify(text);
    } catch (const Poco::JWT::SignatureVerificationException& e) {
        check.failure = TokenFailure::Signature;
        check.message = "Signature verification failed";
        return check;
    } catch (const Poco::JWT::UnallowedAlgorithmException& e) {
        check.failure = TokenFailure::Signature;
        check.message = "The specified alg value is not allowed";
        // The two specific exceptions have to be caught before Poco::Exception, their base, or
        // they would be reported as Malformed.
        return check;
    } catch (const Poco::Exception& e) {
        check.failure = TokenFailure::Malformed;
        check.message = "Invalid token: " + e.displayText();
        return check;
    }
    json claims;
    try {
        // Takes the part between the first two dots: for "aaa.bbbb.cc" the dots are at 3 and 8,
        // giving 4 characters from position 4. The claims are read only after the signature has
        // been verified.
        auto first = text.find('.');
        auto second = text.find('.', first + 1);
        claims = json::parse(base64url_decode(text.substr(first + 1, second - first - 1)));
        if (!claims.is_object()) throw std::runtime_error("payload is not an object");
    } catch (const std::exception& e) {
        check.failure = TokenFailure::Malformed;
        check.message = std::string("Invalid payload: ") + e.what();
        return check;
    }
    // A token without this claim does not expire by time.
    if (claims.contains("exp")) {
        if (!claims["exp"].is_number()) {
            check.failure = TokenFailure::Malformed;
            check.message = "Expiration Time claim (exp) must be an integer.";
            return check;
        }
        if (now_seconds() >= claim_integer(claims["exp"])) {
            check.failure = TokenFailure::Expired;
            check.message = "Signature has expired";
            return check;
        }
    }
    VerifiedToken token;
    token.jti = claim_text(claims.value("jti", json()));
    token.subject = claim_text(claims.value("sub", json()));
    token.type = claim_text(claims.value("type", json()));
    token.token_version = claim_integer(claims.value("token_version", json(0)));
    token.claims = claims;
    if (!kind.empty() && token.type != kind) {
        check.failure = TokenFailure::WrongKind;
        check.message = kind == "refresh" ? "Only refresh tokens are allowed"
                                          : "Only non-refresh tokens are allowed";
        return check;
    }
    check.token = std::move(token);
    return check;
}

TokenCheck revoked_check() {
    TokenCheck check;
    check.failure = TokenFailure::Revoked;
    check.message = "Token has been revoked";
    return check;
}

// Works on bare token text and neither reads nor fills the request's slot or the kept tokens, so
// each call does the full decoding and asks for the markers again.
TokenCheck verify_token(const std::string& text, const std::string& kind) {
    TokenCheck check = decode_token(text, kind);
    if (!check.ok()) return check;
    const VerifiedToken& token = *check.token;
    if (is_token_revoked_by_claims(token.jti, token.subject, token.token_version))
        return revoked_check();
    return check;
}

namespace {

// The kind is part of the key, so a header accepted as one kind is not taken as accepted for
// another. The header goes in untrimmed, which means two spellings of the same token have separate
// entries.
std::string remembered_key(const web::Request& request, const std::string& kind) {
    return kind + '\n' + request.headers.value("Authorization");
}

}  // namespace

// The pointer leads into the request context and holds only until the slot is next written or
// cleared; copy the result if it must outlast that. Remembered failures are returned as well as
// successes.
const TokenCheck* remembered_token_check(const web::Request& request, const std::string& kind) {
    auto* ctx = web::current_context();
    if (!ctx || !ctx->verified_token.has_value() ||
        ctx->verified_token_key != remembered_key(request, kind))
        return nullptr;
    return std::any_cast<TokenCheck>(&ctx->verified_token);
}

// There is one slot per context, so checking a second kind replaces the first result. Without a
// current context nothing is remembered.
void remember_token_check(const web::Request& request, const std::string& kind, TokenCheck check) {
    if (auto* ctx = web::current_context()) {
        ctx->verified_token_key = remembered_key(request, kind);
        ctx->verified_token = std::move(check);
    }
}

// Clears only the request's slot; a verification kept in the process stays and can still answer
// the next check.
void forget_token_check() {
    if (auto* ctx = web::current_context()) {
        ctx->verified_token_key.clear();
        ctx->verified_token.reset();
    }
}

namespace {

store::LookupCache& kept_tokens() {
    // Built on first use and shared by all requests of the process.
    static store::LookupCache kept(8192);
    return kept;
}

}  // namespace

TokenKeeping start_token_keeping() {
    TokenKeeping k;
    k.usable = store::lookups_usable();
    k.lookups = store::lookup_generation();
    k.cache = cache::generation();
    return k;
}

namespace {
// The kept check of the request's token while it still holds: checked against the token
// versions of the cache there is now (another cache, or one cleared since, may hold others),
// and not yet expired.
auto fresh_kept_entry(const web::Request& request, const std::string& kind)
    -> decltype(kept_tokens().find(remembered_key(request, kind))) {
    // Yields an empty result both for an unknown token and for one that is out of date. The expiry
    // test uses the same >= as decode_token, so a kept token ends at the same second as a freshly
    // decoded one.
    auto kept = kept_tokens().find(remembered_key(request, kind));
    if (!kept) return kept;
    const json& entry = *kept;
    if (entry["cache"].get<std::uint64_t>() != cache::generation() ||
        (entry.contains("exp") && now_seconds() >= entry["exp"].get<long long>()))
        return {};
    return kept;
}
}  // namespace

std::optional<TokenCheck> kept_token_check(const web::Request& request, const std::string& kind) {
    auto kept = fresh_kept_entry(request, kind);
    if (!kept) return std::nullopt;
    const json& entry = *kept;
    TokenCheck check;
    VerifiedToken token;
    // These fields are read without testing for them because keep_token_check writes every one;
    // "exp" alone may be absent.
    token.jti = entry["jti"].get<std::string>();
    token.subject = entry["sub"].get<std::string>();
    token.type = entry["type"].get<std::string>();
    token.token_version = entry["version"].get<long long>();
    token.claims = entry["claims"];
    check.token = std::move(token);
    return check;
}

std::optional<std::string> kept_token_subject(const web::Request& request,
                                              const std::string& kind) {
    auto kept = fresh_kept_entry(request, kind);
    if (!kept) return std::nullopt;
    return (*kept)["sub"].get<std::string>();
}

void keep_token_check(const web::Request& request, const std::string& kind, const TokenCheck& check,
                      const TokenKeeping& keeping) {
    // Drops the result if the cache generation moved during the verification: taken at 4 and now
    // 5, the token version may have been read from a cache that no longer applies.
    if (!keeping.usable || !check.ok() || keeping.cache != cache::generation()) return;
    const VerifiedToken& token = *check.token;
    json entry = {{"jti", token.jti},       {"sub", token.subject},
                  {"type", token.type},     {"version", token.token_version},
                  {"claims", token.claims}, {"cache", keeping.cache}};
    // Stored as a whole number because fresh_kept_entry reads it as one; an exp of 1900.5 is kept
    // as 1900.
    if (token.claims.contains("exp")) entry["exp"] = claim_integer(token.claims["exp"]);
    // Passes on the lookup generation from before the verification, not the present one, which
    // would hide a change made while it ran.
    kept_tokens().put(remembered_key(request, kind), keeping.lookups, std::move(entry));
}

TokenCheck verify_request_token(web::Request& request, const std::string& kind) {
    if (const TokenCheck* earlier = remembered_token_check(request, kind)) return *earlier;
    if (auto kept = kept_token_check(request, kind)) {
        remember_token_check(request, kind, *kept);
        return std::move(*kept);
    }
    // Must precede the decoding and the marker reads, so that a change during either shows up as a
    // newer generation.
    const TokenKeeping keeping = start_token_keeping();
    TokenCheck check = decode_request_token(request, kind);
    if (check.ok()) {
        // This reference points into `check` and is dead once `check` is replaced by the revoked
        // result below.
        const VerifiedToken& token = *check.token;
        bool complete = true;
        // When a marker source could not be read, the token passes for this request but is not
        // kept, so the next request asks the sources again.
        if (is_token_revoked_by_claims(token.jti, token.subject, token.token_version, complete))
            check = revoked_check();
        else if (complete)
            keep_token_check(request, kind, check, keeping);
    }
    // Failures are remembered too, so stacked guards in one request give the same answer without
    // repeating the lookups.
    remember_token_check(request, kind, check);
    return check;
}

TokenCheck decode_request_token(const web::Request& request, const std::string& kind) {
    std::string header = request.headers.value("Authorization");
    // Trim blanks and commas at both ends, then expect exactly "Bearer <token>".
    auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == ','; };
    while (!header.empty() && is_trim(header.back())) header.pop_back();
    std::size_t start = 0;
    while (start < header.size() && is_trim(header[start])) ++start;
    header = header.substr(start);
    if (header.empty()) {
        TokenCheck c;
        c.failure = TokenFailure::Missing;
        c.message = "Missing Authorization Header";
        return c;
    }
    std::istringstream in(header);
    // The third word exists only to detect surplus text: "Bearer a b" is refused. The scheme is
    // compared case-sensitively, so "bearer a" is refused as well, and both count as Missing.
    std::string scheme, token, extra;
    in >> scheme >> token >> extra;
    if (scheme != "Bearer" || token.empty() || !extra.empty()) {
        TokenCheck c;
        c.failure = TokenFailure::Missing;
        c.message =
            "Missing 'Bearer' type in 'Authorization' header. Expected 'Authorization: Bearer "
            "<JWT>'";
        return c;
    }
    return decode_token(token, kind);
}

web::Response token_failure_response(const TokenCheck& check) {
    // These defaults serve the signature, malformed and wrong-kind failures. The detailed
    // check.message is not sent to the client.
    std::string message = "invalid_token", error = "invalid_token";
    switch (check.failure) {
        case TokenFailure::Missing:
            message = "request_missing_authentication_token";
            error = "authorization_required";
            break;
        case TokenFailure::Expired:
            message = "token_expired_log_again";
            error = "token_expired";
            break;
        case TokenFailure::Revoked:
            message = "token_been_revoked_log_again";
            error = "token_revoked";
            break;
        default:
            break;
    }
    return web::json_response({{"success", false},
                               {"message", message},
                               {"error", error},
                               {"request_id", web::current_request_id()}},
                              401);
}

web::Handler token_required(const std::string& kind, TokenHandler handler) {
    // Runs once, when the route's handler is wrapped, not on each request.
    web::note_token_guard({web::TokenNeed::Required, true});
    return [kind, handler = std::move(handler)](web::Request& request) -> web::Response {
        TokenCheck check = verify_request_token(request, kind);
        if (!check.ok()) return token_failure_response(check);
        // Set before the handler runs so that code reached from it can read the subject from the
        // context.
        if (auto* ctx = web::current_context()) ctx->token_subject = check.token->subject;
        return handler(request, *check.token);
    };
}

}  // namespace quorvel::access

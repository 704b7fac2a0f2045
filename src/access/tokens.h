// Signed user and application tokens (HS256 JSON Web Tokens) and their verification with the
// revocation checks that every verification runs.
//
//   std::string t = access::create_token(user_id, "access", 3600, {{"token_version", 0}});
//   auto check = access::verify_request_token(request, "access");
//   if (check.ok()) use(check.token->subject);
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "web/http.h"

namespace quorvel::access {

using json = nlohmann::json;

// The claims of a verified token.
struct VerifiedToken {
    std::string jti;
    std::string subject;  // "sub" as text
    std::string type;     // "access" or "refresh"
    long long token_version = 0;
    json claims;  // every claim
};

enum class TokenFailure {
    None,
    Missing,    // no Authorization header, or no "Bearer" prefix
    Malformed,  // a header or token that does not parse
    Signature,  // the signature does not verify (or another algorithm than HS256)
    Expired,
    WrongKind,  // a refresh token where an access token is asked for, or the reverse
    Revoked,
    Database,  // an operational database failure while checking
};

struct TokenCheck {
    TokenFailure failure = TokenFailure::None;
    std::string message;  // the failure's text, for the log
    std::optional<VerifiedToken> token;
    bool ok() const { return failure == TokenFailure::None && token.has_value(); }
};

// The signing key: JWT_SECRET_KEY, else SECRET_KEY of the serving application; signing and
// verifying fail when neither is set.
std::string signing_key();

// Signs a token for `subject` of kind `type` ("access" or "refresh") living `lifetime_seconds`,
// with a fresh `jti`, `iat` and `exp`, plus the given extra claims.
std::string create_token(const std::string& subject, const std::string& type,
                         long long lifetime_seconds, const json& extra_claims = json::object());

// Decodes and verifies a token text (signature, algorithm, expiry, kind), then runs the
// revocation check. An empty `kind` accepts either kind.
TokenCheck verify_token(const std::string& token, const std::string& kind);
// The same for the bearer token of a request's Authorization header. Within a request the
// outcome is remembered for that header and kind, so later guards reuse it.
TokenCheck verify_request_token(web::Request& request, const std::string& kind = "access");

// The first steps of verify_token / verify_request_token alone: everything but the revocation
// check.
TokenCheck decode_token(const std::string& token, const std::string& kind);
TokenCheck decode_request_token(const web::Request& request, const std::string& kind);
// A check that failed because the token is revoked.
TokenCheck revoked_check();

// The verification of the request's bearer token of `kind` made earlier in the current
// request for the same Authorization header, or null; remembering replaces the earlier one.
const TokenCheck* remembered_token_check(const web::Request& request, const std::string& kind);
void remember_token_check(const web::Request& request, const std::string& kind, TokenCheck check);
void forget_token_check();

// The revocation check, in order: the Redis set "oauth:revoked_jti", a token_blocklist row,
// then the cached user token version. Fails open when a store cannot be read.
bool is_token_revoked_by_claims(const std::string& jti, const std::string& subject,
                                long long token_version);

// Its markers one at a time, for callers that read some of them together with other data.
// Whether the process-wide Redis client is present and its set "oauth:revoked_jti" holds `jti`
// (a Redis failure counts as no).
bool in_revoked_set(const std::string& jti);
// Whether a token_blocklist row holds `jti`; a database failure is thrown.
bool in_blocklist(const std::string& jti);
// Whether `token_version` is below the version in `stored`, the JSON text of a token-version
// cache entry (none counts as 0); throws when the entry holds no whole number.
bool older_than_version_entry(long long token_version, const std::optional<std::string>& stored);

// The user's current token version (0 when none is cached).
long long current_token_version(const std::string& user_id);
// Raises the user's token version by one, atomically, kept without expiry.
long long raise_token_version(const std::string& user_id);
inline std::string token_version_key(const std::string& user_id) {
    return "user_token_version:" + user_id;
}

// The plain 401 reply of the account routes' own token check for a failure.
web::Response token_failure_response(const TokenCheck& check);

// A handler of an account route that needs a valid token of one kind; the wrapper answers
// every token failure with the plain 401 replies and hands the verified token on.
using TokenHandler = std::function<web::Response(web::Request&, const VerifiedToken&)>;
web::Handler token_required(const std::string& kind, TokenHandler handler);

}  // namespace quorvel::access

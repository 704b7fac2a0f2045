// Verified sign-in tokens kept in the process (store/lookup_cache.h) for their remaining life:
// a request bearing one is not verified again until its token expires or anything that may
// revoke it changes (a token_blocklist or users row, a token version, the revoked set, the
// cache itself), here or, through the invalidation channel, in another process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "access/tokens.h"

namespace quorvel::access {

// Taken before a verification whose outcome is to be kept.
struct TokenKeeping {
    std::uint64_t lookups = 0;
    std::uint64_t cache = 0;
    bool usable = false;
};
TokenKeeping start_token_keeping();
// The verification of the request's bearer token of `kind` kept from an earlier request, or
// nothing.
std::optional<TokenCheck> kept_token_check(const web::Request& request, const std::string& kind);
// The user that the kept verification of the request's bearer token of `kind` names, or
// nothing: the same test as kept_token_check's, with nothing copied but the name.
std::optional<std::string> kept_token_subject(const web::Request& request, const std::string& kind);
// Keeps a successful, complete verification made after `keeping` was taken.
void keep_token_check(const web::Request& request, const std::string& kind, const TokenCheck& check,
                      const TokenKeeping& keeping);

// The revocation check, telling in `complete` whether every marker could be read.
bool is_token_revoked_by_claims(const std::string& jti, const std::string& subject,
                                long long token_version, bool& complete);

}  // namespace quorvel::access

// Failure counting for a route that checks a secret of a known caller itself, as the sign-in
// limiter counts refused sign-ins.
#pragma once

#include <optional>
#include <string>

#include "web/http.h"

namespace quorvel::web {

// The password change counts per user: after `max_attempts` failures of `identifier` within
// `window` seconds the next request is refused 429 "login_attempts_locked" and the identifier stays
// locked for `window` seconds ("login_attempts_exceeded"). Keys "{scope}_attempts:{id}" and
// "{scope}_lockout:{id}".
std::optional<Response> check_secret_attempts(const std::string& scope,
                                              const std::string& identifier, int max_attempts = 5,
                                              int window = 900);
// A failure adds one; a success clears the count and the lockout.
void record_secret_attempt(const std::string& scope, const std::string& identifier, bool success,
                           int window = 900);

}  // namespace quorvel::web

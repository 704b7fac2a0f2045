// How many accounts one client may create: SIGNUP_LIMIT_PER_ADDRESS an hour (0: no limit), per
// client key (web::client_key: an IPv6 client by its network), counted in the shared cache so
// that every server process over one Redis shares the count.
#pragma once

#include <optional>
#include <string>

#include "web/http.h"

namespace quorvel::accounts {

// A sign-up's place in its address's count. Taken before the sign-up does any work and given
// back when the object goes, unless keep() was called once the account exists: only sign-ups
// that create an account count, and requests that arrive together never create more accounts
// than the limit allows.
class SignupPlace {
  public:
    SignupPlace() = default;
    ~SignupPlace();
    SignupPlace(const SignupPlace&) = delete;
    SignupPlace& operator=(const SignupPlace&) = delete;

    // Takes a place for the client of key `client`: nothing when one was free (or there is no
    // limit), else the 429 "request_too_frequent" reply with the wait until its hour ends.
    std::optional<web::Response> take(const std::string& client);
    void keep() { key_.clear(); }

  private:
    std::string key_;  // the counter holding the place; empty: none held
};

}  // namespace quorvel::accounts

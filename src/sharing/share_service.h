// Base share links: a token handing out a base with a permission ("view" or "edit"). Anyone
// holding the token sees a short summary of the base; signed-in users join the base with it
// through the base route.
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::sharing {

using core::Value;

// What a valid share token hands out.
struct ShareAccess {
    Value base;
    std::string permission;  // "view" or "edit"
    std::string share_token;
};

// Refusals throw web::Refusal: a body the link cannot take answers its key (400), a link that is
// not there "share_link" (404, "not_found"), an invalid or expired one its key (403).
struct ShareService {
    // The stored link.
    static Value create_share(const std::string& base_id, const std::string& user_id,
                              const Value& body);
    // The stored link after the change.
    static Value update_share(const std::string& share_id, const std::string& user_id,
                              const Value& body);
    static void delete_share(const std::string& share_id, const std::string& user_id);
    // Counts the access; the base's link must be active and unexpired.
    static ShareAccess access_share(const std::string& token);
    // The base's links, newest first.
    static std::vector<Value> get_shares_by_base(const std::string& base_id);
    // The caller's links, newest first, each with `base` (the base with statistics); links
    // whose base is gone are left out.
    static std::vector<Value> get_shared_by_me(const std::string& user_id);
    // The text of a random version 4 UUID drawn from the secure random source.
    static std::string generate_token();
};

}  // namespace quorvel::sharing

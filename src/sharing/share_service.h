// Base share links: a token handing out a base with a permission ("view" or "edit"). Anyone
// holding the token sees a short summary of the base; signed-in users join the base with it
// through the base route.
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace quorvel::sharing {

using core::Value;

struct ShareResult {
    bool success = false;
    std::string error;  // message key when refused
    int status = 400;
    Value share;  // the stored link
    // access_share only
    Value base;
    std::string permission;
    std::string share_token;
};

struct ShareService {
    static ShareResult create_share(const std::string& base_id, const std::string& user_id,
                                    const Value& body);
    static ShareResult update_share(const std::string& share_id, const std::string& user_id,
                                    const Value& body);
    static ShareResult delete_share(const std::string& share_id, const std::string& user_id);
    static ShareResult access_share(const std::string& token);
    // The base's links, newest first.
    static std::vector<Value> get_shares_by_base(const std::string& base_id);
    // The caller's links, newest first, each with `base` (the base with statistics); links
    // whose base is gone are left out.
    static std::vector<Value> get_shared_by_me(const std::string& user_id);
    // The text of a random version 4 UUID drawn from the secure random source.
    static std::string generate_token();
};

}  // namespace quorvel::sharing

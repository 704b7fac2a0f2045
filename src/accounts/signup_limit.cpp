/*
 * Reserves a sign-up's place in a per-client counter and returns it on destruction unless kept.
 * take() must precede the account's creation, and keep() must follow it.
 */
#include "accounts/signup_limit.h"

#include <algorithm>

#include "cache/cache.h"
#include "core/server_config.h"
#include "util/log.h"
#include "web/guards.h"

namespace quorvel::accounts {

namespace {

constexpr int kWindow = 3600;

int configured_limit() {
    // Without a published server configuration the limit is 5.
    auto config = core::server_config();
    return config ? config->signup_limit_per_address : 5;
}

}  // namespace

std::optional<web::Response> SignupPlace::take(const std::string& client) {
    const int limit = configured_limit();
    if (limit <= 0) return std::nullopt;
    const std::string key = "signup_limit:ip:" + client;
    if (const auto wait = cache::cache_or_local().take_place(key, limit, kWindow)) {
        QV_WARNING("[Auth] Sign-up refused: " + client + " has created " + std::to_string(limit) +
                   " accounts within the hour");
        return web::rate_limit_refusal(std::clamp<long long>(*wait, 0, kWindow));
    }
    // Set only once a place is held, so a refused sign-up gives nothing back.
    key_ = key;
    return std::nullopt;
}

SignupPlace::~SignupPlace() {
    if (key_.empty()) return;
    // An exception leaving a destructor would end the process.
    try {
        cache::cache_or_local().give_back_place(key_);
    } catch (const std::exception& e) {
        // The place stays taken until the window ends; the sign-up's own reply stands.
        QV_WARNING(std::string("[Auth] A sign-up's place could not be given back: ") + e.what());
    }
}

}  // namespace quorvel::accounts

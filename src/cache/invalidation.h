// The invalidation channel: one Redis pub/sub channel on which every server process announces
// that rows the look-up caches copy (store/lookup_cache.h) changed, so that the others drop
// their copies. A process keeps copies only while it is subscribed (without a subscription
// it could miss a change), and drops what it has whenever it subscribes again.
#pragma once

#include <string>

namespace quorvel::cache {

inline constexpr const char* kInvalidationChannel = "quorvel:invalidate";

// Subscribes this process on the Redis server at `redis_url` (again on another address; kept
// as it is for the same one). Changes committed here are published there from then on.
void start_invalidation_channel(const std::string& redis_url);
// Ends the subscription; no copies are kept from then on.
void stop_invalidation_channel();
// Whether the subscription is confirmed now.
bool invalidation_channel_subscribed();

}  // namespace quorvel::cache

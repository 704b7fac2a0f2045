/*
 * Both functions use the same cache counter; one compares the new count with its ceiling, the
 * other passes 0 and returns it.
 */
#include "sharing/counters.h"

#include "cache/cache.h"

namespace quorvel::sharing {

bool count_within(const std::string& key, int window, long long ceiling) {
    return cache::cache_or_local().count_in_window(key, window, ceiling) <= ceiling;
}

long long count_up(const std::string& key, int window) {
    return cache::cache_or_local().count_in_window(key, window, 0);
}

}  // namespace quorvel::sharing

// Route guards: small wrappers around a handler that run before it (the outermost runs
// first), the rate limits, and the request readers they share. The sign-in and role guards
// are built on this in access/guards.h.
//
//   router.post(prefix + "/tables/<table_id>/records",
//               access::jwt_required(web::write_rate_limit(create_record)));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace quorvel::web {

// ------------------------------------------------------------------ the guard mechanism

// A check that runs before a handler: a reply it gives is answered instead of the handler's.
using Check = std::function<std::optional<Response>(Request&)>;
Handler guard(Check check, Handler handler);

// The direct peers whose forwarding headers are believed (default: loopback); set by the
// application from its configuration.
void set_trusted_proxies(std::vector<std::string> trusted);

// Who is calling, for the per-user counters of api_rate_limit: the subject of the request's
// valid token, or "". Installed by the application; without it requests count by address.
using CallerIdentity = std::function<std::string(Request&)>;
void set_caller_identity(CallerIdentity identity);

// ------------------------------------------------------------------ request readers

// The client's address: the forwarding headers (X-Forwarded-For, X-Real-IP, Forwarded) count
// only when the direct peer is a trusted proxy (configuration TRUSTED_PROXIES); otherwise, and
// when they give nothing, the peer address, or "unknown". A forwarding chain is read from the
// right: the first address that is not a trusted proxy is the client, since every entry left of
// it may have been written by the client itself.
std::string get_client_ip(const Request& request);
// The same with a list of trusted proxies of the caller's.
std::string get_client_ip(const Request& request, const std::vector<std::string>& trusted);
// The client of a forwarding chain (addresses in the order the proxies appended them): the
// first, from the right, that is not a trusted proxy; the leftmost when all are; "" when empty.
std::string client_from_chain(const std::vector<std::string>& chain,
                              const std::vector<std::string>& trusted);
std::string get_client_ip();  // of the current request
// The User-Agent header, or nothing.
std::optional<std::string> get_user_agent(const Request& request);
// The peer address of the connection itself, or "unknown".
std::string peer_address(const Request& request);

// True when `address` is one of the trusted proxies (exact addresses or CIDR blocks).
bool is_trusted_proxy(const std::string& address, const std::vector<std::string>& trusted);

// ------------------------------------------------------------------ client keys

// An address text in its one written form, or nothing when it names no address. Brackets, a
// port and an IPv6 zone are dropped; IPv4 in any spelling (also IPv4-mapped "::ffff:a.b.c.d" and
// IPv4-compatible "::a.b.c.d") is written as a dotted quad; IPv6 in lower case with its longest
// run of zeros compressed.
std::optional<std::string> canonical_address(std::string_view text);

// The leading bits of an IPv6 address that name one client (IPV6_CLIENT_PREFIX, default 64;
// held between 1 and 128); set by the application from its configuration.
void set_ipv6_client_prefix(int bits);

// The key every count kept by client address uses (sign-ups, rate limits, failed attempts,
// captchas, bodies in flight): an IPv4 address as itself, however written; an IPv6 address by
// its network ("2001:db8:1:2::/64"), since one customer usually holds a whole /64 and could
// otherwise count afresh from each of its addresses. A text that names no address stays as it
// is ("unknown").
std::string client_key(std::string_view address);
// The key of the request's client (get_client_ip); when the forwarding headers name something
// that is no address, the key of the peer that sent them.
std::string client_key(const Request& request);

// ------------------------------------------------------------------ rate limits

// Sign-in style limiter: counts only what record_login_attempt reports, per lower-cased
// body e-mail or peer address; 429 "login_attempts_exceeded" / "login_attempts_locked".
Handler rate_limit(Handler handler, int max_attempts = 5, int window = 900);
// Called by the sign-in route: a failure adds one, a success clears count and lockout.
void record_login_attempt(bool success = false);

struct ApiRateLimitOptions {
    int max_requests = 100;
    int window = 60;
    std::string key_prefix = "api";
    bool by_user = true;
    bool by_ip = true;
};
// Fixed-window counters per user and per client address; 429 "request_too_frequent".
Handler api_rate_limit(Handler handler, ApiRateLimitOptions options = {});

// What api_rate_limit returns, as a named callable: a guard stacked outside it finds the
// limiter through Handler::target<RateLimited>() and may do the counting itself, together with
// its own reads, then run `inner` directly.
struct RateLimited {
    ApiRateLimitOptions options;
    Handler inner;
    Response operator()(Request& request) const;
};
// The identifiers a request is counted under, in order ("user:{id}", "ip:{address}").
std::vector<std::string> rate_limit_identifiers(Request& request,
                                                const ApiRateLimitOptions& options);
// The cache key of one identifier's counter.
std::string rate_limit_key(const ApiRateLimitOptions& options, const std::string& identifier);
// The refusal of a request over the limit, telling the client to wait `wait` seconds.
Response rate_limit_refusal(long long wait);
Handler upload_rate_limit(Handler handler, int max_uploads = 30, int window = 300);
Handler query_rate_limit(Handler handler, int max_queries = 200, int window = 60);
Handler write_rate_limit(Handler handler, int max_writes = 100, int window = 60);
Handler open_api_rate_limit(Handler handler, int max_requests = 600, int window = 60);

// The wait text of a refusal ("1 分钟", "4 分 10 秒", "35 秒").
std::string wait_text(long long seconds);

}  // namespace quorvel::web

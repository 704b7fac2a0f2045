/*
 * Finds out who sent a request and wraps route handlers in limits on how often that caller may
 * act. get_client_ip reads the forwarding headers only when the peer is a trusted proxy, and
 * client_key turns the result into a counter name. The sign-in limiter has two halves: rate_limit
 * checks the counters and leaves its state in the request context, where record_login_attempt must
 * find it once the outcome is known; the database stands in while the cache is unreachable.
 * RateLimited needs no second call, since it counts requests as they arrive. The proxy list and
 * identity hook share one mutex.
 */
#include "web/guards.h"

#include <arpa/inet.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "cache/cache.h"
#include "cache/redis.h"
#include "i18n/i18n.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/unit_of_work.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/log_repeating.h"
#include "util/text.h"
#include "web/context.h"
#include "web/envelope.h"
#include "web/route_guards.h"
#include "web/secret_attempts.h"

namespace quorvel::web {

namespace {

// Seconds since the epoch with their fraction: the attempt windows are kept in such stamps.
double epoch_seconds_fraction() {
    // The system clock is used because the stamps are stored in the cache and the database, where
    // another process or a later run compares them with its own; a steady clock has no such common
    // start.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using util::trim;

// 16 bytes of an address (IPv4 as IPv4-mapped IPv6), or nothing.
std::optional<std::array<unsigned char, 16>> address_bytes(const std::string& text,
                                                           bool* v4 = nullptr) {
    // inet_pton yields network byte order, so the four copied bytes stand in written order behind
    // the ff ff marker, and IPv4 and IPv6 entries can be compared bit by bit in one form. The v4
    // flag is written only on success.
    std::array<unsigned char, 16> out{};
    in_addr a4{};
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &a4, 4);
        if (v4) *v4 = true;
        return out;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        std::memcpy(out.data(), &a6, 16);
        if (v4) {
            static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            *v4 = std::memcmp(out.data(), mapped, 12) == 0;
        }
        return out;
    }
    return std::nullopt;
}

struct Hooks {
    std::mutex mutex;
    std::vector<std::string> trusted_proxies = {"127.0.0.1", "::1"};
    CallerIdentity caller_identity;
};
Hooks& hooks() {
    static Hooks h;
    return h;
}

// Returns a copy, so the caller walks the list without holding the mutex while set_trusted_proxies
// may replace it.
std::vector<std::string> trusted_proxies() {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    return h.trusted_proxies;
}

// The hook is copied under the lock and called outside it: std::mutex is not recursive, so a hook
// that asks for the client's address, and with it the trusted proxies, would otherwise deadlock.
// No hook, or one that throws a std::exception, gives an empty string, which
// rate_limit_identifiers takes as no user.
std::string caller_identity(Request& request) {
    CallerIdentity identity;
    {
        auto& h = hooks();
        std::lock_guard lock(h.mutex);
        identity = h.caller_identity;
    }
    if (!identity) return "";
    try {
        return identity(request);
    } catch (const std::exception&) {
        return "";
    }
}

// Unicode lower case, as e-mail addresses are compared.
std::string lower_text(const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
    return out;
}

// A 429 with Retry-After: the whole seconds until a request may pass again (at least 1).
Response too_many(const std::string& text, long long retry_after) {
    Response r = error_response(text, 429, "too_many_requests");
    r.set_header("Retry-After", std::to_string(std::max(1LL, retry_after)));
    return r;
}

}  // namespace

// ------------------------------------------------------------------ the guard mechanism

Handler guard(Check check, Handler handler) {
    // Guards nest: the outermost check runs first, and a refusal returns before the inner handler
    // is reached.
    return [check = std::move(check), handler = std::move(handler)](Request& request) -> Response {
        if (auto refusal = check(request)) return std::move(*refusal);
        return handler(request);
    };
}

void set_trusted_proxies(std::vector<std::string> trusted) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    h.trusted_proxies = std::move(trusted);
}

void set_caller_identity(CallerIdentity identity) {
    auto& h = hooks();
    std::lock_guard lock(h.mutex);
    h.caller_identity = std::move(identity);
}

// ------------------------------------------------------------------ request readers

bool is_trusted_proxy(const std::string& address, const std::vector<std::string>& trusted) {
    bool v4 = false;
    auto bytes = address_bytes(address, &v4);
    if (!bytes) return false;
    // An entry whose address or prefix cannot be read is skipped rather than failing the whole
    // list, so the others still count.
    for (const auto& entry : trusted) {
        std::string net = entry;
        int prefix = -1;
        if (auto slash = entry.find('/'); slash != std::string::npos) {
            net = entry.substr(0, slash);
            try {
                prefix = std::stoi(entry.substr(slash + 1));
            } catch (...) {
                continue;
            }
        }
        bool net_v4 = false;
        auto nbytes = address_bytes(net, &net_v4);
        if (!nbytes) continue;
        // Both sides are 16-byte forms, so an IPv4 prefix moves past the 96 leading bits: /8
        // compares 8 + 96 = 104 bits. An entry without a prefix must match in all 128.
        int bits = prefix < 0 ? 128 : (net_v4 ? prefix + 96 : prefix);
        if (bits < 0 || bits > 128) continue;
        bool same = true;
        // Bits are taken from the highest of each byte down: i = 9 is byte 1, bit 6.
        for (int i = 0; i < bits && same; ++i) {
            int byte = i / 8, bit = 7 - i % 8;
            same = (((*bytes)[byte] >> bit) & 1) == (((*nbytes)[byte] >> bit) & 1);
        }
        if (same) return true;
    }
    return false;
}

std::string peer_address(const Request& request) {
    return request.peer_address.empty() ? "unknown" : request.peer_address;
}

namespace {

std::vector<std::string> split_list(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto pos = text.find(sep, start);
        out.push_back(
            text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

// The value of a `for=` pair of a Forwarded element, without quotes and brackets (and without
// the port a bracketed IPv6 address may carry).
std::string forwarded_for_value(std::string v) {
    v = trim(v);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (!v.empty() && v.front() == '[') {
        auto close = v.find(']');
        return close == std::string::npos ? v.substr(1) : v.substr(1, close - 1);
    }
    return v;
}

}  // namespace

std::string client_from_chain(const std::vector<std::string>& chain,
                              const std::vector<std::string>& trusted) {
    // Each proxy appends the address it received the request from, so the entries on the right
    // were written by our own proxies and those on the left by whoever sent the request. The
    // client is the first address, from the right, that is not one of our proxies.
    std::string leftmost;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        std::string entry = trim(*it);
        if (entry.empty()) continue;
        if (!is_trusted_proxy(entry, trusted)) return entry;
        // Overwritten on each step, so after a chain of trusted entries only, it holds the one
        // furthest left. A chain with no usable entry returns an empty string, which makes
        // get_client_ip try the next header.
        leftmost = entry;
    }
    return leftmost;  // every entry is a trusted proxy: the earliest of them
}

std::string get_client_ip(const Request& request, const std::vector<std::string>& trusted) {
    // Any client can write these headers itself, so they are read only when the direct peer is a
    // trusted proxy; otherwise the connection's own address is the answer.
    if (request.peer_address.empty() || !is_trusted_proxy(request.peer_address, trusted))
        return peer_address(request);
    // Each forwarding header may come in several lines: together they are one list, in order,
    // so a proxy that adds a line of its own after the client's is read as the list's end.
    if (auto xff = request.headers.joined("X-Forwarded-For")) {
        std::string client = client_from_chain(split_list(*xff, ','), trusted);
        if (!client.empty()) return client;
    }
    if (auto real = request.headers.get("X-Real-IP")) {
        std::string v = trim(*real);
        if (!v.empty()) return v;
    }
    if (auto fwd = request.headers.joined("Forwarded")) {
        // Elements are separated by commas, the pairs of one element by semicolons.
        std::vector<std::string> chain;
        for (const std::string& element : split_list(*fwd, ','))
            for (const std::string& pair : split_list(element, ';')) {
                std::string p = trim(pair);
                if (p.size() > 4 && lower_text(p.substr(0, 4)) == "for=")
                    chain.push_back(forwarded_for_value(p.substr(4)));
            }
        std::string client = client_from_chain(chain, trusted);
        if (!client.empty()) return client;
    }
    return peer_address(request);
}

std::string get_client_ip(const Request& request) {
    return get_client_ip(request, trusted_proxies());
}

std::string get_client_ip() {
    auto* ctx = current_context();
    if (!ctx || !ctx->request) return "unknown";
    return get_client_ip(*ctx->request);
}

std::optional<std::string> get_user_agent(const Request& request) {
    return request.headers.get("User-Agent");
}

// ------------------------------------------------------------------ client keys

namespace {

// Networks commonly hand one subscriber a whole /64, so counting single IPv6 addresses would split
// one client over many counters. It is atomic because requests read it while
// set_ipv6_client_prefix may write it.
std::atomic<int> g_ipv6_client_prefix{64};

// When v4 is set only the last four bytes count: a plain IPv4 text leaves the first twelve zero,
// while a mapped one has ff ff before them.
struct ParsedAddress {
    bool v4 = false;
    std::array<unsigned char, 16> bytes{};  // IPv6; an IPv4 address in its last four
};

// An address text, without the brackets, port or zone some writers add, as 16 bytes. IPv4
// written inside IPv6 (mapped "::ffff:a.b.c.d", or compatible "::a.b.c.d" other than "::"
// and "::1") is IPv4.
std::optional<ParsedAddress> parse_address(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    const auto port_only = [](std::string_view p) {
        return !p.empty() && p.size() <= 5 &&
               std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (text.starts_with('[')) {
        // "[2001:db8::1]" or "[2001:db8::1]:443"
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && port_only(rest.substr(1))))
            return std::nullopt;
        text = text.substr(1, close - 1);
    } else if (const auto colon = text.find(':');
               colon != std::string_view::npos &&
               text.find(':', colon + 1) == std::string_view::npos) {
        // "1.2.3.4:5678": one colon is never IPv6.
        if (!port_only(text.substr(colon + 1))) return std::nullopt;
        text = text.substr(0, colon);
    }
    // A zone such as %eth0 names an interface of one machine and is not part of the 16 address
    // bytes, so it is cut off before inet_pton reads the text.
    if (const auto zone = text.find('%'); zone != std::string_view::npos)
        text = text.substr(0, zone);
    if (text.empty() || text.size() > 45) return std::nullopt;
    const std::string plain(text);
    ParsedAddress out;
    in_addr a4{};
    if (inet_pton(AF_INET, plain.c_str(), &a4) == 1) {
        out.v4 = true;
        std::memcpy(out.bytes.data() + 12, &a4, 4);
        return out;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, plain.c_str(), &a6) != 1) return std::nullopt;
    std::memcpy(out.bytes.data(), &a6, 16);
    static const unsigned char zeros[12] = {};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const unsigned char* b = out.bytes.data();
    // Without the test on the last four bytes, the IPv6 loopback "::1" would be printed as an IPv4
    // address.
    const bool compatible =
        std::memcmp(b, zeros, 12) == 0 && !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1);
    out.v4 = compatible || std::memcmp(b, mapped, 12) == 0;
    return out;
}

std::string address_text(const ParsedAddress& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.v4)
        inet_ntop(AF_INET, a.bytes.data() + 12, buf, sizeof buf);
    else
        inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
    return buf;
}

}  // namespace

// Parsing and printing again gives one spelling per address: capital hex digits, a port, brackets
// and the mapped form of an IPv4 address all disappear.
std::optional<std::string> canonical_address(std::string_view text) {
    const auto parsed = parse_address(text);
    if (!parsed) return std::nullopt;
    return address_text(*parsed);
}

// Clamped so that client_key keeps at least one bit; 128 counts each address on its own.
void set_ipv6_client_prefix(int bits) {
    g_ipv6_client_prefix = std::clamp(bits, 1, 128);
}

// Gives the name a client is counted under: IPv4 addresses whole, IPv6 cut to the configured
// prefix with its length appended, and text that is no address unchanged.
std::string client_key(std::string_view address) {
    auto parsed = parse_address(address);
    if (!parsed) return std::string(address);
    if (parsed->v4) return address_text(*parsed);
    const int bits = g_ipv6_client_prefix.load(std::memory_order_relaxed);
    if (bits >= 128) return address_text(*parsed);
    for (int i = 0; i < 16; ++i) {
        const int kept = std::clamp(bits - 8 * i, 0, 8);
        // Shifting 0xff00 right by the kept bits leaves the mask in the low byte. With bits = 60,
        // byte 7 keeps 60 - 56 = 4 bits: 0xff00 >> 4 is 0x0ff0 and the cast leaves 0xf0. The bytes
        // before it keep 8 bits (0xff) and those after it none (0x00).
        parsed->bytes[i] &= static_cast<unsigned char>(0xff00 >> kept);
    }
    return address_text(*parsed) + "/" + std::to_string(bits);
}

std::string client_key(const Request& request) {
    const std::string client = get_client_ip(request);
    if (parse_address(client)) return client_key(client);
    // A forwarding header that names no address (a proxy's "unknown", an obfuscated name):
    // the client counts under the peer that sent it.
    return client_key(peer_address(request));
}

// ------------------------------------------------------------------ rate limits

std::string wait_text(long long seconds) {
    // 125 seconds gives "2 分 5 秒", 120 gives "2 分钟" and 45 gives "45 秒".
    if (seconds >= 60) {
        long long m = seconds / 60, s = seconds % 60;
        if (s == 0) return std::to_string(m) + " 分钟";
        return std::to_string(m) + " 分 " + std::to_string(s) + " 秒";
    }
    return std::to_string(seconds) + " 秒";
}

namespace {

// Sign-in failures while the shared cache's server cannot be reached. A stand-in in one
// process's memory would let each process count on its own, so that failures spread over
// several processes never lock anyone out; they are counted in the database instead, which
// every process shares: rows of operation_history with the resource type "login" and the
// SHA-256 of the identifier as resource id ("login_failed" per failure, "login_lockout" with
// its end in `detail.until`). Once the cache answers again it counts alone.
constexpr const char* kJournalType = "login";

// Half of the hash's 64 hex digits are kept, 128 bits, so the rows carry an id of fixed length
// instead of the e-mail address itself.
std::string journal_id(const std::string& identifier) {
    return util::sha256_hex(identifier).substr(0, 32);
}

std::vector<json> journal_rows(const std::string& id, const char* operation) {
    return store::select_rows(store::session(), "operation_history",
                              "resource_type = ? AND resource_id = ? AND operation_type = ?",
                              {kJournalType, id, operation});
}

// The detail may come back as an object or as JSON text, so both are read. Anything unusable gives
// 0, a stamp so old that journal_check sees neither a running lockout nor a failure within the
// window.
double detail_number(const json& row, const char* key) {
    json detail = row.value("detail", json());
    if (detail.is_string()) {
        try {
            detail = json::parse(detail.get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    if (!detail.is_object() || !detail.contains(key) || !detail[key].is_number()) return 0;
    return detail[key].get<double>();
}

void journal_add(const std::string& id, const char* operation, const json& detail) {
    auto& s = store::session();
    store::write_unit([&] {
        store::insert_row(s, "operation_history",
                          {{"resource_type", kJournalType},
                           {"resource_id", id},
                           {"operation_type", operation},
                           {"detail", detail}});
    });
}

void journal_clear(const std::string& id) {
    auto& s = store::session();
    store::write_unit([&] {
        s.execute("DELETE FROM operation_history WHERE resource_type = ? AND resource_id = ?",
                  {kJournalType, id});
    });
}

// The limiter's check over the journal: a refusal, or nothing to let the route run.
std::optional<Response> journal_check(const std::string& identifier, int max_attempts, int window,
                                      double now) {
    const std::string id = journal_id(identifier);
    double until = 0;
    for (const json& row : journal_rows(id, "login_lockout"))
        until = std::max(until, detail_number(row, "until"));
    if (until > 0) {
        // The cast drops the fraction, so a lockout with under a second left counts as over. With
        // 125.3 seconds left the text gets 2 and 5, while Retry-After is rounded up to 126 so that
        // a client that waits that long comes after the end.
        long long remaining = static_cast<long long>(until - now);
        if (remaining > 0)
            return too_many(i18n::translate("login_attempts_exceeded",
                                            json::array({remaining / 60, remaining % 60})),
                            static_cast<long long>(std::ceil(until - now)));
        // This deletes the failures together with the ended lockout, so the count below starts
        // from nothing.
        journal_clear(id);
    }
    long long count = 0;
    for (const json& row : journal_rows(id, "login_failed"))
        if (now - detail_number(row, "at") <= window) ++count;
    // The lockout starts with the request after the last permitted failure, not with the failure
    // itself: with max_attempts 5, five stored failures within the window stop the sixth attempt.
    if (count >= max_attempts) {
        journal_add(id, "login_lockout", {{"until", now + window}});
        return too_many(i18n::translate("login_attempts_locked", json::array({window / 60})),
                        window);
    }
    return std::nullopt;
}

bool cache_unreachable(const cache::RedisError& e) {
    QV_WARNING_REPEATING(std::string("[rate_limit] cache unreachable, sign-in attempts "
                                     "counted in the database: ") +
                         e.what());
    return true;
}

// Where an identifier stands with a failure counter: the refusal when it is locked out (or
// has just used up its attempts, which starts the lockout), else its attempts so far within
// the window.
struct AttemptState {
    std::optional<Response> refusal;
    json attempts;
};

// Reads the two keys in turn: a running lockout refuses, an ended one is removed together with its
// attempts, and then attempts still inside the window are compared with the limit. A refusal comes
// with null attempts, so callers must look at refusal first.
AttemptState attempt_state(cache::Cache& c, const std::string& attempts_key,
                           const std::string& lockout_key, int max_attempts, int window) {
    const double now = epoch_seconds_fraction();
    if (auto lockout = c.get(lockout_key); lockout && lockout->is_number()) {
        long long remaining = static_cast<long long>(lockout->get<double>() - now);
        if (remaining > 0)
            return {too_many(i18n::translate("login_attempts_exceeded",
                                             json::array({remaining / 60, remaining % 60})),
                             static_cast<long long>(std::ceil(lockout->get<double>() - now))),
                    nullptr};
        c.remove(attempts_key);
        c.remove(lockout_key);
    }
    json attempts = {{"count", 0}, {"first_attempt", now}};
    if (auto stored = c.get(attempts_key); stored && stored->is_object()) {
        // The age is measured from first_attempt, which later failures keep, so the window does
        // not slide: with a window of 300, a first attempt at 0 and a failure at 200 are both
        // forgotten at 301.
        double first = stored->value("first_attempt", now);
        if (now - first <= window) attempts = *stored;
    }
    if (attempts.value("count", 0LL) >= max_attempts) {
        c.set(lockout_key, now + window, window);
        return {
            too_many(i18n::translate("login_attempts_locked", json::array({window / 60})), window),
            nullptr};
    }
    return {std::nullopt, attempts};
}

// A success wipes both keys, so earlier failures no longer count. A failure only raises the count;
// the lockout itself is set by the next attempt_state call that finds the limit reached.
void count_attempt(cache::Cache& c, const std::string& attempts_key, const std::string& lockout_key,
                   json attempts, bool success, int window) {
    if (success) {
        c.remove(attempts_key);
        c.remove(lockout_key);
        return;
    }
    attempts["count"] = attempts.value("count", 0LL) + 1;
    c.set(attempts_key, attempts, window);
}
}  // namespace

Handler rate_limit(Handler handler, int max_attempts, int window) {
    note_guard_refusal(429);
    return [handler = std::move(handler), max_attempts, window](Request& request) -> Response {
        json body = request.lenient_json();
        std::string identifier;
        // Counting by e-mail when the body has one makes failures against one account add up
        // across client addresses; lower case and trimming let differently typed forms share a
        // counter. Without an e-mail the client key is the name.
        if (body.is_object() && body.contains("email") && body["email"].is_string())
            identifier = trim(lower_text(body["email"].get<std::string>()));
        if (identifier.empty()) identifier = client_key(request);
        const std::string attempts_key = "login_attempts:" + identifier;
        const std::string lockout_key = "login_lockout:" + identifier;
        const double now = epoch_seconds_fraction();
        json attempts = {{"count", 0}, {"first_attempt", now}};
        bool journal = false;
        try {
            AttemptState state =
                attempt_state(cache::cache(), attempts_key, lockout_key, max_attempts, window);
            if (state.refusal) return std::move(*state.refusal);
            attempts = state.attempts;
        } catch (const cache::RedisError& e) {
            journal = cache_unreachable(e);
        }
        if (journal) {
            if (auto refusal = journal_check(identifier, max_attempts, window, now))
                return std::move(*refusal);
        }
        if (auto* ctx = current_context()) {
            // Hands the checked state to record_login_attempt, which reads these exact names.
            // Without a request context the handler still runs, but its outcome cannot be
            // recorded.
            ctx->login = {{"login_attempts", attempts},       {"login_cache_key", attempts_key},
                          {"login_lockout_key", lockout_key}, {"login_window", window},
                          {"max_attempts", max_attempts},     {"login_identifier", identifier}};
        }
        return handler(request);
    };
}

void record_login_attempt(bool success) {
    auto* ctx = current_context();
    // Without the state left by rate_limit there is no counter to move, so the call does nothing.
    if (!ctx || !ctx->login.is_object() || !ctx->login.contains("login_attempts")) return;
    const std::string attempts_key = ctx->login["login_cache_key"];
    const std::string identifier = ctx->login.value("login_identifier", std::string());
    json attempts = ctx->login["login_attempts"];
    try {
        count_attempt(cache::cache(), attempts_key, ctx->login["login_lockout_key"], attempts,
                      success, ctx->login["login_window"].get<int>());
    } catch (const cache::RedisError& e) {
        // The cache may fail or return between the check and this call, so the choice of store is
        // made again here, whichever one the check used.
        cache_unreachable(e);
        if (success)
            journal_clear(journal_id(identifier));
        else
            journal_add(journal_id(identifier), "login_failed", {{"at", epoch_seconds_fraction()}});
    }
    if (!success) {
        // Keeps the context in step, so a second failure recorded in the same request counts on
        // from this one rather than writing the same number again.
        attempts["count"] = attempts.value("count", 0LL) + 1;
        ctx->login["login_attempts"] = attempts;
    }
}

// Shares the sign-in logic but names its keys by scope, so the same identifier in two scopes has
// two counters. No attempt is counted here: the outcome has to be reported through
// record_secret_attempt with the same scope, identifier and window.
std::optional<Response> check_secret_attempts(const std::string& scope,
                                              const std::string& identifier, int max_attempts,
                                              int window) {
    return attempt_state(cache::cache_or_local(), scope + "_attempts:" + identifier,
                         scope + "_lockout:" + identifier, max_attempts, window)
        .refusal;
}

void record_secret_attempt(const std::string& scope, const std::string& identifier, bool success,
                           int window) {
    const std::string attempts_key = scope + "_attempts:" + identifier;
    const std::string lockout_key = scope + "_lockout:" + identifier;
    json attempts = {{"count", 0}, {"first_attempt", epoch_seconds_fraction()}};
    if (!success) {
        // Read again: another request of the same caller may have counted since the check.
        if (auto stored = cache::cache_or_local().get(attempts_key);
            stored && stored->is_object() &&
            epoch_seconds_fraction() - stored->value("first_attempt", epoch_seconds_fraction()) <= window)
            attempts = *stored;
    }
    count_attempt(cache::cache_or_local(), attempts_key, lockout_key, attempts, success, window);
}

// With both options set and a known user, one request yields two names, a user and an address, and
// RateLimited counts under each. The list is never empty: without a user the address is added even
// when by_ip is off.
std::vector<std::string> rate_limit_identifiers(Request& request,
                                                const ApiRateLimitOptions& options) {
    std::vector<std::string> identifiers;
    if (options.by_user) {
        // An unverifiable token only means the request is counted by address.
        if (std::string subject = caller_identity(request); !subject.empty())
            identifiers.push_back("user:" + subject);
    }
    if (options.by_ip || identifiers.empty()) identifiers.push_back("ip:" + client_key(request));
    return identifiers;
}

// Routes with the same key_prefix share one counter per identifier.
std::string rate_limit_key(const ApiRateLimitOptions& options, const std::string& identifier) {
    return "rate_limit:" + options.key_prefix + ":" + identifier;
}

Response rate_limit_refusal(long long wait) {
    return too_many(i18n::translate("request_too_frequent", json::array({wait_text(wait)})), wait);
}

Response RateLimited::operator()(Request& request) const {
    const std::vector<std::string> identifiers = rate_limit_identifiers(request, options);
    auto& c = cache::cache_or_local();
    const double now = epoch_seconds_fraction();
    bool refused = false;
    long long wait = 0;
    // The loop does not stop at the first limit passed: each identifier is counted, and the
    // longest wait is reported.
    for (const auto& id : identifiers) {
        const std::string key = rate_limit_key(options, id);
        auto stored = c.get(key);
        if (!stored || !stored->is_object()) {
            c.set(key, {{"count", 1}, {"first_request", now}}, options.window);
            continue;
        }
        json entry = *stored;
        long long count = entry.value("count", 0LL);
        double start = now;
        const json& first = entry.contains("first_request") ? entry["first_request"] : json(now);
        // A stamp that is not a number or lies in the future leaves start at now while the stored
        // count is kept, so a clock set back does not wipe the count.
        if (first.is_number() && first.get<double>() <= now) {
            start = first.get<double>();
            if (now - start > options.window) {
                start = now;
                count = 0;
            }
        }
        count += 1;
        // With max_requests 100 and window 60, the 100th request in a window passes and the 101st
        // is refused. Its count of 101 is stored with the new start, so a request 10 seconds later
        // is refused too; more than 60 quiet seconds must pass before the count returns to 0.
        if (count > options.max_requests) {
            refused = true;
            start = now;  // the window restarts at the refusal
            long long w = options.window - static_cast<long long>(now - start);
            w = std::clamp<long long>(w, 0, options.window);
            wait = std::max(wait, w);
        }
        c.set(key, {{"count", count}, {"first_request", start}}, options.window);
    }
    if (refused) return rate_limit_refusal(wait);
    return inner(request);
}

Handler api_rate_limit(Handler handler, ApiRateLimitOptions options) {
    note_guard_refusal(429);
    return RateLimited{std::move(options), std::move(handler)};
}

// This wrapper and the three after it differ in key prefix, so uploads, queries, writes and open
// calls of one caller are counted apart.
Handler upload_rate_limit(Handler handler, int max_uploads, int window) {
    return api_rate_limit(std::move(handler), {max_uploads, window, "upload", true, true});
}
Handler query_rate_limit(Handler handler, int max_queries, int window) {
    return api_rate_limit(std::move(handler), {max_queries, window, "query", true, true});
}
Handler write_rate_limit(Handler handler, int max_writes, int window) {
    return api_rate_limit(std::move(handler), {max_writes, window, "write", true, true});
}
Handler open_api_rate_limit(Handler handler, int max_requests, int window) {
    return api_rate_limit(std::move(handler), {max_requests, window, "open", true, false});
}

}  // namespace quorvel::web
